/*
 * Drives run_audio_only_pipeline through a real channel and real FFmpeg encoding, from sample
 * blocks to the MP3 on disk. The first three tests set the stop flag before the call, so the
 * pipeline runs on the test's own thread and takes sound only in its drain, or fails during
 * set-up. The last two run it on a second thread while the test feeds it. Outcomes are checked in
 * the returned summary, the emitted events and the file as ffprobe and ffmpeg read it. The event
 * sink and the file-size limit reach beyond one test, so each is undone before the results are
 * judged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/events.h"
#include "src/capture_recording/encoder/pipeline.h"
#include "src/capture_recording/encoder/test_media.h"
#include "tests/support/event_recorder.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace fs = std::filesystem;
using namespace brisko::capture_recording;

TEST(Mp3Recording, EverySampleRateKeepsItsAudio) {
  struct Case {
    int rate;
    int frame_size;
  };
  for (const Case& c : {Case{16000, 576}, Case{24000, 576}, Case{44100, 1152}, Case{48000, 1152}}) {
    brisko::testing::TempDir dir;
    // Nothing reads while the loop below fills the channel, so it must hold the whole clip: at
    // 48000 Hz that is 72000 / 480 = 150 blocks.
    auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(4000);
    std::int64_t sent = 0;
    while (sent < c.rate * 3 / 2) {  // 1.5 s in mixer-sized blocks
      auto frame = brisko::capture_recording::testing::make_audio_frame(c.rate, 480, sent);
      ASSERT_EQ(tx.try_send(frame), brisko::SendStatus::Sent);
      sent += 480;
    }
    std::atomic<bool> stop{true};
    auto r = run_audio_only_pipeline((dir / "voice.mp4").string(), audio, stop,
                                     static_cast<std::uint32_t>(c.rate), 128, false, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, (dir / "voice.mp3").string());
    EXPECT_EQ(r->frame_size, c.frame_size);
    // Equality needs the short last frame that finish() sends: at 16000 Hz, 24000 samples make 41
    // frames of 576 and leave 384.
    EXPECT_EQ(r->samples_sent, sent);
    auto p = brisko::testing::ffprobe(r->path);
    ASSERT_FALSE(p.is_null());
    const auto& s = p["streams"][0];
    EXPECT_EQ(s["codec_name"], "mp3");
    EXPECT_EQ(s["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(s["channels"], 2);
    // The tolerance covers whole-frame rounding and encoder padding; one frame lasts 576 / 16000 =
    // 36 ms at the lowest rate.
    EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 1.5, 0.12) << c.rate;
    auto vol = brisko::testing::run(
        std::vector<std::string>{(brisko::testing::build_dir() / "ffmpeg").string(), "-i", r->path,
                                 "-af", "volumedetect", "-f", "null", "-"});
    auto at = vol.err.find("mean_volume: ");
    ASSERT_NE(at, std::string::npos) << vol.err;
    // A silent file would pass the duration check, so loudness is checked too. The 13 skips
    // "mean_volume: ", and stod stops before the unit.
    EXPECT_GT(std::stod(vol.err.substr(at + 13)), -15.0) << c.rate;
  }
}

TEST(Mp3Recording, WithoutASourceItFailsAndLeavesAnEmptyFile) {
  brisko::testing::TempDir dir;
  auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(4);
  std::atomic<bool> stop{true};
  auto r = run_audio_only_pipeline((dir / "a").string(), audio, stop, 48000, 128, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未启用任何音频源，无法开始录音");
  // The output is opened before the sources are checked, so the file exists, but no header has
  // been written to it.
  EXPECT_TRUE(fs::exists(dir / "a.mp3"));
  EXPECT_EQ(fs::file_size(dir / "a.mp3"), 0u);
}

TEST(Mp3Recording, ARateTheEncoderRefusesIsAFailureThePageLearnsOf) {
  auto sink = std::make_shared<brisko::testing::EventRecorder>();
  brisko::events::set_sink(sink);
  brisko::testing::TempDir dir;
  auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(4);
  std::atomic<bool> stop{true};
  auto r = run_audio_only_pipeline((dir / "hi.mp3").string(), audio, stop, 96000, 128, true, false);
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the sink installed.
  brisko::events::set_sink(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("打开MP3编码器失败: ", 0), 0u) << r.error();
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label + "/" + events[0].name,
            "recording-toolbar/recording-capture-init-failed");
  EXPECT_EQ(events[0].payload["message"], r.error());
}

TEST(Mp3Recording, ALiveRecordingEndsOnlyAtTheStop) {
  brisko::testing::TempDir dir;
  auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(64);
  std::atomic<bool> stop{false};
  brisko::Result<AudioOnlySummary> r = brisko::fail("not run");
  std::thread t([&] {
    r = run_audio_only_pipeline((dir / "live.mp3").string(), audio, stop, 48000, 128, true, true);
  });
  std::int64_t sent = 0;
  for (int i = 0; i < 100; ++i) {
    auto frame = brisko::capture_recording::testing::make_audio_frame(48000, 480, sent);
    // The channel holds 64 of the 100 blocks, so this loop gets through only if the pipeline reads
    // while recording.
    while (tx.try_send(frame) != brisko::SendStatus::Sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sent += 480;
  }
  tx.reset();  // a closed channel alone does not end the recording
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  // The join must come before r is read: the other thread assigns it without a lock.
  t.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->frames_received, 100);
  EXPECT_EQ(r->samples_sent, sent);
}

// The room left for the MP3 runs out while sound keeps coming: the recording stops by itself
// while the finish still fits, tells the toolbar why, and the file plays up to that point, as a
// video recording does. Without the watch every later write fails and the stop answers success.
TEST(Mp3Recording, RunningOutOfRoomStopsWithAFinishedFileAndAnEvent) {
  auto sink = std::make_shared<brisko::testing::EventRecorder>();
  brisko::events::set_sink(sink);
  brisko::testing::TempDir dir;
  // At 16000 bytes a second, finish_reserve_bytes asks for 262144 + 3 * 16000 = 310144 bytes.
  // Under this limit the room falls short after about 89856 bytes, or 5.6 s of sound.
  constexpr rlim_t kLimit = 400'000;
  constexpr int kRate = 48000;
  constexpr std::int64_t kMostSamples = std::int64_t{kRate} * 60;  // 960 KB at 128 kbit/s
  auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(64);
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  brisko::Result<AudioOnlySummary> r = brisko::fail("not run");
  {
    brisko::testing::FileSizeLimit limit(kLimit);
    std::thread t([&] {
      r = run_audio_only_pipeline((dir / "voice.mp3").string(), audio, stop, kRate, 128, false,
                                  true);
      ended = true;
    });
    // Four times faster than it plays: the room is looked at a few times a second.
    std::int64_t sent = 0;
    // The sample cap ends the loop even if the recording never stops by itself.
    while (!ended && sent < kMostSamples) {
      auto frame = brisko::capture_recording::testing::make_audio_frame(kRate, 480, sent);
      if (tx.try_send(frame) == brisko::SendStatus::Sent) sent += 480;
      std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
    // An EXPECT, not an ASSERT: returning here would destroy a thread that is still joinable and
    // terminate the process.
    EXPECT_TRUE(ended.load()) << "the recording did not stop by itself";
    stop = true;
    t.join();
  }
  brisko::events::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error();
  const auto events = sink->named("recording-auto-stopped-degraded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "recording-toolbar");
  EXPECT_EQ(events[0].payload["reason"], "disk_full");
  EXPECT_EQ(events[0].payload["message"], "磁盘空间不足，录制已自动停止");
  EXPECT_LE(fs::file_size(r->path), kLimit);
  auto p = brisko::testing::ffprobe(r->path);
  ASSERT_FALSE(p.is_null()) << "no playable file";
  const double duration = std::stod(p["format"]["duration"].get<std::string>());
  EXPECT_GT(duration, 3.0);
  EXPECT_NEAR(duration, static_cast<double>(r->samples_sent) / kRate, 0.1)
      << "every sample encoded is in the file";
  auto decoded = brisko::testing::run(
      std::vector<std::string>{(brisko::testing::build_dir() / "ffmpeg").string(), "-v", "error",
                               "-i", r->path, "-f", "null", "-"});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  // With "-v error" ffmpeg prints only errors, so empty output also rules out damaged frames that
  // a zero exit code can hide.
  EXPECT_EQ(decoded.err, "");
}
