/*
 * Runs the encoding pipeline on made-up frames and checks the finished MP4 files by probing and
 * decoding them, next to direct tests of output sizes, encoder options, the video queue, the
 * statistics text and the frame scheduler. Many recordings go through record(), which fills the
 * queue first and then runs the pipeline on the same thread with the stop already set, so no
 * timing is involved. Tests of failures install a process-wide event sink, run the pipeline, and
 * take the sink out again before they look at the result and the recorded events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/events.h"
#include "libs/brisko-hw/hw.h"
#include "src/capture_recording/encoder/frame_scheduler.h"
#include "src/capture_recording/encoder/h264_encoder.h"
#include "src/capture_recording/encoder/pipeline.h"
#include "src/capture_recording/encoder/test_media.h"
#include "src/capture_recording/encoder/test_recording.h"
#include "src/capture_recording/encoder/yuv_converter.h"
#include "tests/support/event_recorder.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/file_size_limit.h"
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

using RecordingSink = brisko::testing::EventRecorder;

// Both tools are taken from the build directory, so the results do not depend on what the machine
// has installed.
std::string ffprobe_bin() {
  return (brisko::testing::build_dir() / "ffprobe").string();
}
std::string ffmpeg_bin() {
  return (brisko::testing::build_dir() / "ffmpeg").string();
}

// Queues `count` frames at the configured rate, then runs the pipeline with the stop already
// asked for: everything queued must reach the file.
// With a pool, the frames are yuv420p from it, as the capture side makes them.
brisko::Result<RecordingSummary> record(const EncoderConfig& c, std::uint32_t w, std::uint32_t h,
                                        int count, AudioReceiver* audio = nullptr,
                                        bool gray_ramp = false,
                                        std::shared_ptr<FrameBufferPool> yuv_pool = nullptr) {
  // Nothing reads the queue until the pipeline runs further down on this same thread, so it must
  // hold every frame; one spare place keeps it from ever being full.
  VideoQueue queue(static_cast<std::size_t>(count) + 1);
  Yuv420Converter converter;
  for (int i = 0; i < count; ++i) {
    // With the ramp each picture is 7 levels brighter than the one before: 16, 23, 30, up to 219
    // for frame 29. Tests use this to recognise a frame after decoding.
    auto f = make_video_frame(w, h, i, static_cast<double>(i) / c.fps, gray_ramp ? 16 + i * 7 : -1);
    if (yuv_pool) {
      auto yuv = VideoFrame::from_pool(yuv_pool);
      EXPECT_TRUE(converter.convert({f.pixels.data(), f.stride_bytes, w, h}, std::nullopt, yuv));
      // The converter is given pixels only, so the capture time has to be carried over by hand.
      yuv.time_s = f.time_s;
      f = std::move(yuv);
    }
    // EXPECT is used because the ASSERT macros return without a value, which a function with a
    // result does not allow.
    EXPECT_EQ(queue.try_send(f), brisko::SendStatus::Sent);
  }
  // The pipeline runs on the calling thread, where nobody could set the flag later.
  std::atomic<bool> stop{true};
  std::atomic<bool> failed{false};
  return run_encoding_pipeline(queue, audio, stop, failed, c);
}

}  // namespace

TEST(OutputSize, FollowsTheResolutionAndStaysEven) {
  struct Case {
    std::uint32_t w, h;
    VideoResolution res;
    std::uint32_t ow, oh;
  };
  using R = VideoResolution;
  // Sizes shrink to fit the box, keep their shape and are cut to even numbers: 1366x768 at 1280
  // wide gives a height of 719.6, hence 718. The very wide 5120x1440 is bound by its width, 3840,
  // and gets 1080 lines. A picture smaller than the box, 1280x720 for 1080p, is not enlarged.
  const Case cases[] = {{1920, 1080, R::_720p, 1280, 720},     {1366, 768, R::_720p, 1280, 718},
                        {1280, 720, R::_1080p, 1280, 720},     {5120, 1440, R::_2160p, 3840, 1080},
                        {1921, 1081, R::Captured, 1920, 1080}, {333, 201, R::Captured, 332, 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(output_size(c.w, c.h, c.res), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
  // The MP4 ending is matched by exact case, so ".MP4" gets a second ending. For the MP3 name the
  // ending is replaced instead, and the dot in the directory "rec.d" must not be taken for one.
  EXPECT_EQ(mp4_path_for("/a/b.mp4"), "/a/b.mp4");
  EXPECT_EQ(mp4_path_for("/a/b"), "/a/b.mp4");
  EXPECT_EQ(mp4_path_for("/a/b.MP4"), "/a/b.MP4.mp4");
  EXPECT_EQ(mp3_path_for("a.mp4"), "a.mp3");
  EXPECT_EQ(mp3_path_for("a"), "a.mp3");
  EXPECT_EQ(mp3_path_for("rec.d/a"), "rec.d/a.mp3");
  EXPECT_EQ(mp3_path_for("a.MP3"), "a.mp3");
  EXPECT_EQ(mp3_path_for("a.mp3"), "a.mp3");
}

TEST(EncoderChoice, OptionsFollowTheEncoderAndPreset) {
  using O = EncoderOptions;
  // The key frame distance is twice the frame rate, so a key frame comes at least every two
  // seconds: 60 at 30 fps, 120 at 60 fps. For libx264 the least distance is set to the same
  // number.
  EXPECT_EQ(primary_options("libx264", EncoderPreset::Slow, 30),
            (O{{"preset", "slow"}, {"vsync", "1"}, {"g", "60"}, {"keyint_min", "60"}}));
  EXPECT_EQ(primary_options("libx264", EncoderPreset::Ultrafast, 30), (O{{"preset", "ultrafast"},
                                                                         {"tune", "zerolatency"},
                                                                         {"vsync", "1"},
                                                                         {"g", "60"},
                                                                         {"keyint_min", "60"}}));
  EXPECT_EQ(primary_options("h264_qsv", EncoderPreset::Medium, 60),
            (O{{"preset", "medium"}, {"g", "120"}}));
  EXPECT_EQ(primary_options("h264_amf", EncoderPreset::Slow, 30),
            (O{{"usage", "transcoding"}, {"quality", "quality"}, {"rc", "vbr_peak"}, {"g", "60"}}));
  // Only the first option is compared here; the others may change without breaking this test.
  EXPECT_EQ(primary_options("h264_nvenc", EncoderPreset::Ultrafast, 30).front(),
            (std::pair<std::string, std::string>{"preset", "p1"}));
  EXPECT_EQ(primary_options("h264_vaapi", EncoderPreset::Medium, 30), (O{{"g", "60"}}));
  // 24 and 30 fps get the same rate. 1920 x 1080 x 30 x 0.08 is 4976640, and 60 fps gets 1.6 times
  // that, not double.
  EXPECT_EQ(video_bit_rate(1920, 1080, 24, 0.08f), video_bit_rate(1920, 1080, 30, 0.08f));
  EXPECT_EQ(video_bit_rate(1920, 1080, 30, 0.08f), 4976640u);
  EXPECT_EQ(video_bit_rate(1920, 1080, 60, 0.08f), 7962624u);
}

TEST(EncoderChoice, AHardwareEncoderThatDoesNotOpenFallsBackToLibx264) {
  brisko::testing::TempDir dir;
  auto file = OutputFile::open((dir / "f.mp4").string());
  ASSERT_TRUE(file);
  VideoEncoderConfig cfg{.width = 320, .height = 240, .fps = 30, .preset = EncoderPreset::Medium};
  std::vector<EncoderAttempt> attempts;
  // This machine has no NVIDIA device: FFmpeg knows h264_nvenc but cannot open it.
  auto enc = H264Encoder::open(cfg, file->get(), {"libx264", "h264_nvenc", "libx264"}, &attempts);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->codec_name(), "libx264");
  // At least three, not exactly: the same hardware encoder is tried twice, first with its primary
  // and then with simpler options, libx264 comes last, and other encoders may be tried in between.
  ASSERT_GE(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].codec, "h264_nvenc");
  EXPECT_FALSE(attempts[0].opened);
  EXPECT_EQ(attempts[1].codec, "h264_nvenc");
  EXPECT_EQ(attempts[1].options,
            (EncoderOptions{{"preset", "default"}, {"rc", "constqp"}, {"qp", "23"}, {"g", "60"}}));
  for (std::size_t i = 2; i + 1 < attempts.size(); ++i) EXPECT_NE(attempts[i].codec, "h264_nvenc");
  EXPECT_EQ(attempts.back().codec, "libx264");
  EXPECT_TRUE(attempts.back().opened);
  // As a fallback libx264 gets a short, fast option set and not the one belonging to the
  // configured Medium preset.
  EXPECT_EQ(attempts.back().options,
            (EncoderOptions{{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"g", "60"}}));
  // Only the encoder that opened added a stream.
  EXPECT_EQ(file->get()->nb_streams, 1u);
}

// Each test runs in its own process under ctest, so the hardware cache is filled here first.
TEST(EncoderChoice, ADetectedGpuWhoseEncoderCannotOpenEndsInLibx264) {
  brisko::testing::TempDir root;
  // A made-up PCI device with NVIDIA's vendor number, which detection turns into h264_nvenc.
  brisko::platform::gpu::testing::add_device(root.path(), {.vendor_id = 0x10DE});
  ::setenv("BRISKO_SYSFS_ROOT", root.path().c_str(), 1);
  // The order matters: this read must come before the cache is filled, and the cache must be
  // filled while the variable still points at the made-up tree. Later reads come from the cache,
  // so the variable can go.
  const auto detected = brisko::hw::available_h264_encoders_or_default();
  brisko::hw::hardware_cache();
  ::unsetenv("BRISKO_SYSFS_ROOT");
  EXPECT_EQ(detected.size(), 4u);  // the default list until the cache is filled
  EXPECT_EQ(brisko::hw::available_h264_encoders_or_default(),
            (std::vector<std::string>{"h264_nvenc", "libx264"}));
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "hw.mp4");
  c.encoder_names.reset();  // the detected list
  auto summary = record(c, 160, 120, 5);
  ASSERT_TRUE(summary) << summary.error();
  // The detected encoder is listed but cannot open on a machine without the device, so the
  // recording has to end up with libx264 and still hold all five frames.
  EXPECT_EQ(summary->video_encoder, "libx264");
  EXPECT_EQ(stream_of(probe(summary->mp4_path, {"-count_frames"}), "video")["nb_read_frames"], "5");
}

TEST(EncoderChoice, SoftwareFirstWhenNoHardwareNameIsKnown) {
  brisko::testing::TempDir dir;
  auto file = OutputFile::open((dir / "f.mp4").string());
  ASSERT_TRUE(file);
  VideoEncoderConfig cfg{.width = 320, .height = 240, .fps = 30, .preset = EncoderPreset::Slow};
  std::vector<EncoderAttempt> attempts;
  auto enc = H264Encoder::open(cfg, file->get(), {"h264_nonexistent", "libx264"}, &attempts);
  ASSERT_TRUE(enc) << enc.error();
  // The unknown name leaves no entry in the attempts. libx264 then counts as the first choice and
  // opens with the full options of the Slow preset, unlike the fallback set above.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].options, primary_options("libx264", EncoderPreset::Slow, 30));
}

TEST(VideoRecording, H264Yuv420pAtTheSetSizeRateAndFrameCount) {
  brisko::testing::TempDir dir;
  // The test neither creates the directory "sub" nor gives an ending; both must come from the code
  // under test.
  auto c = base_config(dir / "sub" / "rec");
  auto summary = record(c, 320, 240, 45);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->mp4_path, (dir / "sub" / "rec.mp4").string());
  EXPECT_EQ(summary->video_frames, 45u);
  // With -count_frames the stream is really decoded, so nb_read_frames is what a player would get
  // and does not rest on the number in the file's tables.
  auto p = probe(summary->mp4_path, {"-count_frames"});
  ASSERT_FALSE(p.is_null());
  auto v = stream_of(p, "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["width"], 320);
  EXPECT_EQ(v["height"], 240);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(v["avg_frame_rate"], "30/1");
  EXPECT_EQ(v["nb_read_frames"], "45");
  // No audio channel was passed in, so the file must have no audio stream at all, not an empty
  // one.
  EXPECT_TRUE(stream_of(p, "audio").is_null());
}

// Frames that arrive in the encoder's format are encoded from their own buffers, which go back to
// their pool once the encoder lets go of them; scaled, they pass the scaler first.
TEST(VideoRecording, Yuv420pFramesAreEncodedFromTheirBuffersWhichReturnToThePool) {
  struct Case {
    std::uint32_t w, h;
    VideoResolution res;
    int ow, oh;
  };
  // The first size needs no scaling. In the second, 640 wide gives a height of 359.8, cut to 358,
  // so those frames go through the scaler.
  for (const Case& k : {Case{320, 240, VideoResolution::Captured, 320, 240},
                        Case{1366, 768, VideoResolution::_480p, 640, 358}}) {
    brisko::testing::TempDir dir;
    auto c = base_config(dir / "yuv.mp4");
    c.resolution = k.res;
    auto pool = std::make_shared<FrameBufferPool>(64);
    auto summary = record(c, k.w, k.h, 20, nullptr, /*gray_ramp=*/true, pool);
    ASSERT_TRUE(summary) << summary.error();
    // Read after the pipeline has returned, when the queue, the scaler and the encoder have let go
    // of their frames. Fewer than 20 would mean that something still holds a buffer.
    EXPECT_EQ(pool->free_buffers(), 20u) << "every frame's buffer came back";
    auto v = stream_of(probe(summary->mp4_path, {"-count_frames"}), "video");
    EXPECT_EQ(v["width"], k.ow);
    EXPECT_EQ(v["height"], k.oh);
    EXPECT_EQ(v["nb_read_frames"], "20");
    // The pictures are the frames' own: the gray levels come back in order (luma 16 + 7i in
    // full range is about 16 + 6i in the video's range).
    auto raw = brisko::testing::run(std::vector<std::string>{ffmpeg_bin(), "-v", "error", "-i",
                                                             summary->mp4_path, "-f", "rawvideo",
                                                             "-pix_fmt", "gray", "-"});
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    const std::size_t frame_bytes = static_cast<std::size_t>(k.ow) * k.oh;
    // Gray output is one byte per pixel without row padding, so the size gives the number of
    // decoded pictures.
    ASSERT_EQ(raw.out.size(), frame_bytes * 20);
    for (int i : {0, 10, 19}) {
      // Half a frame leads to the start of the middle row and half a width to its centre: 38400 +
      // 160 for 320x240. The cast is needed because char may be signed, which would turn levels
      // above 127 negative.
      const auto centre = static_cast<unsigned char>(
          raw.out[i * frame_bytes + frame_bytes / 2 + static_cast<std::size_t>(k.ow) / 2]);
      // The levels expected for frames 0, 10 and 19 are 16, 86 and 149; the tolerance of 4 is
      // smaller than the step of 7, so a neighbouring frame would not pass.
      EXPECT_NEAR(centre, 16 + i * 7, 4) << "frame " << i;
    }
  }
}

