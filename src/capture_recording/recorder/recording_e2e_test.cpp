// Whole recordings through the real encoder, checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/events.h"
#include "src/capture_recording/recorder/capture.h"
#include "src/capture_recording/recorder/session.h"
#include "tests/support/display_override.h"
#include "tests/support/event_recorder.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"
#include "tests/support/two_monitor_x.h"
#include "tests/support/wait.h"

namespace rec = brisko::capture_recording::recorder;
using brisko::testing::DisplayOverride;
using brisko::testing::TestWindow;
using brisko::testing::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDegraded = "recording-auto-stopped-degraded";
constexpr const char* kFatal = "recording-capture-fatal-error";

// One decoded frame of a video at `seconds`, as packed BGRA.
std::vector<std::uint8_t> frame_at(const std::string& video, double seconds,
                                   const std::string& raw_path) {
  auto r = brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds),
                                 "-i", video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                 "bgra", raw_path});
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

int frame_count(const nlohmann::json& probe) {
  return std::stoi(probe["streams"][0]["nb_frames"].get<std::string>());
}

double duration_of(const nlohmann::json& probe) {
  return std::stod(probe["format"]["duration"].get<std::string>());
}

// How many pixels of the 10x16 box at (x0, y0), where the cursor's arrow is, are not the backdrop.
int cursor_like_pixels(const std::vector<std::uint8_t>& f, int width, int x0, int y0,
                       std::uint32_t backdrop) {
  int n = 0;
  for (int y = y0; y < y0 + 16; ++y) {
    for (int x = x0; x < x0 + 10; ++x) n += channel_distance(f, width, x, y, backdrop) > 90;
  }
  return n;
}

// Waits until the running recording's capture has handed `n` frames to the encoder in all.
bool recorded_frames(std::uint64_t n) {
  return wait_until(60s, [n] { return rec::frames_handed_over() >= n; });
}

// What every recording here shares: the file in `dir`, and the fastest encoder preset.
rec::SessionInputs inputs(const brisko::testing::TempDir& dir, const std::string& file,
                          std::uint32_t kind, int width, int height, int fps) {
  rec::SessionInputs in;
  in.encoder.output_path = (dir / file).string();
  in.target.kind = kind;
  in.target.video_width = width;
  in.target.video_height = height;
  in.encoder.fps = fps;
  in.encoder.preset = brisko::capture_recording::EncoderPreset::Ultrafast;
  return in;
}

// The desktop area at the origin of `width` x `height`.
rec::SessionInputs area_at_origin(const brisko::testing::TempDir& dir, const std::string& file,
                                  int width, int height, int fps) {
  auto in = inputs(dir, file, rec::kTargetArea, width, height, fps);
  in.target.root_rect = {0, 0, width, height};
  return in;
}

rec::SessionInputs window_of(const brisko::testing::TempDir& dir, const std::string& file,
                             std::uint32_t window_id, int width, int height) {
  auto in = inputs(dir, file, rec::kTargetWindow, width, height, 30);
  in.target.window_id = window_id;
  return in;
}

// Pipelines whose encoder reads nothing until the stop (or the overflow's own stop), calls
// `at_stop`, then encodes what is queued.
rec::Pipelines encoder_waiting_for_stop(std::function<void(const rec::EncodingInputs&)> at_stop) {
  return {.encoding = [at_stop](rec::EncodingInputs e) -> brisko::Status {
            while (!e.stop_flag->load()) std::this_thread::sleep_for(10ms);
            if (at_stop) at_stop(e);
            auto r = brisko::capture_recording::run_encoding_pipeline(
                *e.video_frames, &e.mixed_audio, *e.stop_flag, *e.capture_failed, e.config);
            if (!r) return brisko::fail(r.error());
            return brisko::ok();
          },
          .engine_unsupported = [] { return false; }};
}

// The presentation times of a video's pictures, in order (seconds).
std::vector<double> picture_times(const std::string& video) {
  auto r = brisko::testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                 "-show_entries", "packet=pts_time", "-of", "csv=p=0", video});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> times;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  return times;
}

