#include "src/capture_recording/recorder/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/events.h"
#include "src/capture_recording/encoder/test_media.h"
#include "src/capture_recording/recorder/capture.h"
#include "tests/support/event_recorder.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"
#include "tests/support/x_test_window.h"

namespace rec = brisko::capture_recording::recorder;
namespace sc = brisko::platform::screen_capture;
using brisko::testing::TestWindow;
using namespace std::chrono_literals;

namespace {

using RecordingSink = brisko::testing::EventRecorder;
using Event = RecordingSink::Event;

// What the fake encoder saw.
struct Seen {
  std::mutex mutex;
  int frames = 0;
  int width = 0, height = 0;
  std::vector<std::uint8_t> last;  // BGRA rows of the last frame, packed
  std::atomic<bool> saw_stop{false};
};

enum class Behaviour { Consume, NeverRead, HangAfterStop };

// Holds a hanging fake encoder until the test lets it go.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

// An encoding pipeline that takes the frames and keeps the last one.
std::function<brisko::Status(rec::EncodingInputs)> fake_encoder(
    std::shared_ptr<Seen> seen, Behaviour behaviour, std::shared_ptr<Latch> hang = nullptr) {
  return [seen, behaviour, hang](rec::EncodingInputs in) -> brisko::Status {
    if (behaviour == Behaviour::NeverRead) {
      while (!in.stop_flag->load()) std::this_thread::sleep_for(10ms);
      return brisko::ok();
    }
    for (;;) {
      brisko::capture_recording::VideoFrame m;
      const auto status = in.video_frames->recv_for(m, 20ms);
      if (status == brisko::RecvStatus::Received) {
        std::lock_guard lock(seen->mutex);
        ++seen->frames;
        seen->width = static_cast<int>(m.width);
        seen->height = static_cast<int>(m.height);
        seen->last = brisko::capture_recording::testing::to_packed_bgra(m);
      } else if (status == brisko::RecvStatus::Closed) {
        break;
      }
      if (in.stop_flag->load()) {
        seen->saw_stop = true;
        if (behaviour == Behaviour::HangAfterStop) hang->wait();
        break;
      }
    }
    return brisko::ok();
  };
}

std::uint32_t pixel(const Seen& s, int x, int y) {
  const std::uint8_t* p = s.last.data() + (static_cast<std::size_t>(y) * s.width + x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool near(std::uint32_t a, std::uint32_t b) {
  return brisko::capture_recording::testing::colour_near(a, b);
}

// Waits (a minute at most) until the frames the fake encoder has seen meet `done`.
bool seen_until(Seen& s, const std::function<bool(const Seen&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(s.mutex);
      if (done(s)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
bool has_frames(const Seen& s) {
  return s.frames > 0 && !s.last.empty();
}

rec::SessionInputs screen_inputs(const std::string& path) {
  rec::SessionInputs in;
  in.encoder.output_path = path;
  in.target.kind = rec::kTargetScreen;
  in.target.root_rect = {0, 0, 1920, 1080};
  in.target.monitor = sc::MonitorHandle{"", {0, 0, 1920, 1080}};
  in.target.video_width = 1920;
  in.target.video_height = 1080;
  in.encoder.fps = 30;
  return in;
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    brisko::events::set_sink(sink_);
    rec::set_stop_timeouts({});
  }
  void TearDown() override {
    rec::stop_recording_session(std::nullopt);
    brisko::events::set_sink(nullptr);
    rec::set_pipelines({});
  }
  void use(
      std::shared_ptr<Seen> seen, Behaviour b = Behaviour::Consume,
      std::function<bool()> gate = [] { return false; }, std::shared_ptr<Latch> hang = nullptr) {
    rec::Pipelines p;
    p.encoding = fake_encoder(std::move(seen), b, std::move(hang));
    p.engine_unsupported = std::move(gate);
    rec::set_pipelines(std::move(p));
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  brisko::testing::TempDir dir_;
};

}  // namespace

TEST_F(Recorder, NothingToStopBeforeAnyRecording) {
  EXPECT_FALSE(rec::is_recording());
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt));
  EXPECT_TRUE(rec::stop_recording_session("x"));
  EXPECT_EQ(rec::quick_stop_recording().error(), "没有正在进行的录制");
}

TEST_F(Recorder, ScreenRecordingDeliversPacedFramesWithTheCursorWhereItWas) {
  BRISKO_REQUIRE_X11();
  TestWindow w(300, 200, 400, 300, 0x3070b0);
  brisko::testing::run({"xdotool", "mousemove", "500", "350"});
  auto seen = std::make_shared<Seen>();
  use(seen);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
  EXPECT_TRUE(rec::is_recording());
  EXPECT_EQ(rec::start_recording_session(screen_inputs((dir_ / "b.mp4").string())).error(),
            "已经在录制中，请先停止当前录制");
  const auto running = std::chrono::steady_clock::now();
  // Two seconds of frames reach the encoder, however long a busy machine takes for them.
  ASSERT_TRUE(seen_until(*seen, [](const Seen& s) { return s.frames >= 60; }));
  const double ran =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - running).count();
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  EXPECT_FALSE(rec::is_recording());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::lock_guard lock(seen->mutex);
  // 30 frame slots a second while the capture surely ran (from the start's answer to the stop):
  // each is a frame the capture handed over or a miss it reports, and no more frames than slots
  // of the whole start-to-stop time pass. (The encoder here stops reading at the stop, so it
  // may not see the last frames handed over.)
  const auto report = rec::last_capture_step_times();
  EXPECT_GE(static_cast<double>(report.frames + report.missed_slots), 30 * ran - 2)
      << report.frames << " frames handed over, " << report.missed_slots
      << " slots reported missed";
  EXPECT_LE(static_cast<std::uint64_t>(seen->frames), report.frames);
  EXPECT_LE(seen->frames, static_cast<int>(30 * seconds) + 2);
  EXPECT_EQ(seen->width, 1920);
  EXPECT_EQ(seen->height, 1080);
  EXPECT_PRED2(near, pixel(*seen, 320, 220), 0x3070b0u);
  // The cursor: pixels near its hot spot differ from the window colour, far ones do not.
  int cursor_pixels = 0;
  for (int y = 345; y < 370; ++y) {
    for (int x = 495; x < 515; ++x) cursor_pixels += !near(pixel(*seen, x, y), 0x3070b0u);
  }
  EXPECT_GT(cursor_pixels, 10);
  EXPECT_PRED2(near, pixel(*seen, 650, 450), 0x3070b0u);
}

TEST_F(Recorder, IdsChooseWhichRecordingAStopEnds) {
  BRISKO_REQUIRE_X11();
  auto seen = std::make_shared<Seen>();
  use(seen);
  auto in = screen_inputs((dir_ / "a.mp4").string());
  in.recording_id = "rec-1";
  ASSERT_TRUE(rec::start_recording_session(in));
  EXPECT_TRUE(rec::stop_recording_session("other"));
  EXPECT_TRUE(rec::is_recording());
  EXPECT_TRUE(sink_->named("recording-stopped").empty());
  EXPECT_TRUE(rec::stop_recording_session("rec-1"));
  EXPECT_FALSE(rec::is_recording());
  auto stopped = sink_->named("recording-stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].payload, "rec-1");
  // A stop after the stop does nothing.
  EXPECT_TRUE(rec::stop_recording_session("rec-1"));
  EXPECT_EQ(sink_->named("recording-stopped").size(), 1u);
}

TEST_F(Recorder, AConsumerThatNeverReadsEndsInOneDegradedAutoStop) {
  BRISKO_REQUIRE_X11();
  auto seen = std::make_shared<Seen>();
  use(seen, Behaviour::NeverRead);
  auto in = screen_inputs((dir_ / "a.mp4").string());
  in.target.kind = rec::kTargetArea;
  in.target.root_rect = {0, 0, 320, 240};
  in.target.video_width = 320;
  in.target.video_height = 240;
  in.encoder.fps = 120;  // fills the 240 frames in about two seconds
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(sink_->wait_for("recording-auto-stopped-degraded", 1, 60s));
  std::this_thread::sleep_for(300ms);  // time for a second auto stop that must not come
  const std::vector<Event> degraded = sink_->named("recording-auto-stopped-degraded");
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0].label, "recording-toolbar");
  EXPECT_EQ(degraded[0].payload["reason"], "buffer_full");
  EXPECT_EQ(degraded[0].payload["message"], "视频缓冲区已满，自动停止录制");
  // The state is cleared only by a stop.
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt));
  EXPECT_FALSE(rec::is_recording());
}