TEST(VideoRecording, OddCaptureSizeIsRoundedDownAndScaledSizesFollowTheResolution) {
  struct Case {
    std::uint32_t w, h;
    VideoResolution res;
    int ow, oh;
  };
  for (const Case& k : {Case{321, 241, VideoResolution::Captured, 320, 240},
                        Case{1366, 768, VideoResolution::_480p, 640, 358}}) {
    brisko::testing::TempDir dir;
    auto c = base_config(dir / "odd.mp4");
    c.resolution = k.res;
    // Without a pool the frames enter as make_video_frame built them, so this covers the same
    // rounding on the other input path.
    auto summary = record(c, k.w, k.h, 5);
    ASSERT_TRUE(summary) << summary.error();
    auto v = stream_of(probe(summary->mp4_path, {"-count_frames"}), "video");
    EXPECT_EQ(v["width"], k.ow);
    EXPECT_EQ(v["height"], k.oh);
    EXPECT_EQ(v["nb_read_frames"], "5");
  }
}

TEST(VideoRecording, BFramePresetsKeepFramesInOrderWithValidDecodeTimes) {
  for (EncoderPreset preset : {EncoderPreset::Slow, EncoderPreset::Medium}) {
    brisko::testing::TempDir dir;
    auto c = base_config(dir / "b.mp4");
    c.preset = preset;
    const int n = 30;
    // The ramp is what makes the order of the decoded pictures visible further down.
    auto summary = record(c, 160, 120, n, nullptr, /*gray_ramp=*/true);
    ASSERT_TRUE(summary) << summary.error();
    // Decode times grow strictly and never pass presentation; some packets are reordered.
    auto r = brisko::testing::run(std::vector<std::string>{
        ffprobe_bin(), "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts,dts",
        "-of", "csv=p=0", summary->mp4_path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    // The first decode times can be negative when B-frames are used, so the comparison has to
    // start from the lowest possible value.
    long long last_dts = std::numeric_limits<long long>::min();
    long long last_pts = -1;
    int packets = 0;
    bool reordered = false;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      long long pts = 0, dts = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts), 2) << line;
      EXPECT_GT(dts, last_dts);
      EXPECT_LE(dts, pts);
      // Packets are listed in decode order. A presentation time lower than the previous packet's
      // means that a later picture was coded first, which happens only with B-frames.
      if (pts < last_pts) reordered = true;
      last_dts = dts;
      last_pts = pts;
      ++packets;
    }
    EXPECT_EQ(packets, n);
    EXPECT_TRUE(reordered) << "preset " << preset_info(preset).name << " made no B-frames";
    // Played back, the frames come in the order they were captured (rising gray levels).
    auto raw = brisko::testing::run(std::vector<std::string>{ffmpeg_bin(), "-v", "error", "-i",
                                                             summary->mp4_path, "-f", "rawvideo",
                                                             "-pix_fmt", "gray", "-"});
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    const std::size_t frame_bytes = 160 * 120;
    ASSERT_EQ(raw.out.size(), frame_bytes * n);
    double last_mean = -1;
    for (int i = 0; i < n; ++i) {
      double sum = 0;
      for (std::size_t k = 0; k < frame_bytes; ++k)
        sum += static_cast<unsigned char>(raw.out[i * frame_bytes + k]);
      // The mean over the whole picture hardly changes with compression noise, so even
      // neighbouring frames can be told apart by it.
      const double mean = sum / frame_bytes;
      EXPECT_GT(mean, last_mean) << "frame " << i;
      last_mean = mean;
    }
  }
}