void expect_size(const nlohmann::json& probe, int width, int height) {
  EXPECT_EQ(probe["streams"][0]["width"], width);
  EXPECT_EQ(probe["streams"][0]["height"], height);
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
  // Starts the recording, lets it run until its capture has handed `frames` frames to the
  // encoder and for `at_least` (however long a busy machine takes for them), and stops it.
  static void record(const rec::SessionInputs& in, std::uint64_t frames,
                     std::chrono::milliseconds at_least = 0ms) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec::start_recording_session(in));
    ASSERT_TRUE(recorded_frames(frames))
        << "the capture handed over " << rec::frames_handed_over() << " frames of " << frames;
    std::this_thread::sleep_until(started + at_least);
    ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  }
  std::shared_ptr<brisko::testing::EventRecorder> sink_ =
      std::make_shared<brisko::testing::EventRecorder>();
  brisko::testing::TempDir dir_;
};

// A window of one colour that a thread of its own moves to place(0), place(1), … one `step`
// apart, until stop() or the end of the object.
class MovingWindow {
 public:
  MovingWindow(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb,
               std::chrono::milliseconds step, std::function<std::pair<int, int>(int)> place)
      : window_(x, y, w, h, rgb), mover_([this, step, place = std::move(place)] {
          for (int i = 0; !done_; ++i) {
            const auto [px, py] = place(i);
            window_.move(px, py);
            std::this_thread::sleep_for(step);
          }
        }) {}
  ~MovingWindow() { stop(); }
  MovingWindow(const MovingWindow&) = delete;
  MovingWindow& operator=(const MovingWindow&) = delete;
  void stop() {
    done_ = true;
    if (mover_.joinable()) mover_.join();
  }

 private:
  TestWindow window_;
  std::atomic<bool> done_{false};
  std::thread mover_;
};

}  // namespace

