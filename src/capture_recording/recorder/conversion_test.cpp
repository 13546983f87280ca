/*
 * Pushes a few made-up frames through the encoding pipeline and the conversion step, then checks
 * which file is left, what streams it holds and what permissions it has. Each test builds a config
 * in a temporary folder and passes it to record(), which queues everything before encoding starts.
 * The checks then go by the summary's final_path, which tells whether the conversion's output or
 * the MP4 was kept.
 */
#include "src/capture_recording/recorder/conversion.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "src/capture_recording/encoder/test_media.h"
#include "src/capture_recording/encoder/test_recording.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace fs = std::filesystem;
using namespace brisko::capture_recording;
using brisko::capture_recording::testing::base_config;
using brisko::capture_recording::testing::make_audio_frame;
using brisko::capture_recording::testing::make_video_frame;
using brisko::capture_recording::testing::probe;
using brisko::capture_recording::testing::stream_of;

namespace {

// Records `count` queued frames with the stop already asked for, then converts as the recording
// session does after its encoder.
brisko::Result<RecordingSummary> record(const EncoderConfig& c, std::uint32_t w, std::uint32_t h,
                                        int count, AudioReceiver* audio = nullptr) {
  // Nothing reads the queue until the loop below is done, so it must hold every frame: 10 frames
  // get 11 slots.
  VideoQueue queue(static_cast<std::size_t>(count) + 1);
  for (int i = 0; i < count; ++i) {
    // The cast makes this a floating-point division: at 30 frames a second, frame 3 is stamped
    // 0.1.
    auto f = make_video_frame(w, h, i, static_cast<double>(i) / c.fps);
    EXPECT_EQ(queue.try_send(f), brisko::SendStatus::Sent);
  }
  // Set before the pipeline runs, so the tests rely on it encoding what is already queued despite
  // the stop.
  std::atomic<bool> stop{true};
  std::atomic<bool> failed{false};
  auto summary = run_encoding_pipeline(queue, audio, stop, failed, c);
  // Needs a summary, so it is skipped when encoding failed. A failed conversion is not an error
  // here; it shows only in final_path.
  if (summary) recorder::convert_after_recording(c, *summary);
  return summary;
}

}  // namespace

TEST(VideoRecording, ConversionReplacesTheMp4WithTheChosenContainer) {
  struct Case {
    std::string format;
    std::string ext;
    std::string video_codec;
    bool audio;
  };
  // The mixed case of "AVI" and "Flv" checks that the format is matched regardless of case while
  // the extension comes out lower case.
  const Case cases[] = {{"AVI", "avi", "h264", true},
                        {"mov", "mov", "h264", true},
                        {"Flv", "flv", "h264", true},
                        {"gif", "gif", "gif", false}};
  for (const auto& k : cases) {
    brisko::testing::TempDir dir;
    auto c = base_config(dir / "conv.mp4");
    c.format = k.format;
    c.capture_system_audio = true;
    auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(200);
    // A third of a second of sound: 16000 samples in steps of 480 make 34 frames, which fit the
    // channel's 200 before anything reads it.
    for (std::int64_t sent = 0; sent < 48000 / 3; sent += 480) {
      auto frame = make_audio_frame(48000, 480, sent);
      ASSERT_EQ(tx.try_send(frame), brisko::SendStatus::Sent);
    }
    auto summary = record(c, 160, 120, 10, &audio);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->final_path, (dir / ("conv." + k.ext)).string());
    EXPECT_FALSE(fs::exists(dir / "conv.mp4")) << k.format;
    auto p = probe(summary->final_path);
    ASSERT_FALSE(p.is_null()) << k.format;
    EXPECT_EQ(stream_of(p, "video")["codec_name"], k.video_codec) << k.format;
    // Sound is sent in every case, so the GIF row proves that it is dropped.
    EXPECT_EQ(!stream_of(p, "audio").is_null(), k.audio) << k.format;
  }
}

// Recordings are the user's files: they get the mode the user's umask gives any new file.
TEST(VideoRecording, RecordingsAndConversionsGetTheUsersFileMode) {
  // Two masks, so that no fixed mode can pass: 022 gives 0644 and 027 gives 0640.
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    const mode_t before = ::umask(mask);
    for (const std::string format : {"mp4", "gif"}) {
      brisko::testing::TempDir dir;
      auto c = base_config(dir / "mode.mp4");
      c.format = format;
      auto summary = record(c, 160, 120, 5);
      ASSERT_TRUE(summary) << summary.error();
      struct stat st {};
      ASSERT_EQ(::stat(summary->final_path.c_str(), &st), 0) << summary->final_path;
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << format << " under umask 0" << std::oct << mask;
    }
    ::umask(before);
  }
}

TEST(VideoRecording, TheMp4StaysWhenNoConversionIsAskedOrItFails) {
  struct Case {
    std::string format;
    bool without_ffmpeg;
  };
  // mp4 in any case converts nothing; unknown texts keep the MP4; so does a failed conversion.
  for (const Case& k :
       {Case{"MP4", false}, Case{"mkv", false}, Case{"mp4 ", false}, Case{"mov", true}}) {
    brisko::testing::TempDir dir;
    brisko::testing::TempDir no_tools;
    auto c = base_config(dir / "keep.mp4");
    c.format = k.format;
    // An empty folder, so ffmpeg is not found and the mov conversion fails.
    if (k.without_ffmpeg) c.program_folder = no_tools.path();
    auto kept = record(c, 160, 120, 3);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->final_path, (dir / "keep.mp4").string()) << k.format;
    // Exactly one entry: a failed conversion leaves no partial output beside the MP4.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << k.format;
    EXPECT_EQ(stream_of(probe(kept->final_path, {"-count_frames"}), "video")["nb_read_frames"],
              "3");
  }
}