TEST_F(Recorder, StopIsBoundedWhenTheEncoderHangsAndNeverFreezesIsRecording) {
  BRISKO_REQUIRE_X11();
  auto seen = std::make_shared<Seen>();
  auto hang = std::make_shared<Latch>();
  use(
      seen, Behaviour::HangAfterStop, [] { return false; }, hang);
  rec::set_stop_timeouts({.mixer = 1000ms, .encoding = 800ms, .capture = 1000ms});
  ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    EXPECT_TRUE(rec::stop_recording_session(std::nullopt));
    stop_returned = true;
  });
  // While the stop waits for the hanging encoder, the state answers, and answers "stopped".
  while (!seen->saw_stop) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(rec::is_recording());
  EXPECT_EQ(rec::quick_stop_recording().error(), "没有正在进行的录制");
  EXPECT_FALSE(stop_returned) << "the stop still waits for the encoder";
  // The stop comes back on its own, its wait for the encoder given up, while the encoder hangs.
  stopper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 750ms);
  EXPECT_FALSE(rec::is_recording());
  // A new recording may start while the old encoder still hangs.
  auto seen2 = std::make_shared<Seen>();
  use(seen2);
  EXPECT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "b.mp4").string())));
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt));
  hang->release();
}

TEST_F(Recorder, QuickStopReturnsWhileTheFileIsStillBeingFinished) {
  BRISKO_REQUIRE_X11();
  auto seen = std::make_shared<Seen>();
  auto hang = std::make_shared<Latch>();
  use(
      seen, Behaviour::HangAfterStop, [] { return false; }, hang);
  ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
  // The encoder cannot finish before the latch opens, so the quick stop cannot have waited.
  EXPECT_TRUE(rec::quick_stop_recording());
  EXPECT_FALSE(rec::is_recording());
  EXPECT_EQ(rec::quick_stop_recording().error(), "没有正在进行的录制");
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt)) << "a waiting stop after it does nothing";
  // A new recording may start while the old encoder is still finishing.
  auto seen2 = std::make_shared<Seen>();
  use(seen2);
  EXPECT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "b.mp4").string())));
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt));
  hang->release();
}