TEST(VideoRecording, AacAtTheSetRateAndChannelsWithTheAudioLength) {
  // 45 kHz is no AAC rate: the encoder takes the next one up and resamples.
  for (auto [rate, coded] :
       {std::pair{44100, 44100}, std::pair{48000, 48000}, std::pair{45000, 48000}}) {
    brisko::testing::TempDir dir;
    auto c = base_config(dir / "av.mp4");
    c.sample_rate = static_cast<std::uint32_t>(rate);
    c.capture_microphone = true;
    // Two seconds are about 200 blocks, well below the capacity of 1000, so filling the channel
    // before the pipeline runs cannot fail for lack of room.
    auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(1000);
    // Two seconds in blocks of 480 samples, as the mixer delivers them.
    std::int64_t sent = 0;
    // Whole blocks only, so slightly more than two seconds may be sent: at 44100 Hz it is 184
    // blocks with 88320 samples, or 2.003 s.
    while (sent < 2 * rate) {
      auto frame = make_audio_frame(rate, 480, sent);
      ASSERT_EQ(tx.try_send(frame), brisko::SendStatus::Sent);
      sent += 480;
    }
    // 60 frames at 30 fps make two seconds of pictures, as long as the sound.
    auto summary = record(c, 160, 120, 60, &audio);
    ASSERT_TRUE(summary) << summary.error();
    auto p = probe(summary->mp4_path);
    auto a = stream_of(p, "audio");
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], std::to_string(coded));
    EXPECT_EQ(a["channels"], 2);
    // The length in the file may include the silence that fills the last AAC frame, hence the wide
    // tolerance. The summary is compared with the samples really sent and has to be much closer.
    EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 2.0, 0.1);
    EXPECT_NEAR(summary->audio_duration_s, static_cast<double>(sent) / rate, 0.005);
    auto vol = brisko::testing::run(
        std::vector<std::string>{ffmpeg_bin(), "-v", "info", "-i", summary->mp4_path, "-map", "0:a",
                                 "-af", "volumedetect", "-f", "null", "-"});
    // The filter prints its result as a log line, so it needs the info level and is read from
    // stderr. The searched text has 13 characters, and the number starts right behind it.
    auto at = vol.err.find("mean_volume: ");
    ASSERT_NE(at, std::string::npos) << vol.err;
    // Silence or a nearly lost signal would be far below this level, so the file is shown to carry
    // the tone and not just a stream of the right length.
    EXPECT_GT(std::stod(vol.err.substr(at + 13)), -15.0);
  }
}

