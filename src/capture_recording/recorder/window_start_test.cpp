// Window recordings through the start command: the window is brought forward first (a minimised
// one restored), a window that stays hidden is named in the error, and the fallback-capture
// switch records what the screen shows where the window is. Each test has an X server of its
// own, so raising and restoring windows touches no other test's desktop.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "foundation/events.h"
#include "platform/window_system/window_system.h"
#include "src/capture_recording/params/recording_params.h"
#include "src/capture_recording/recorder/capture.h"
#include "src/capture_recording/recorder/commands.h"
#include "src/capture_recording/recorder/session.h"
#include "tests/support/display_override.h"
#include "tests/support/event_recorder.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"
#include "tests/support/wait.h"
#include "tests/support/x_test_window.h"

namespace rec = brisko::capture_recording::recorder;
namespace cr = brisko::capture_recording;
namespace ws = brisko::platform::window_system;
using namespace std::chrono_literals;

namespace {

using brisko::testing::DisplayOverride;
using brisko::testing::wait_until;

// Waits until the running recording has handed over `n` frames (at 15 frames a second, 20 of
// them take the pictures past the second that the checks below look at).
bool recorded_frames(std::uint64_t n) {
  return wait_until(60s, [n] { return rec::frames_handed_over() >= n; });
}

// The distance of the pixel at (x, y) of a video's picture at `seconds` from `rgb`.
int distance_at(const std::string& video, double seconds, int width, int x, int y,
                std::uint32_t rgb, const std::string& raw) {
  auto r =
      brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds), "-i",
                            video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", raw});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> f(std::istreambuf_iterator<char>(in), {});
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  if (i + 3 >= f.size()) return 999;
  return std::abs(f[i + 2] - int(rgb >> 16)) + std::abs(f[i + 1] - int((rgb >> 8) & 0xff)) +
         std::abs(f[i] - int(rgb & 0xff));
}

cr::StartRecordingInputs window_inputs(std::uint32_t id) {
  cr::StartRecordingInputs in;
  in.capture_target = brisko::screens::WindowCapture{id};
  cr::RecordingSettings settings;
  settings.video.preset = "ultrafast";
  settings.video.frame_rate = 15;
  in.recording_settings = settings;
  return in;
}

// The parameters the page stores before a start, with the fallback-capture switch as given.
void store_switch(bool fallback_capture) {
  cr::RecordingParams p;
  p.recording_mode = "window";
  p.yellow_border = fallback_capture;
  cr::store_recording_params(p);
}

class WindowStart : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    ASSERT_TRUE(x_.ok());
    display_.emplace(x_.display());
    brisko::events::set_sink(sink_);
    rec::set_pipelines({.engine_unsupported = [] { return false; }});
  }
  void TearDown() override {
    rec::stop_recording_session(std::nullopt);
    rec::set_pipelines({});
    cr::clear_recording_params_for_testing();
    brisko::events::set_sink(nullptr);
    display_.reset();
  }
  // The window's state as the window manager keeps it.
  std::optional<ws::WindowInfo> info(std::uint32_t id) {
    auto conn = ws::Connection::open();
    if (!conn) return std::nullopt;
    return conn->window(id);
  }

  brisko::testing::PrivateX x_{"1280x720x24"};
  std::optional<DisplayOverride> display_;
  std::shared_ptr<brisko::testing::EventRecorder> sink_ =
      std::make_shared<brisko::testing::EventRecorder>();
  brisko::testing::TempDir dir_;
  brisko::testing::OwnerProcess owner_;
  brisko::screens::ScreenManager screens_;
};

constexpr std::uint32_t kGreen = 0x20a040;

// A green 320 x 240 window of the process `pid` at (100, 100).
brisko::testing::XTestWindow::Options green_window(const char* title, std::uint32_t pid) {
  return {.title = title,
          .pid = pid,
          .x = 100,
          .y = 100,
          .width = 320,
          .height = 240,
          .background = kGreen};
}

TEST_F(WindowStart, AMinimisedWindowIsRestoredAndRecorded) {
  x_.start_helper({"openbox"});
  brisko::testing::XTestWindow w(green_window("最小化的窗口", owner_.pid()));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.wait_managed(60s));
  w.minimize();
  ASSERT_TRUE(wait_until(60s, [&] {
    auto i = info(w.id());
    return i && i->minimized && !i->viewable;
  })) << "the window manager did not minimise the window";
  store_switch(false);
  const std::string out = (dir_ / "restored.mp4").string();
  auto started = rec::start_recording(screens_, window_inputs(w.id()), out, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  auto now = info(w.id());
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->viewable && !now->minimized) << "the window was brought back first";
  ASSERT_TRUE(recorded_frames(20)) << "nothing was recorded";
  ASSERT_TRUE(rec::stop_recording_session(std::nullopt));

  const auto probe = brisko::testing::ffprobe(out);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["width"], 320);
  EXPECT_EQ(probe["streams"][0]["height"], 240);
  // Away from the pointer, which sits at the screen's centre, over the centred window.
  EXPECT_LT(distance_at(out, 0.8, 320, 40, 40, kGreen, (dir_ / "f.raw").string()), 40);
}