TEST_F(Recorder, CaptureThatCannotStartFailsTheStartAndTellsTheToolbar) {
  BRISKO_REQUIRE_X11();
  auto seen = std::make_shared<Seen>();
  use(seen);
  auto in = screen_inputs((dir_ / "a.mp4").string());
  in.target.kind = rec::kTargetWindow;
  in.target.window_id = 0x7ffff01;  // no such window
  in.target.video_width = 640;
  in.target.video_height = 480;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rec::start_recording_session(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "捕获线程启动失败：设备断开或权限不足。请检查设备连接和权限设置后重试。");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 480ms);
  EXPECT_FALSE(rec::is_recording());
  auto failed = sink_->named("recording-capture-init-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].label, "recording-toolbar");
}

TEST_F(Recorder, DesktopDuplicationPathRecordsTheMonitorAndCropsAnArea) {
  BRISKO_REQUIRE_X11();
  TestWindow w(100, 100, 200, 200, 0x905010);
  auto seen = std::make_shared<Seen>();
  use(seen, Behaviour::Consume, [] { return true; });  // a build the gate rejects
  auto in = screen_inputs((dir_ / "a.mp4").string());
  in.target.kind = rec::kTargetArea;
  in.target.root_rect = {150, 150, 320, 240};
  in.target.capture_rect = {150, 150, 320, 240};
  in.target.video_width = 320;
  in.target.video_height = 240;
  ASSERT_TRUE(rec::start_recording_session(in));
  EXPECT_TRUE(seen_until(*seen, [](const Seen& s) { return s.frames > 10; }));
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->width, 320);
  EXPECT_PRED2(near, pixel(*seen, 10, 10), 0x905010u);    // desktop (160, 160): the window
  EXPECT_PRED2(near, pixel(*seen, 300, 200), 0x000000u);  // desktop (450, 350): the bare root
}