// A capture that the machine held back leaves the moments before the stop without pictures: the
// picture still lasts until the stop, which is where the sound ends (or, without sound, the
// stop's moment on the recording's clock), by the last picture shown again.
TEST(VideoRecording, AtTheStopThePictureLastsUntilTheSoundOrTheStopEnds) {
  struct Case {
    const char* what;
    int frames;                     // at 30 fps from 0 s
    double sound_s;                 // 0: no sound
    std::optional<double> started;  // seconds before the run that the recording started
    double video_end;               // without sound but with a start: at the least
    int file_frames;
  };
  // 30 frames end at 1.0 s. Where the end is at 2.0 s, a single added frame covers the missing
  // second, so 31 frames are expected and not 60. With 60 frames the picture already reaches the
  // end of the sound, and without sound or start time there is nothing to extend to.
  for (const Case t : {Case{"sound beyond the last frame", 30, 2.0, std::nullopt, 2.0, 31},
                       Case{"no sound, stopped 2 s after the start", 30, 0, 2.0, 2.0, 31},
                       Case{"sound that ends with the last frame", 60, 2.0, std::nullopt, 2.0, 60},
                       Case{"no sound, no start to count from", 30, 0, std::nullopt, 1.0, 30}}) {
    SCOPED_TRACE(t.what);
    brisko::testing::TempDir dir;
    auto c = base_config(dir / "hold.mp4");
    if (t.started) {
      // Puts the start of the recording into the past, so that by the recording's clock the stop
      // comes about two seconds after it.
      c.start_time = std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(*t.started));
    }
    auto [tx, audio] = brisko::media::make_channel<brisko::media::FramePtr>(1000);
    if (t.sound_s > 0) {
      c.capture_microphone = true;
      for (std::int64_t sent = 0; sent < static_cast<std::int64_t>(t.sound_s * 48000);
           sent += 480) {
        auto frame = make_audio_frame(48000, 480, sent);
        ASSERT_EQ(tx.try_send(frame), brisko::SendStatus::Sent);
      }
    }
    tx.reset();  // the mixer has gone: the sound is all there
    auto summary = record(c, 160, 120, t.frames, t.sound_s > 0 ? &audio : nullptr, true);
    ASSERT_TRUE(summary) << summary.error();
    // The stop was seen after the start of the run, before its end.
    const double stopped_by =
        c.start_time
            ? std::chrono::duration<double>(std::chrono::system_clock::now() - *c.start_time)
                  .count()
            : 0;
    auto v = stream_of(probe(summary->mp4_path, {"-count_frames"}), "video");
    ASSERT_FALSE(v.is_null());
    // The duration counts from the stream's first picture, so the start time has to be added to
    // get the end.
    const double end = std::stod(v.value("start_time", std::string("0"))) +
                       std::stod(v["duration"].get<std::string>());
    // The exact moment of the stop is unknown in this case, so the end only has to lie between the
    // pretended start distance and the time measured after the run.
    if (t.sound_s == 0 && t.started) {
      EXPECT_GT(end, t.video_end - 0.02);
      EXPECT_LT(end, stopped_by + 0.02);
    } else {
      EXPECT_NEAR(end, t.video_end, 0.02);
    }
    EXPECT_EQ(v["nb_read_frames"], std::to_string(t.file_frames));
    if (t.file_frames > t.frames) {
      // The added frame is the last picture: the last two decoded frames are alike.
      const std::string raw = (dir / "last.gray").string();
      auto d = brisko::testing::run({ffmpeg_bin(), "-v", "error", "-y", "-i", summary->mp4_path,
                                     "-vf", "select=gte(n\\," + std::to_string(t.frames - 1) + ")",
                                     "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "gray", raw});
      ASSERT_EQ(d.exit_code, 0) << d.err;
      std::ifstream in(raw, std::ios::binary);
      std::vector<unsigned char> px((std::istreambuf_iterator<char>(in)), {});
      ASSERT_EQ(px.size(), 2u * 160 * 120);
      double diff = 0;
      for (std::size_t i = 0; i < 160 * 120; ++i) diff += std::abs(px[i] - px[i + 160 * 120]);
      // Neighbouring pictures of the ramp differ by 7 levels, so a mean difference below 2 can
      // only come from the same picture coded again.
      EXPECT_LT(diff / (160 * 120), 2.0);
    }
  }
}

TEST(VideoRecording, NoFirstFrameInTimeFailsAndTellsThePage) {
  auto sink = std::make_shared<RecordingSink>();
  brisko::events::set_sink(sink);
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "none.mp4");
  // The stop flag stays false and the queue stays empty, so only this timeout can end the run.
  c.first_frame_timeout = std::chrono::milliseconds(300);
  VideoQueue queue;
  std::atomic<bool> stop{false}, failed{false};
  auto r = run_encoding_pipeline(queue, nullptr, stop, failed, c);
  brisko::events::set_sink(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "等待视频帧超时");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].label, "recording-toolbar");
  EXPECT_EQ(sink->events()[0].name, "recording-capture-init-failed");
  EXPECT_EQ(sink->events()[0].payload["message"], "等待视频帧超时");
  // The output is opened before the wait for the first frame, so the file is there even though
  // nothing was recorded.
  EXPECT_TRUE(fs::exists(dir / "none.mp4"));
  // The capture side finds nobody reading any more.
  EXPECT_EQ(enqueue_video_frame(queue, make_video_frame(16, 16, 0, 0), stop).error(),
            "视频通道不可达");
}