TEST_F(Recording, FiveSecondsOfTheScreenAreAnH264Mp4WithTheCursor) {
  BRISKO_REQUIRE_X11();
  TestWindow backdrop(0, 0, 1920, 1080, 0x204080);
  brisko::testing::run({"xdotool", "mousemove", "1200", "700"});
  MovingWindow mover(100, 100, 200, 200, 0xe0e020, 30ms,
                     [](int i) { return std::pair(100 + (i * 13) % 1200, 100 + (i * 7) % 600); });
  auto in = inputs(dir_, "screen.mp4", rec::kTargetScreen, 1920, 1080, 15);
  in.target.root_rect = {0, 0, 1920, 1080};
  in.target.monitor = brisko::platform::screen_capture::MonitorHandle{"", {0, 0, 1920, 1080}};
  // Five seconds of pictures at 15 a second, however long a busy machine takes to grab them.
  record(in, 75);
  mover.stop();
  const auto report = rec::last_capture_step_times();

  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  const auto& v = probe["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  expect_size(probe, 1920, 1080);
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  const double duration = duration_of(probe);
  const int frames = frame_count(probe);
  EXPECT_GE(duration, 4.7);
  // Every frame handed over is in the file (but the one a stop can catch on its way into the
  // queue, or the last picture held up to the stop), and every slot of the recording's 15 a
  // second has its frame or was reported missed (a busy machine misses some).
  EXPECT_LE(frames, static_cast<int>(report.frames) + 1);
  EXPECT_GE(frames + 1, static_cast<int>(report.frames));
  EXPECT_NEAR(frames + static_cast<double>(report.missed_slots), duration * 15, 3.0)
      << "duration " << duration << ", " << report.missed_slots << " slots missed";

  // The cursor is drawn where it was: the picture around its hot spot is not the backdrop.
  const auto f = frame_at(in.encoder.output_path, 2.5, (dir_ / "f.raw").string());
  ASSERT_EQ(f.size(), 1920u * 1080 * 4);
  EXPECT_GT(cursor_like_pixels(f, 1920, 1200, 700, 0x204080), 8);
  EXPECT_LT(channel_distance(f, 1920, 1700, 900, 0x204080), 40);
}

// A 3840x2160 screen at 30 frames a second: every frame slot from the first picture to the last
// has its picture, or the recorder reports it missed; a silent loss fails. Each picture is
// stamped at its grab time on the recording's clock, so the time stamps rise strictly. How often
// a machine keeps up is measured by bench/capture_vs_x11grab, not here.
TEST_F(Recording, AFourKScreenAtThirtyFramesASecondHasEveryFrameOnItsSlot) {
  BRISKO_REQUIRE_X11();
  brisko::testing::PrivateX x("3840x2160x24");
  ASSERT_TRUE(x.ok()) << "private 3840x2160 Xvfb did not start";
  DisplayOverride display(x.display());
  TestWindow backdrop(0, 0, 3840, 2160, 0x305070);
  MovingWindow mover(100, 100, 800, 600, 0xe0c020, 20ms,
                     [](int i) { return std::pair(100 + (i * 29) % 2800, 100 + (i * 17) % 1400); });
  constexpr int kFps = 30;
  auto in = inputs(dir_, "4k.mp4", rec::kTargetScreen, 3840, 2160, kFps);
  in.target.root_rect = {0, 0, 3840, 2160};
  in.target.monitor = brisko::platform::screen_capture::MonitorHandle{"", {0, 0, 3840, 2160}};
  // At least two pictures, and four seconds however few pictures the machine takes in them.
  record(in, 2, 4s);
  mover.stop();
  const auto report = rec::last_capture_step_times();

  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  expect_size(probe, 3840, 2160);
  EXPECT_EQ(sink_->count(kDegraded), 0u);
  auto times = picture_times(in.encoder.output_path);
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(frame_count(probe), static_cast<int>(times.size()));
  // However few pictures a busy machine took, the video lasts until the stop (4 s in).
  const auto& video = probe["streams"][0];
  EXPECT_GT(std::stod(video.value("start_time", std::string("0"))) +
                std::stod(video.value("duration", std::string("0"))),
            3.5);
  // Every frame the capture handed over is in the file, but the one a stop can catch on its way
  // into the queue as the encoder leaves; one more is the last picture shown again up to the
  // stop when the machine held the capture back before it.
  EXPECT_LE(times.size(), report.frames + 1);
  EXPECT_GE(times.size() + 1, report.frames) << "frames handed over are missing from the file";
  const double interval = 1.0 / kFps;
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
  if (times.size() > report.frames) times.pop_back();  // the held picture: no capture of its own
  // The slots from the first captured picture to the last: each is a frame in the file or a miss
  // the recorder counted (its count also holds the slots before the first picture and after the
  // last, so it may be larger).
  const long slots = std::lround((times.back() - times.front()) / interval) + 1;
  EXPECT_GE(static_cast<long>(report.frames + report.missed_slots) + 2, slots)
      << report.frames << " frames and " << report.missed_slots << " reported misses over " << slots
      << " slots: frames were lost without a word";
  if (report.missed_slots > 1) {
    std::cerr << "the machine fell behind: " << report.missed_slots << " frame slots missed, "
              << "reported by the recorder\n";
  }
}

// An X server held up for a second (a machine too busy to answer the grabs): the capture misses
// those frame slots, catches up only in part, and counts every slot that ended without a picture,
// so the frames in the file and the reported misses add up to the recording's slots. Nothing is
// lost without being told.
TEST_F(Recording, SlotsTheCaptureMissesAreReportedFrameForFrame) {
  BRISKO_REQUIRE_X11();
  brisko::testing::PrivateX x("640x480x24");
  ASSERT_TRUE(x.ok()) << "private Xvfb did not start";
  DisplayOverride display(x.display());
  TestWindow w(0, 0, 640, 480, 0x4080c0);
  constexpr int kFps = 30;
  const auto in = area_at_origin(dir_, "held.mp4", 640, 480, kFps);
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(recorded_frames(15)) << "no pictures before the hold-up";
  ::kill(x.pid(), SIGSTOP);
  std::this_thread::sleep_for(1s);  // the hold-up itself: the slots of a second pass unserved
  ::kill(x.pid(), SIGCONT);
  // Pictures again after it, and 30 in all.
  ASSERT_TRUE(recorded_frames(std::max<std::uint64_t>(30, rec::frames_handed_over() + 15)));
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  const auto report = rec::last_capture_step_times();

  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  auto times = picture_times(in.encoder.output_path);
  ASSERT_GE(times.size(), 30u);
  // About 30 slots passed while the server stood still; the capture takes its pictures a fifth
  // faster than the rate, so a second later it has made up about 6 of them.
  EXPECT_GT(report.missed_slots, 10u) << "the held-up second went unreported";
  // One more picture than handed over is the last one shown again up to the stop.
  EXPECT_LE(times.size(), report.frames + 1);
  EXPECT_GE(times.size() + 1, report.frames);
  if (times.size() > report.frames) times.pop_back();
  // The file's frames and the misses are the slots from the first captured picture to the last.
  const double slots = std::round((times.back() - times.front()) * kFps) + 1;
  EXPECT_NEAR(static_cast<double>(times.size() + report.missed_slots), slots, 3.0);
}

TEST_F(Recording, AFullQueueStopsOnceAndStillLeavesAPlayableFile) {
  BRISKO_REQUIRE_X11();
  TestWindow w(0, 0, 320, 240, 0x50a050);
  // An encoder that does not read until the queue has overflowed, then finishes normally.
  rec::set_pipelines(encoder_waiting_for_stop(nullptr));
  const auto in = area_at_origin(dir_, "degraded.mp4", 320, 240, 120);
  ASSERT_TRUE(rec::start_recording_session(in));
  sink_->wait_for(kDegraded, 1, 60s);
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  EXPECT_EQ(sink_->count(kDegraded), 1u);
  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_GE(frame_count(probe), 200);
}

TEST_F(Recording, AnAreaRecordingHasTheAreasSizeAndContent) {
  BRISKO_REQUIRE_X11();
  TestWindow red(100, 100, 400, 200, 0xd02020);
  TestWindow green(650, 300, 300, 200, 0x20c040);
  auto in = inputs(dir_, "area.mp4", rec::kTargetArea, 640, 360, 30);
  in.target.root_rect = {250, 120, 640, 360};
  in.target.capture_rect = {250, 120, 640, 360};
  ASSERT_NO_FATAL_FAILURE(record(in, 30));  // a second of pictures

  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  expect_size(probe, 640, 360);
  const auto f = frame_at(in.encoder.output_path, 0.5, (dir_ / "f.raw").string());
  ASSERT_EQ(f.size(), 640u * 360 * 4);
  EXPECT_LT(channel_distance(f, 640, 50, 50, 0xd02020), 40);    // desktop (300, 170)
  EXPECT_LT(channel_distance(f, 640, 500, 250, 0x20c040), 40);  // desktop (750, 370)
  EXPECT_LT(channel_distance(f, 640, 600, 20, 0x000000), 40);   // desktop (850, 140): bare root
}

TEST_F(Recording, AWindowRecordingFollowsTheWindowAsItMoves) {
  BRISKO_REQUIRE_X11();
  TestWindow w(100, 100, 320, 240, 0x20a040);
  const auto in = window_of(dir_, "window.mp4", w.id(), 320, 240);
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(recorded_frames(30)) << "a second of pictures before the move";
  // Moved, partly covered by another window, and repainted: the recording still shows it.
  w.move(900, 500);
  TestWindow cover(880, 480, 100, 100, 0xffffff);
  w.fill_rect(160, 0, 160, 240, 0xe0e020);
  ASSERT_TRUE(recorded_frames(rec::frames_handed_over() + 30)) << "a second of pictures after it";
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));

  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  expect_size(probe, 320, 240);
  const double duration = duration_of(probe);
  const auto before = frame_at(in.encoder.output_path, 0.5, (dir_ / "a.raw").string());
  const auto after = frame_at(in.encoder.output_path, duration - 0.3, (dir_ / "b.raw").string());
  ASSERT_EQ(before.size(), 320u * 240 * 4);
  ASSERT_EQ(after.size(), 320u * 240 * 4);
  EXPECT_LT(channel_distance(before, 320, 240, 120, 0x20a040), 40);
  EXPECT_LT(channel_distance(after, 320, 240, 120, 0xe0e020), 40) << "the repaint after the move";
  EXPECT_LT(channel_distance(after, 320, 20, 20, 0x20a040), 40)
      << "the window's own pixels, not the cover";
}