// A start whose settings name no preset or quality, or texts nobody knows (the names are exact:
// "Slow", "Web"), hands the encoder "medium" and "web", the settings' own default.
TEST_F(WindowStart, ALeftOutOrUnknownPresetAndQualityEncodeAtMediumAndWeb) {
  x_.start_helper({"openbox"});
  brisko::testing::XTestWindow w(green_window("默认设置", owner_.pid()));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.wait_managed(60s));
  using Seen = std::optional<std::pair<cr::EncoderPreset, cr::VideoQuality>>;
  auto seen = std::make_shared<Seen>();
  rec::set_pipelines({.encoding = [seen](rec::EncodingInputs e) -> brisko::Status {
                        *seen = std::pair{e.config.preset, e.config.quality};
                        while (!e.stop_flag->load()) std::this_thread::sleep_for(10ms);
                        return brisko::ok();
                      },
                      .engine_unsupported = [] { return false; }});
  cr::StartRecordingInputs left_out = window_inputs(w.id());
  left_out.recording_settings.reset();
  cr::StartRecordingInputs unknown = window_inputs(w.id());
  unknown.recording_settings->video.preset = "Slow";
  unknown.recording_settings->video.quality = "Web";
  for (const auto* inputs : {&left_out, &unknown}) {
    seen->reset();
    store_switch(false);
    auto started =
        rec::start_recording(screens_, *inputs, (dir_ / "default.mp4").string(), std::nullopt);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
    ASSERT_TRUE(seen->has_value()) << "the encoder was not started";
    EXPECT_EQ((*seen)->first, cr::EncoderPreset::Medium);
    EXPECT_EQ((*seen)->second, cr::VideoQuality::Web);
  }
}

// A window manager that lists a minimised window but does not restore it when asked (here the
// test plays the window manager's part and ignores the request): the start fails at once with
// the window's name, and nothing records.
TEST_F(WindowStart, AWindowThatStaysMinimisedIsNamedInTheError) {
  xcb_connection_t* c = xcb_connect(x_.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto atom = [c](const char* name) {
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  const xcb_window_t check = root;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_SUPPORTING_WM_CHECK"),
                      XCB_ATOM_WINDOW, 32, 1, &check);
  xcb_flush(c);
  brisko::testing::XTestWindow w({.title = "还原不了的窗口",
                                  .pid = owner_.pid(),
                                  .width = 320,
                                  .height = 240,
                                  .background = kGreen});
  ASSERT_TRUE(w.ok());
  const xcb_window_t id = w.id();
  const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
  xcb_unmap_window(c, id);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                      &hidden);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      1, &id);
  xcb_flush(c);
  ASSERT_TRUE(wait_until(60s, [&] {
    auto i = info(id);
    return i && i->minimized && !i->viewable;
  }));
  store_switch(false);

  auto started =
      rec::start_recording(screens_, window_inputs(id), (dir_ / "x.mp4").string(), std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("还原不了的窗口"), std::string::npos) << started.error();
  EXPECT_EQ(started.error().find("设备断开或权限不足"), std::string::npos)
      << "the cause is the window, not a device: " << started.error();
  EXPECT_FALSE(rec::is_recording());
  xcb_disconnect(c);
}

// The fallback-capture switch: off, a window recording shows the window's own pixels under a
// window that covers part of it; on, it records the monitor's picture where the window is, the
// cover included.
TEST_F(WindowStart, TheFallbackSwitchRecordsTheScreenWhereTheWindowIs) {
  x_.start_helper({"openbox"});
  brisko::testing::XTestWindow w(green_window("被遮住的窗口", owner_.pid()));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.wait_managed(60s));
  std::optional<ws::Rect> client;
  ASSERT_TRUE(wait_until(60s, [&] {
    auto i = info(w.id());
    if (!i || !i->viewable) return false;
    client = i->client;
    return true;
  }));
  constexpr std::uint32_t kRed = 0xd02020;
  // Over the window's right half, above it in the stack (an unmanaged window).
  brisko::testing::TestWindow cover(static_cast<std::int16_t>(client->x + 160),
                                    static_cast<std::int16_t>(client->y), 160, 240, kRed);

  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback capture" : "window capture");
    store_switch(fallback);
    const std::string out = (dir_ / (fallback ? "fallback.mp4" : "window.mp4")).string();
    auto started = rec::start_recording(screens_, window_inputs(w.id()), out, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(recorded_frames(20)) << "nothing was recorded";
    ASSERT_TRUE(rec::stop_recording_session(std::nullopt));
    const auto probe = brisko::testing::ffprobe(out);
    ASSERT_TRUE(probe.is_object()) << "no playable file";
    EXPECT_EQ(probe["streams"][0]["width"], 320);
    const std::string raw = (dir_ / "f.raw").string();
    EXPECT_LT(distance_at(out, 0.8, 320, 60, 120, kGreen, raw), 40) << "the uncovered half";
    const int covered_green = distance_at(out, 0.8, 320, 260, 120, kGreen, raw);
    const int covered_red = distance_at(out, 0.8, 320, 260, 120, kRed, raw);
    if (fallback) {
      EXPECT_LT(covered_red, 40) << "the screen's picture holds the cover";
    } else {
      EXPECT_LT(covered_green, 40) << "the window's own pixels";
    }
  }
}

}  // namespace