TEST(VideoRecording, AHeaderThatCannotBeWrittenIsAFailureThePageLearnsOf) {
  auto sink = std::make_shared<RecordingSink>();
  brisko::events::set_sink(sink);
  brisko::testing::TempDir dir;
  // The device /dev/full can be opened like a file but refuses each write for lack of space, so
  // the failure comes at the header and not at the open.
  fs::create_symlink("/dev/full", dir / "full.mp4");
  auto r = record(base_config(dir / "full.mp4"), 160, 120, 2);
  brisko::events::set_sink(nullptr);
  ASSERT_FALSE(r);
  // rfind with position 0 looks at the start only, so this tests the prefix and leaves the
  // system's error text open.
  EXPECT_EQ(r.error().rfind("写入文件头失败: ", 0), 0u) << r.error();
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].label, "recording-toolbar");
  EXPECT_EQ(sink->events()[0].name, "recording-capture-init-failed");
  EXPECT_EQ(sink->events()[0].payload["message"], r.error());
}

TEST(VideoRecording, NoEncoderOpeningIsAFailureThePageLearnsOf) {
  auto sink = std::make_shared<RecordingSink>();
  brisko::events::set_sink(sink);
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "big.mp4");
  // Beyond every H.264 level: libx264 refuses it, and so does everything before it.
  auto r = record(c, 32768, 16, 1);
  brisko::events::set_sink(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("所有编码器都失败: 硬件=", 0), 0u) << r.error();
  // Other events may come before, so only the last one is fixed.
  ASSERT_FALSE(sink->events().empty());
  EXPECT_EQ(sink->events().back().name, "recording-capture-init-failed");
}