// A screen that does not start at the desktop origin, through both engines: the recording is that
// monitor, and the cursor is drawn where it is on that monitor.
TEST_F(Recording, TheRightMonitorOfTwoIsRecordedWithTheCursorInPlace) {
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok()) << "private Xvfb with two monitors did not start";
  x.use_as_display();
  TestWindow backdrop(1920, 0, 1920, 1080, 0x204080);
  TestWindow window(2120, 100, 400, 300, 0xd0a020);
  TestWindow left(0, 0, 1920, 1080, 0x20d020);  // the other monitor, which must not show
  ASSERT_EQ(brisko::testing::run({"xdotool", "mousemove", "2920", "600"}).exit_code, 0);
  for (bool duplication : {false, true}) {
    SCOPED_TRACE(duplication ? "Desktop Duplication" : "Graphics Capture");
    rec::set_pipelines({.engine_unsupported = [duplication] { return duplication; }});
    auto in = inputs(dir_, duplication ? "dd.mp4" : "gc.mp4", rec::kTargetScreen, 1920, 1080, 15);
    in.target.root_rect = {1920, 0, 1920, 1080};
    in.target.monitor =
        brisko::platform::screen_capture::MonitorHandle{"RIGHT", {1920, 0, 1920, 1080}};
    in.target.capture_rect = {0, 0, 1920, 1080};
    ASSERT_NO_FATAL_FAILURE(record(in, 20));  // more than a second of pictures

    const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
    ASSERT_TRUE(probe.is_object()) << "no playable file";
    expect_size(probe, 1920, 1080);
    const auto f = frame_at(in.encoder.output_path, 0.6, (dir_ / "f.raw").string());
    ASSERT_EQ(f.size(), 1920u * 1080 * 4);
    EXPECT_LT(channel_distance(f, 1920, 300, 200, 0xd0a020), 40);   // desktop (2220, 200)
    EXPECT_LT(channel_distance(f, 1920, 1700, 900, 0x204080), 40);  // the right monitor's backdrop
    EXPECT_GT(cursor_like_pixels(f, 1920, 1000, 600, 0x204080), 8)
        << "the cursor at (1000, 600) of the monitor";
  }
}