TEST_F(Recorder, DesktopDuplicationTakesTheWindowsPlaceWhenTheCaptureStarts) {
  BRISKO_REQUIRE_X11();
  brisko::testing::OwnerProcess owner;
  brisko::testing::XTestWindow::Options o;
  o.title = "Brisko duplication window";
  o.pid = static_cast<std::uint32_t>(owner.pid());
  o.x = 400;
  o.y = 300;
  brisko::testing::XTestWindow window(o);  // white, managed by the window manager
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed());
  auto seen = std::make_shared<Seen>();
  use(seen, Behaviour::Consume, [] { return true; });
  auto in = screen_inputs((dir_ / "a.mp4").string());
  in.target.kind = rec::kTargetWindow;
  in.target.window_id = window.id();
  in.target.capture_rect = {0, 0, 640, 480};  // where the window was when the start looked
  in.target.video_width = 640;
  in.target.video_height = 480;
  ASSERT_TRUE(rec::start_recording_session(in));
  EXPECT_TRUE(seen_until(*seen, has_frames));
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  std::lock_guard lock(seen->mutex);
  ASSERT_GT(seen->frames, 0);
  EXPECT_EQ(seen->width, 640);
  EXPECT_PRED2(near, pixel(*seen, 320, 240), 0xffffffu);
  EXPECT_PRED2(near, pixel(*seen, 630, 470), 0xffffffu);
}

// The version settings decide the engine: the default passes the gate, an old build takes the
// Desktop Duplication path. The two paths crop in different places here (the engine's own
// rectangle against the crop of the whole monitor), so the picture tells which one ran.
TEST_F(Recorder, AnOldSystemVersionRecordsThroughDesktopDuplication) {
  BRISKO_REQUIRE_X11();
  TestWindow engine_side(0, 0, 320, 240, 0xc03030);
  TestWindow duplication_side(600, 400, 320, 240, 0x3030c0);
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  struct Case {
    const char* version;  // settings file content; null: none
    std::uint32_t colour;
  } cases[] = {{nullptr, 0xc03030}, {R"({"build": 19045, "revision": 3000})", 0x3030c0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "default version");
    std::filesystem::remove_all(dir_ / "config");
    if (c.version) {
      std::filesystem::create_directories(dir_ / "config" / "brisko-ravo");
      std::ofstream(dir_ / "config" / "brisko-ravo" / "os_version.json") << c.version;
    }
    auto seen = std::make_shared<Seen>();
    rec::Pipelines p;
    p.encoding = fake_encoder(seen, Behaviour::Consume);  // the gate itself decides
    rec::set_pipelines(std::move(p));
    auto in = screen_inputs((dir_ / "a.mp4").string());
    in.target.kind = rec::kTargetArea;
    in.target.root_rect = {0, 0, 320, 240};
    in.target.capture_rect = {600, 400, 320, 240};
    in.target.video_width = 320;
    in.target.video_height = 240;
    ASSERT_TRUE(rec::start_recording_session(in));
    EXPECT_TRUE(seen_until(*seen, has_frames));
    ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
    std::lock_guard lock(seen->mutex);
    ASSERT_GT(seen->frames, 0);
    EXPECT_PRED2(near, pixel(*seen, 160, 120), c.colour);
  }
  if (saved)
    setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Recorder, WindowRecordingShowsTheWindowWhileItMoves) {
  BRISKO_REQUIRE_X11();
  TestWindow w(100, 100, 320, 240, 0x20a040);
  auto seen = std::make_shared<Seen>();
  use(seen);
  auto in = screen_inputs((dir_ / "a.mp4").string());
  in.target.kind = rec::kTargetWindow;
  in.target.window_id = w.id();
  in.target.video_width = 320;
  in.target.video_height = 240;
  ASSERT_TRUE(rec::start_recording_session(in));
  ASSERT_TRUE(seen_until(*seen, has_frames));
  w.move(900, 500);
  w.fill_rect(0, 0, 40, 40, 0xffff00);
  EXPECT_TRUE(seen_until(*seen, [](const Seen& s) {
    return has_frames(s) && near(pixel(s, 10, 10), 0xffff00u);
  })) << "the repaint after the move never reached the recording";
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->width, 320);
  EXPECT_PRED2(near, pixel(*seen, 10, 10), 0xffff00u);
  EXPECT_PRED2(near, pixel(*seen, 200, 200), 0x20a040u);
}