TEST(VideoRecording, CaptureFailureIsReportedAndTheFileIsStillFinished) {
  auto sink = std::make_shared<RecordingSink>();
  brisko::events::set_sink(sink);
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "cf.mp4");
  VideoQueue queue;
  for (int i = 0; i < 3; ++i) {
    auto f = make_video_frame(160, 120, i, i / 30.0);
    queue.try_send(f);
  }
  // The capture side sets both flags when it fails: the frames already queued still have to be
  // encoded, and the result stays a success. Only the event, which has no payload, tells of the
  // failure.
  std::atomic<bool> stop{true}, failed{true};
  auto r = run_encoding_pipeline(queue, nullptr, stop, failed, c);
  brisko::events::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "recording-capture-fatal-error");
  EXPECT_TRUE(sink->events()[0].payload.is_null());
  EXPECT_EQ(stream_of(probe(r->mp4_path, {"-count_frames"}), "video")["nb_read_frames"], "3");
}

TEST(VideoRecording, FramesQueuedDuringALiveRecordingAndAtItsStopAllReachTheFile) {
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "live.mp4");
  VideoQueue queue;
  std::atomic<bool> stop{false}, failed{false};
  // A placeholder error, so that a thread which never assigned a result would make the test fail.
  brisko::Result<RecordingSummary> result = brisko::fail("not run");
  std::thread encoder([&] { result = run_encoding_pipeline(queue, nullptr, stop, failed, c); });
  const int n = 40;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(enqueue_video_frame(queue, make_video_frame(320, 240, i, i / 30.0), stop));
    // The pause gives the encoder time to empty the queue and wait for new frames. The frames
    // after it arrive faster, so some may still be queued when the stop comes.
    if (i == 20) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;  // frames may still be waiting in the queue here
  // The result is written by the other thread and may be read only after the join.
  encoder.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->video_frames, static_cast<std::uint64_t>(n));
  EXPECT_EQ(stream_of(probe(result->mp4_path, {"-count_frames"}), "video")["nb_read_frames"],
            std::to_string(n));
}

TEST(VideoRecording, AStopWhoseBudgetIsSpentStillEndsInACompleteFile) {
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "budget.mp4");
  // With no time allowed for draining, the pipeline has to go straight to finishing the file.
  c.stop_drain_budget = std::chrono::milliseconds(0);
  auto summary = record(c, 160, 120, 20);
  ASSERT_TRUE(summary) << summary.error();
  // Only the first frame was encoded before the stop was seen; the queue's rest is left.
  EXPECT_EQ(summary->video_frames, 1u);
  EXPECT_EQ(stream_of(probe(summary->mp4_path, {"-count_frames"}), "video")["nb_read_frames"], "1");
}