TEST_F(Recording, AStopWhileFramesAreQueuedEndsWithACompleteFile) {
  BRISKO_REQUIRE_X11();
  TestWindow w(0, 0, 640, 360, 0x6040a0);
  // An encoder that lets frames pile up until the stop, then encodes them all.
  auto queued_at_stop = std::make_shared<std::atomic<int>>(-1);
  rec::set_pipelines(encoder_waiting_for_stop([queued_at_stop](const rec::EncodingInputs& e) {
    queued_at_stop->store(static_cast<int>(e.video_frames->size()));
  }));
  const auto in = area_at_origin(dir_, "queued.mp4", 640, 360, 30);
  // Three seconds of pictures, all waiting in the queue.
  ASSERT_NO_FATAL_FAILURE(record(in, 90, 3s));
  EXPECT_EQ(sink_->count(kDegraded), 0u);
  EXPECT_GE(queued_at_stop->load(), 60) << "frames were waiting when the stop came";
  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_GE(frame_count(probe), queued_at_stop->load() - 2) << "every waiting frame is in the file";
  EXPECT_GE(duration_of(probe), 2.5);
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
  auto in = area_at_origin(dir_, "quick.mp4", 640, 480, 15);
  in.audio.capture_system_audio = true;
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(recorded_frames(30)) << "two seconds of pictures";
  ASSERT_TRUE(rec::quick_stop_recording());
  EXPECT_FALSE(rec::is_recording());
  // What the tray's quit does before the process ends.
  rec::wait_stopped_recording_finished();
  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  player.join();
  ASSERT_TRUE(probe.is_object()) << "the file is not finished";
  std::vector<std::string> codecs;
  for (const auto& s : probe["streams"]) codecs.push_back(s["codec_name"].get<std::string>());
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_GT(duration_of(probe), 1.0);
  // Nothing is left to wait for: a second wait returns at once.
  rec::wait_stopped_recording_finished();
}

TEST_F(Recording, AWindowClosedDuringItsRecordingEndsTheCaptureWithAPlayableFile) {
  BRISKO_REQUIRE_X11();
  auto w = std::make_unique<TestWindow>(200, 200, 320, 240, 0x40a0a0);
  const auto in = window_of(dir_, "closed.mp4", w->id(), 320, 240);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(recorded_frames(30)) << "a second of pictures before the window goes";
  w.reset();  // the window goes away; the capture ends by itself
  // The capture's end is the recording's: the toolbar is told that the window was closed (once,
  // and not as a failure of the capture), and its state says so.
  ASSERT_TRUE(sink_->wait_for(kDegraded, 1, 60s)) << "the capture did not end with the window";
  const double ended =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (int i = 0; i < 600 && rec::is_recording(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rec::is_recording());
  std::vector<std::string> reasons;
  for (const auto& p : sink_->payloads(kDegraded)) {
    reasons.push_back(p.value("reason", std::string()) + ": " + p.value("message", std::string()));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "window_closed: 录制的窗口已关闭，录制已结束，已录制的内容已保存"}));
  EXPECT_EQ(sink_->count(kFatal), 0u);
  // Time goes by before the toolbar's stop: the file must not grow on past the window's end.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["width"], 320);
  const double duration = duration_of(probe);
  EXPECT_GT(duration, 0.3) << "the second before the window went is in the file";
  EXPECT_LT(duration, ended + 0.5) << "the file ends with the window (the capture ended " << ended
                                   << " s after the start), not with the stop (1.5 s later)";
  const auto f = frame_at(in.encoder.output_path, 0.5, (dir_ / "f.raw").string());
  ASSERT_EQ(f.size(), 320u * 240 * 4);
  EXPECT_LT(channel_distance(f, 320, 160, 120, 0x40a0a0), 40);
}