TEST_F(Recorder, AudioOnlyRecordingWithoutAnySourceIsRefused) {
  auto in = screen_inputs((dir_ / "a.mp3").string());
  in.audio_only = true;
  auto r = rec::start_recording_session(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未启用任何音频源，无法开始录音");
  EXPECT_FALSE(rec::is_recording());
}

// Settings no recording can run with are refused before anything starts, and the text names
// the field as the page sends it.
TEST_F(Recorder, OutOfRangeSettingsAreRefusedNamingTheField) {
  BRISKO_REQUIRE_X11();
  auto seen = std::make_shared<Seen>();
  use(seen);
  struct Case {
    std::function<void(rec::SessionInputs&)> change;
    std::string field;
  } cases[] = {
      {[](auto& in) { in.encoder.fps = 4294967295u; }, "frame_rate = 4294967295"},
      {[](auto& in) { in.encoder.fps = 241; }, "frame_rate = 241"},
      {[](auto& in) { in.audio.sample_rate = 1; }, "sample_rate = 1"},
      {[](auto& in) { in.audio.sample_rate = 4294967295u; }, "sample_rate = 4294967295"},
      {[](auto& in) { in.audio.sample_rate = 192000; }, "sample_rate = 192000"},
      {[](auto& in) {
         in.audio_only = true;
         in.audio.capture_system_audio = true;
         in.audio.sample_rate = 96000;
       },
       "sample_rate = 96000（允许 8000–48000 Hz）"},
      {[](auto& in) { in.encoder.audio_bitrate_kbps = 0; }, "bitrate = 0"},
      {[](auto& in) { in.encoder.audio_bitrate_kbps = 100000; }, "bitrate = 100000"},
      {[](auto& in) { in.audio.system_gain_db = static_cast<float>(1e308); },
       "system_audio_volume_db = inf"},
      {[](auto& in) { in.audio.mic_gain_db = std::nanf(""); }, "microphone_volume_db = nan"},
      {[](auto& in) { in.audio.mic_gain_db = -61; }, "microphone_volume_db = -61"},
      {[](auto& in) { in.audio.system_gain_db = 30.5f; }, "system_audio_volume_db = 30.5"},
  };
  for (const auto& c : cases) {
    auto in = screen_inputs((dir_ / "a.mp4").string());
    c.change(in);
    auto r = rec::start_recording_session(in);
    ASSERT_FALSE(r) << c.field;
    EXPECT_TRUE(r.error().starts_with("录制设置超出范围: " + c.field)) << r.error();
    EXPECT_FALSE(rec::is_recording());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // The edges of the ranges are taken.
  auto in = screen_inputs((dir_ / "edge.mp4").string());
  in.encoder.fps = 240;
  in.audio.sample_rate = 8000;
  in.encoder.audio_bitrate_kbps = 320;
  in.audio.mic_gain_db = -60;
  in.audio.system_gain_db = 30;
  EXPECT_TRUE(rec::start_recording_session(in));
  EXPECT_TRUE(rec::stop_recording_session(std::nullopt));
}

// An output the recording could not write, or one that names no file, is the start's answer;
// nothing runs and nothing is left behind.
TEST_F(Recorder, OutputsThatCannotBeWrittenOrNameNoFileAreRefused) {
  auto seen = std::make_shared<Seen>();
  use(seen);
  std::ofstream(dir_ / "plain.txt") << "x";
  struct Case {
    std::string path, text;
  } cases[] = {
      {"/proc/brisko-rec/a.mp4", "创建输出目录失败: /proc/brisko-rec: "},
      {"/proc/a.mp4", "输出目录不可写入: /proc: "},
      {"/sys/a.mp4", "输出目录不可写入: /sys: "},
      {(dir_ / "plain.txt/a.mp4").string(), "创建输出目录失败: "},
      {(dir_ / "sub/").string(), "输出路径没有文件名: "},
      {"/", "输出路径没有文件名: /"},
      {(dir_ / ".").string(), "输出路径没有文件名: "},
      {"", "输出路径没有文件名: "},
  };
  for (const auto& c : cases) {
    auto r = rec::start_recording_session(screen_inputs(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.text)) << c.path << ": " << r.error();
    EXPECT_FALSE(rec::is_recording());
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
      << "only plain.txt";
  EXPECT_TRUE(sink_->named("recording-capture-init-failed").empty());
}

// An encoding pipeline that ends before any stop (lost capture, full disk, a failed write) ends
// the recording: the state says so at once, a stop answers the failure of a file that was not
// finished, and the next recording can start.
TEST_F(Recorder, APipelineThatEndsByItselfEndsTheRecording) {
  BRISKO_REQUIRE_X11();
  for (const bool failed : {false, true}) {
    rec::Pipelines p;
    p.encoding = [failed](rec::EncodingInputs) -> brisko::Status {
      std::this_thread::sleep_for(300ms);
      if (failed) return brisko::fail("写入文件尾失败: No space left on device");
      return brisko::ok();
    };
    p.engine_unsupported = [] { return false; };
    rec::set_pipelines(std::move(p));
    ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (rec::is_recording() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(rec::is_recording()) << failed;
    EXPECT_EQ(rec::quick_stop_recording().error(), "没有正在进行的录制");
    auto stop = rec::stop_recording_session(std::nullopt);
    if (failed) {
      ASSERT_FALSE(stop);
      EXPECT_EQ(stop.error(), "录制文件未能完成: 写入文件尾失败: No space left on device");
    } else {
      EXPECT_TRUE(stop);
    }
    EXPECT_TRUE(rec::stop_recording_session(std::nullopt)) << "answered once";
  }
}

namespace {

using brisko::testing::playback_streams;

// Whether a stream of that name shows up within the window.
bool stream_seen_within(const std::string& name, std::chrono::milliseconds window) {
  const auto end = std::chrono::steady_clock::now() + window;
  do {
    if (playback_streams().count(name)) return true;
    std::this_thread::sleep_for(30ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

TEST_F(Recorder, BothStopsPlayTheStopSound) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  for (bool quick : {false, true}) {
    auto seen = std::make_shared<Seen>();
    use(seen);
    ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
    EXPECT_FALSE(stream_seen_within("recording stopped", 300ms)) << "not before the stop";
    ASSERT_TRUE(quick ? rec::quick_stop_recording() : rec::stop_recording_session(std::nullopt));
    EXPECT_TRUE(stream_seen_within("recording stopped", 60s)) << (quick ? "quick" : "waiting");
    // The clip ends before the next round looks again.
    for (int i = 0; i < 100 && playback_streams().count("recording stopped"); ++i) {
      std::this_thread::sleep_for(30ms);
    }
  }
}

TEST(Duration, Texts) {
  EXPECT_EQ(rec::format_duration(30s), "30s");
  EXPECT_EQ(rec::format_duration(1250ms), "1.25s");
  EXPECT_EQ(rec::format_duration(std::chrono::microseconds(850500)), "850.5ms");
  EXPECT_EQ(rec::format_duration(12us), "12µs");
  EXPECT_EQ(rec::format_duration(300ns), "300ns");
}

TEST_F(Recorder, AfterAQuickStopTheWaitEndsWhenTheEncoderHasFinishedOrItsBoundRanOut) {
  BRISKO_REQUIRE_X11();
  struct Case {
    std::chrono::milliseconds encoder_tail;  // how long the encoder works on after the stop
    std::chrono::milliseconds bound;
    bool finished_after_wait;
  };
  for (const Case& c : {Case{800ms, 60'000ms, true}, Case{5'000ms, 200ms, false}}) {
    SCOPED_TRACE(c.bound.count());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    rec::Pipelines p;
    p.encoding = [finished, tail = c.encoder_tail](rec::EncodingInputs in) -> brisko::Status {
      while (!in.stop_flag->load()) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(tail);  // finishing the file
      finished->store(true);
      return brisko::ok();
    };
    p.engine_unsupported = [] { return false; };
    rec::set_pipelines(std::move(p));
    rec::set_stop_timeouts({.encoding = c.bound});
    ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
    ASSERT_TRUE(rec::quick_stop_recording());
    EXPECT_FALSE(finished->load()) << "the quick stop does not wait";
    rec::wait_stopped_recording_finished();
    EXPECT_EQ(finished->load(), c.finished_after_wait);
    // Once waited for, there is nothing left to wait for.
    rec::wait_stopped_recording_finished();
  }
}

TEST_F(Recorder, TheWaitAlsoWaitsForAWaitingStopUnderWay) {
  BRISKO_REQUIRE_X11();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  rec::Pipelines p;
  p.encoding = [finished](rec::EncodingInputs in) -> brisko::Status {
    while (!in.stop_flag->load()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(800ms);  // finishing the file
    finished->store(true);
    return brisko::ok();
  };
  p.engine_unsupported = [] { return false; };
  rec::set_pipelines(std::move(p));
  ASSERT_TRUE(rec::start_recording_session(screen_inputs((dir_ / "a.mp4").string())));
  std::thread stopper([] { EXPECT_TRUE(rec::stop_recording_session(std::nullopt)); });
  // The waiting stop has taken the recording once it no longer counts as running.
  while (rec::is_recording()) std::this_thread::sleep_for(5ms);
  rec::wait_stopped_recording_finished();
  EXPECT_TRUE(finished->load());
  stopper.join();
}