TEST(VideoRecording, AStopWithMoreQueuedThanTheDiskHoldsEndsInAFinishedShorterFile) {
  brisko::testing::TempDir dir;
  auto c = base_config(dir / "full.mp4");
  // Pictures of noise at the highest quality: the queue holds more than twice the room left.
  c.quality = VideoQuality::Minimal;
  constexpr int kQueued = 240;
  constexpr rlim_t kLimit = 300 * 1024;
  VideoQueue queue(kQueued + 1);
  std::uint32_t seed = 12345;
  for (int i = 0; i < kQueued; ++i) {
    auto f = make_video_frame(320, 240, i, static_cast<double>(i) / c.fps);
    for (std::size_t k = 0; k < f.pixels.size(); ++k) {
      // A simple generator with a fixed seed, so each run records the same noise. The top byte is
      // used because the low bits of such a generator repeat after a few steps. Noise hardly
      // compresses, which makes the file reach the limit.
      seed = seed * 1664525u + 1013904223u;
      f.pixels.data()[k] = static_cast<std::uint8_t>(seed >> 24);
    }
    ASSERT_EQ(queue.try_send(f), brisko::SendStatus::Sent);
  }
  std::atomic<bool> stop{true};
  std::atomic<bool> failed{false};
  brisko::Result<RecordingSummary> summary = brisko::fail("not run");
  {
    // The limit holds for this block only, so probing the file afterwards is not affected.
    brisko::testing::FileSizeLimit limit(kLimit);
    summary = run_encoding_pipeline(queue, nullptr, stop, failed, c);
  }
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_GT(summary->video_frames, 0u);
  // Fewer frames than queued proves that the limit was really hit; the count above zero proves
  // that recording had begun.
  EXPECT_LT(summary->video_frames, static_cast<std::uint64_t>(kQueued));
  EXPECT_LE(std::filesystem::file_size(summary->mp4_path), kLimit);
  EXPECT_EQ(stream_of(probe(summary->mp4_path, {"-count_frames"}), "video")["nb_read_frames"],
            std::to_string(summary->video_frames))
      << "the file is finished and holds every picture it was given";
}

TEST(VideoQueueBound, BytesAsWellAsCountEndInTheDegradedStop) {
  auto sink = std::make_shared<RecordingSink>();
  brisko::events::set_sink(sink);
  const auto one = make_video_frame(64, 64, 0, 0).pixels.size();
  // The bound of 240 frames is far away, so the fourth frame can fail only because of the bytes.
  VideoQueue queue(240, one * 3);
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(enqueue_video_frame(queue, make_video_frame(64, 64, i, 0), stop));
  }
  EXPECT_EQ(queue.queued_bytes(), one * 3);
  auto r = enqueue_video_frame(queue, make_video_frame(64, 64, 3, 0), stop);
  brisko::events::set_sink(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "视频队列已满，自动停止录制");
  // enqueue_video_frame sets the caller's stop flag itself, so a full queue ends the recording
  // without further action by the capture side.
  EXPECT_TRUE(stop.load());
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].label, "recording-toolbar");
  EXPECT_EQ(sink->events()[0].name, "recording-auto-stopped-degraded");
  EXPECT_EQ(
      sink->events()[0].payload,
      (nlohmann::json{{"reason", "buffer_full"}, {"message", "视频缓冲区已满，自动停止录制"}}));
  // Taking a frame out makes room again; by count the bound is the capacity.
  VideoFrame out;
  ASSERT_EQ(queue.try_recv(out), brisko::RecvStatus::Received);
  EXPECT_EQ(queue.queued_bytes(), one * 2);
  VideoQueue small(2);
  std::atomic<bool> stop2{false};
  ASSERT_TRUE(enqueue_video_frame(small, make_video_frame(8, 8, 0, 0), stop2));
  ASSERT_TRUE(enqueue_video_frame(small, make_video_frame(8, 8, 1, 0), stop2));
  EXPECT_FALSE(enqueue_video_frame(small, make_video_frame(8, 8, 2, 0), stop2));
  EXPECT_TRUE(stop2.load());
  // The queue is still full at this point, so the error below also shows that a closed queue is
  // reported as unreachable and not as full.
  small.close();
  EXPECT_EQ(enqueue_video_frame(small, make_video_frame(8, 8, 2, 0), stop2).error(),
            "视频通道不可达");
}