using brisko::testing::FileSizeLimit;

// The file's room runs out while a moving screen is recorded: the recording stops by itself
// while enough is left to finish the file, tells the toolbar why, and the file plays up to that
// point. Without the watch every later write fails and the file is left without its index.
TEST_F(Recording, RunningOutOfRoomStopsTheRecordingWithAFinishedFileAndAnEvent) {
  BRISKO_REQUIRE_X11();
  TestWindow backdrop(0, 0, 640, 480, 0x204080);
  MovingWindow mover(10, 10, 200, 200, 0xe0e020, 10ms,
                     [](int i) { return std::pair((i * 37) % 440, (i * 23) % 280); });
  constexpr rlim_t kLimit = 500'000;
  auto in = area_at_origin(dir_, "full.mp4", 640, 480, 30);
  in.encoder.quality =
      brisko::capture_recording::VideoQuality::Minimal;  // the most bits a picture, so the
                                                         // room runs out within seconds
  {
    FileSizeLimit limit(kLimit);
    ASSERT_TRUE(rec::start_recording_session(in));
    for (int i = 0; i < 600 && rec::is_recording(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(rec::is_recording()) << "the recording did not stop by itself";
    EXPECT_TRUE(rec::stop_recording_session(std::nullopt)) << "the file was finished";
  }
  mover.stop();
  std::vector<std::string> reasons;
  for (const auto& p : sink_->payloads(kDegraded)) {
    reasons.push_back(p.value("reason", std::string()) + ": " + p.value("message", std::string()));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"disk_full: 磁盘空间不足，录制已自动停止"}));
  EXPECT_LE(std::filesystem::file_size(in.encoder.output_path), kLimit);
  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_GT(duration_of(probe), 1.0);
  EXPECT_GT(frame_count(probe), 20);
  // Every frame decodes: the index covers what was written. (Decoded by ffprobe, not through
  // ffmpeg's null output: that one warns about pictures closer than the nominal frame interval,
  // which a capture that a busy machine held back and that then catches up writes.)
  auto decoded = brisko::testing::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                       "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                                       "csv=p=0", in.encoder.output_path});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  EXPECT_EQ(decoded.out, std::to_string(frame_count(probe)) + "\n");
}

// A quick stop answers at once, before the file is finished. When the finish then fails (here
// the frames still queued at the stop run past the room left), the toolbar is told that the file
// it shows was not finished; no stop is left to answer it.
TEST_F(Recording, AQuickStopIntoAFullDiskFinishesWhatFitsAndTellsTheToolbar) {
  BRISKO_REQUIRE_X11();
  TestWindow backdrop(0, 0, 640, 480, 0x204080);
  MovingWindow mover(10, 10, 200, 200, 0xe0e020, 10ms,
                     [](int i) { return std::pair((i * 37) % 440, (i * 23) % 280); });
  // The encoder reads nothing until the stop; then the disk is all but full.
  auto limit = std::make_shared<std::optional<FileSizeLimit>>();
  rec::set_pipelines(
      encoder_waiting_for_stop([limit](const rec::EncodingInputs&) { limit->emplace(60'000); }));
  auto in = area_at_origin(dir_, "quick-full.mp4", 640, 480, 30);
  in.encoder.quality = brisko::capture_recording::VideoQuality::Minimal;
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(recorded_frames(60)) << "two seconds of pictures waiting in the queue";
  EXPECT_TRUE(rec::quick_stop_recording()) << "the quick stop answers before the finish";
  EXPECT_FALSE(rec::is_recording());
  rec::wait_stopped_recording_finished();
  limit->reset();
  mover.stop();
  std::vector<std::string> reasons;
  for (const auto& p : sink_->payloads(kDegraded)) {
    reasons.push_back(p.value("reason", std::string()) + ": " + p.value("message", std::string()));
  }
  // What was queued at the stop does not fit: the drain stops while the file can still be
  // finished, and the toolbar learns that the end of the recording is missing.
  ASSERT_EQ(reasons, (std::vector<std::string>{"disk_full: 磁盘空间不足，录制已自动停止"}));
  const auto probe = brisko::testing::ffprobe(in.encoder.output_path);
  EXPECT_TRUE(probe.is_object()) << "the file was finished";
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt)) << "already answered by the event";
  EXPECT_EQ(rec::quick_stop_recording().error(), "没有正在进行的录制");
}
