// Whole recordings through the real encoder, checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/screen_capture/linux/test_window.h"
#include "src/capture_recording/recorder/session.h"
#include "src/utils/events.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace rec = brisko::capture_recording::recorder;
using brisko::testing::TestWindow;
using namespace std::chrono_literals;

namespace {

class CountingSink : public brisko::events::Sink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view event, const nlohmann::json&) override {
    if (event == "recording-auto-stopped-degraded") ++degraded;
  }
  std::atomic<int> degraded{0};
};

// One decoded frame of a video at `seconds`, as packed BGRA.
std::vector<std::uint8_t> frame_at(const std::string& video, double seconds,
                                   const std::string& raw_path) {
  auto r = brisko::testing::run({"ffmpeg", "-v",
                                 "error", "-y", "-ss", std::to_string(seconds), "-i", video,
                                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", raw_path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(raw_path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int channel_distance(const std::vector<std::uint8_t>& f, int width, int x, int y,
                     std::uint32_t rgb) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  if (i + 3 >= f.size()) return 999;
  const int b = f[i], g = f[i + 1], r = f[i + 2];
  return std::abs(r - int(rgb >> 16)) + std::abs(g - int((rgb >> 8) & 0xff)) +
         std::abs(b - int(rgb & 0xff));
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    brisko::events::set_sink(sink_);
    rec::set_pipelines({.engine_unsupported = [] { return false; }});
    rec::set_stop_timeouts({});
  }
  void TearDown() override {
    rec::stop_recording_session(std::nullopt);
    rec::set_pipelines({});
    brisko::events::set_sink(nullptr);
  }
  std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
  brisko::testing::TempDir dir_;
};

}  // namespace

TEST_F(Recording, FiveSecondsOfTheScreenAreAnH264Mp4WithTheCursor) {
  BRISKO_REQUIRE_X11();
  TestWindow backdrop(0, 0, 1920, 1080, 0x204080);
  TestWindow mover(100, 100, 200, 200, 0xe0e020);
  brisko::testing::run({"xdotool", "mousemove", "1200", "700"});
  std::atomic<bool> done{false};
  std::thread animate([&] {
    for (int i = 0; !done; ++i) {
      mover.move(100 + (i * 13) % 1200, 100 + (i * 7) % 600);
      std::this_thread::sleep_for(30ms);
    }
  });
  rec::SessionInputs in;
  in.output_path = (dir_ / "screen.mp4").string();
  in.target.kind = rec::kTargetScreen;
  in.target.root_rect = {0, 0, 1920, 1080};
  in.target.monitor = brisko::platform::screen_capture::MonitorHandle{"", {0, 0, 1920, 1080}};
  in.target.video_width = 1920;
  in.target.video_height = 1080;
  // 15 frames a second keeps the check of every frame clear of how busy the test machine is.
  in.fps = 15;
  in.preset = 2;
  ASSERT_TRUE(rec::start_recording_session(in));
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  done = true;
  animate.join();

  const auto probe = brisko::testing::ffprobe(in.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  const auto& v = probe["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 1920);
  EXPECT_EQ(v["height"], 1080);
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  const int frames = std::stoi(v["nb_frames"].get<std::string>());
  EXPECT_NEAR(duration, 5.4, 0.7);
  EXPECT_NEAR(frames, duration * 15, 2.0) << "duration " << duration;

  // The cursor is drawn where it was: the picture around its hot spot is not the backdrop.
  const auto f = frame_at(in.output_path, 2.5, (dir_ / "f.raw").string());
  ASSERT_EQ(f.size(), 1920u * 1080 * 4);
  int cursor_like = 0;
  for (int y = 700; y < 716; ++y) {
    for (int x = 1200; x < 1210; ++x) cursor_like += channel_distance(f, 1920, x, y, 0x204080) > 90;
  }
  EXPECT_GT(cursor_like, 8);
  EXPECT_LT(channel_distance(f, 1920, 1700, 900, 0x204080), 40);
}

TEST_F(Recording, AFullQueueStopsOnceAndStillLeavesAPlayableFile) {
  BRISKO_REQUIRE_X11();
  TestWindow w(0, 0, 320, 240, 0x50a050);
  // An encoder that does not read until the queue has overflowed, then finishes normally.
  rec::set_pipelines({.encoding =
                          [](rec::EncodingInputs e) -> brisko::Status {
                            while (!e.stop_flag->load()) std::this_thread::sleep_for(10ms);
                            auto r = brisko::capture_recording::run_encoding_pipeline(
                                *e.video_frames, &e.mixed_audio, *e.stop_flag, *e.capture_failed,
                                e.config);
                            if (!r) return brisko::fail(r.error());
                            return brisko::ok();
                          },
                      .engine_unsupported = [] { return false; }});
  rec::SessionInputs in;
  in.output_path = (dir_ / "degraded.mp4").string();
  in.target.kind = rec::kTargetArea;
  in.target.root_rect = {0, 0, 320, 240};
  in.target.video_width = 320;
  in.target.video_height = 240;
  in.fps = 120;
  in.preset = 2;
  ASSERT_TRUE(rec::start_recording_session(in));
  for (int i = 0; i < 100 && sink_->degraded == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  EXPECT_EQ(sink_->degraded, 1);
  const auto probe = brisko::testing::ffprobe(in.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_GE(std::stoi(probe["streams"][0]["nb_frames"].get<std::string>()), 200);
}

TEST_F(Recording, AQuickStopFollowedByTheWaitLeavesAFinishedFileWithItsSound) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  TestWindow w(0, 0, 640, 480, 0x305070);
  // A tone on the default output, so the loopback and the mixer carry sound.
  brisko::testing::TempDir tone_dir;
  const std::string tone = (tone_dir / "tone.wav").string();
  ASSERT_EQ(brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=6", tone})
                .exit_code,
            0);
  std::thread player([&] { brisko::testing::run({"paplay", tone}); });
  rec::SessionInputs in;
  in.output_path = (dir_ / "quick.mp4").string();
  in.target.kind = rec::kTargetArea;
  in.target.root_rect = {0, 0, 640, 480};
  in.target.video_width = 640;
  in.target.video_height = 480;
  in.fps = 15;
  in.preset = 2;
  in.capture_system_audio = true;
  ASSERT_TRUE(rec::start_recording_session(in));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(rec::quick_stop_recording());
  EXPECT_FALSE(rec::is_recording());
  // What the tray's quit does before the process ends.
  rec::wait_stopped_recording_finished();
  const auto probe = brisko::testing::ffprobe(in.output_path);
  player.join();
  ASSERT_TRUE(probe.is_object()) << "the file is not finished";
  std::vector<std::string> codecs;
  for (const auto& s : probe["streams"]) codecs.push_back(s["codec_name"].get<std::string>());
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 1.0);
  // Nothing is left to wait for: a second wait returns at once.
  rec::wait_stopped_recording_finished();
}