TEST(Statistics, ChecksFollowTheSpeedAndFrameRate) {
  RecordingSummary s;
  // One frame without any duration must give 0.0 fps and a warning, not a division by zero.
  s.video_frames = 1;
  auto lines = statistics_lines(s, 30, false);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back().text, "⚠️ 性能警告: 实际帧率 0.0fps 远低于设置 30fps");
  // 2700 frames in 90 s are 30 fps, and 108 s of encoding for 90 s of video is a ratio of 1.2. The
  // audio length is still 0, hence the difference of 90 s.
  s.video_frames = 2700;
  s.video_duration_s = 90;
  s.encode_time_s = 108;  // exactly 1.2x: no speed warning
  lines = statistics_lines(s, 30, true);
  EXPECT_EQ(lines[4].text, "⏱️ 视频时长: 90.00 秒 (1.50 分钟)");
  EXPECT_EQ(lines[10].text, "✅ 帧率正常: 30.0fps");
  EXPECT_EQ(lines.back().text, "⚠️ 音视频时长不一致: 差异 90.00 秒");
  // 120 / 90 is 1.33, above the limit of 1.2, so the speed warning appears.
  s.encode_time_s = 120;
  s.audio_duration_s = 89;  // a difference of exactly 1 s is no warning
  lines = statistics_lines(s, 30, true);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[10].text,
            "⚠️ [性能警告] 编码速度 1.33x实时，无法跟上录制速度");
}

TEST(FrameScheduler, HoldsTheTargetRateAnchoredAtTheStart) {
  using namespace std::chrono;
  auto t0 = system_clock::now();
  system_clock::time_point now = t0;
  // The clock is a function that reads the local variable, so the test moves time forward or back
  // by assigning to it.
  FrameScheduler s(30, [&] { return now; });
  // A second divided by the rate, cut to whole nanoseconds: 33333333 for 30 fps and 41666666 for
  // 24 fps.
  EXPECT_EQ(s.frame_interval_ns(), 33'333'333u);
  EXPECT_EQ(FrameScheduler(24).frame_interval_ns(), 41'666'666u);
  // Before any input the figures have to be defined without dividing by zero frames or zero time.
  EXPECT_EQ(s.stats().input_fps, 0);
  EXPECT_EQ(s.stats().performance_ratio, 1.0);
  int passed = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    now = t0 + milliseconds(ms);
    passed += s.should_output();
  }
  // Slots begin every 33.3 ms from 0 to 966.7 ms, which makes 30 within the second; the other 970
  // calls are drops.
  EXPECT_EQ(passed, 30);
  auto st = s.stats();
  EXPECT_EQ(st.input_frames, st.output_frames + st.dropped_frames);
  // An exact slot boundary passes.
  FrameScheduler b(30, [&] { return now; });
  // The start is the time at construction, so the variable has to be set back first.
  now = t0;
  FrameScheduler exact(30, [&] { return now; });
  EXPECT_TRUE(exact.should_output());
  // One nanosecond before the second slot is still too early.
  now = t0 + nanoseconds(33'333'332);
  EXPECT_FALSE(exact.should_output());
  now = t0 + nanoseconds(33'333'333);
  EXPECT_TRUE(exact.should_output());
  // Slower input passes whole; after a stall the output catches up, then drops again.
  now = t0;
  FrameScheduler slow(30, [&] { return now; });
  for (int i = 0; i < 20; ++i) {
    now = t0 + milliseconds(50 * i);
    EXPECT_TRUE(slow.should_output());
  }
  // By 3 s slots 0 to 90 have begun, 91 in all, of which 20 were used, so about 71 more pass
  // before the scheduler drops again. The test asks only for more than 60.
  now = t0 + seconds(3);
  int caught_up = 0;
  while (slow.should_output()) ++caught_up;
  EXPECT_GT(caught_up, 60);
  // A clock set back before the start counts as 0 elapsed: frames wait for the next slot again.
  now = t0;
  FrameScheduler back(30, [&] { return now; });
  EXPECT_TRUE(back.should_output());
  now = t0 - seconds(5);
  EXPECT_FALSE(back.should_output());
  EXPECT_FALSE(back.should_output());
  // One frame has gone out, so the next slot starts at 33.3 ms and 34 ms is past it. The two
  // refused calls are the drops counted below.
  now = t0 + milliseconds(34);
  EXPECT_TRUE(back.should_output());
  EXPECT_EQ(back.stats().dropped_frames, 2u);
}

// The slots that ended without a frame are what a capture that falls behind has missed: the
// slot under way is not counted, and a capture that keeps up has missed none.
TEST(FrameScheduler, CountsTheSlotsThatEndedWithoutAFrame) {
  using namespace std::chrono;
  const auto t0 = system_clock::now();
  system_clock::time_point now = t0;
  FrameScheduler keeping_up(30, [&] { return now; });
  // Input every 5 ms is far denser than the slots, so a frame is ready soon after each slot
  // begins.
  for (int ms = 0; ms < 1000; ms += 5) {
    now = t0 + milliseconds(ms);
    keeping_up.should_output();
  }
  EXPECT_EQ(keeping_up.ended_slots(), 29u);  // 995 ms: slot 29 (from 966.7 ms) under way
  EXPECT_EQ(keeping_up.stats().output_frames, 30u);
  // Pictures every 50 ms: 20 of them by 950 ms, where 28 slots have ended.
  now = t0;
  FrameScheduler slow(30, [&] { return now; });
  for (int i = 0; i < 20; ++i) {
    now = t0 + milliseconds(50 * i);
    slow.should_output();
  }
  EXPECT_EQ(slow.stats().output_frames, 20u);
  // 950 ms is 28.5 slots, so 28 have ended. Against the 20 frames put out, this capture has missed
  // 8.
  EXPECT_EQ(slow.ended_slots(), 28u);
}
