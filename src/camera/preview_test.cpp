/*
 * Checks the camera windows' logic at three levels: screen choice and placement as plain
 * calculations, the feed states against generated cameras, and the commands through a child
 * process. No shell runs, so creating a window fails, and the tests use this to show that the feed
 * and the enabled flag outlive a failed window step. Feed threads and loss watchers work in the
 * background, so the tests keep a feed's channels to see it end after its state has let go of it,
 * and count recorded events to see what was announced.
 */
#include "src/camera/preview.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sstream>
#include <thread>

#include "foundation/events.h"
#include "platform/camera/generator.h"
#include "src/camera/manager.h"
#include "src/lib/typed_events/typed_events.h"
#include "tests/support/event_recorder.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace c = brisko::camera;
namespace cam = brisko::platform::camera;
namespace screen = brisko::screens;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

screen::ScreenInfo make_screen(uint32_t id, int32_t x, int32_t y, uint32_t w, uint32_t h,
                               bool primary, double dpi) {
  screen::ScreenInfo s;
  s.id = id;
  s.name = "screen " + std::to_string(id);
  s.x = x, s.y = y, s.width = w, s.height = h;
  s.is_primary = primary;
  s.dpi = dpi;
  return s;
}

}  // namespace

TEST(CameraScreenChoice, TheSelectedScreenElseTheFirstPrimary) {
  const auto one = make_screen(1, 0, 0, 1920, 1080, true, 1.0);
  const auto two = make_screen(2, 1920, 0, 1280, 1024, false, 1.0);
  struct Case {
    std::vector<screen::ScreenInfo> screens;
    std::optional<std::string> selected;
    std::optional<uint32_t> chosen;  // none: "没有找到可用的显示器"
  };
  // Selection "7" matches no screen and falls back to primary screen 1. "02" is compared as text,
  // so it misses screen 2, and as that screen is not primary the choice fails, just as it does
  // with no selection or no screens.
  for (const Case& k : {Case{{one, two}, "2", 2u}, Case{{one, two}, "7", 1u},
                        Case{{one, two}, std::nullopt, 1u}, Case{{two}, "02", std::nullopt},
                        Case{{two}, std::nullopt, std::nullopt}, Case{{}, "1", std::nullopt}}) {
    screen::ScreenState state;
    state.screens = k.screens;
    state.selected_screen_id = k.selected;
    // Logging takes extra branches inside the choice, so both settings must give the same answer.
    for (bool logged : {false, true}) {
      auto r = c::choose_camera_screen(state, logged);
      if (k.chosen) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->id, *k.chosen);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "没有找到可用的显示器");
      }
    }
  }
}

TEST(CameraPlacement, BottomRightCornerScaledByTheScreen) {
  struct Case {
    screen::ScreenInfo screen;
    uint32_t side;
    int32_t margin, x, y;
  };
  // At 1.33 the margin 26.6 is cut to 26, so x is 1920 - (399 + 26) = 1495 and y is 1080 - 425 =
  // 655. A scale of exactly 0.1 is not above the limit and counts as 1, as do 0 and NaN. The last
  // screen lies left of the origin: -1920 + 1920 - 320 = -320.
  for (const Case& k :
       {Case{make_screen(1, 0, 0, 1920, 1080, true, 1.0), 300, 20, 1600, 760},
        Case{make_screen(1, 0, 0, 2880, 1620, true, 1.5), 450, 30, 2400, 1140},
        Case{make_screen(1, 0, 0, 1920, 1080, true, 1.33), 399, 26, 1495, 655},
        Case{make_screen(1, 0, 0, 1920, 1080, true, 0.1), 300, 20, 1600, 760},
        Case{make_screen(1, 0, 0, 1920, 1080, true, 0.0), 300, 20, 1600, 760},
        Case{make_screen(1, 0, 0, 1920, 1080, true, std::nan("")), 300, 20, 1600, 760},
        Case{make_screen(1, -1920, 0, 1920, 1080, false, 1.0), 300, 20, -320, 760}}) {
    const auto p = c::camera_placement(k.screen);
    EXPECT_EQ(p.side, k.side) << k.screen.dpi;
    EXPECT_EQ(p.margin, k.margin) << k.screen.dpi;
    EXPECT_EQ(p.x, k.x) << k.screen.dpi;
    EXPECT_EQ(p.y, k.y) << k.screen.dpi;
  }
  EXPECT_EQ(c::legacy_port_script(19191, "0a1b"),
            "window.__CAMERA_WS_PORT__ = 19191; window.__CAMERA_WS_TOKEN__ = \"0a1b\";");
}

namespace {

// How often the enabled state was announced with `payload`.
std::size_t enabled_changes(const brisko::testing::EventRecorder& sink, const json& payload) {
  std::size_t n = 0;
  // Adds 1 for each payload equal to the expected JSON as a whole; one with an extra key would not
  // count.
  for (const auto& p : sink.payloads("camera-enabled-change")) n += p == payload;
  return n;
}

// The states with the test-pattern camera, a frame service on a free port, and no windows
// (no shell runs here: window steps answer with the shell's error).
class CameraStates : public ::testing::Test {
 protected:
  void SetUp() override {
    brisko::runtime::start(2);
    brisko::lib::mount_events(brisko::lib::build_event_collection());
    sink = std::make_shared<brisko::testing::EventRecorder>();
    // The former sink is kept so that TearDown can put it back for later tests.
    previous = brisko::events::set_sink(sink);
    cam::set_generator_cameras({{"Cam A", {{640, 360, cam::FrameFormat::Yuyv, 30}}},
                                {"Cam B", {{640, 360, cam::FrameFormat::Yuyv, 30}}}});
    // Port 0 lets the system pick a free one, so tests compare with service.port instead of a
    // fixed number.
    ASSERT_TRUE(c::start_camera_ws_service(service, 0));
    // Both states must be owned by a shared_ptr: the loss watcher gets its weak reference through
    // it and would not start otherwise.
    legacy = std::make_shared<c::CameraLegacyState>();
    legacy->service = &service;
    preview = std::make_shared<c::CameraPreviewManager>();
  }
  // The feeds stop while their cameras and the recorder are still in place. Stopping the legacy
  // camera announces the disabled state even with nothing open, and that event should not reach
  // the restored sink.
  void TearDown() override {
    (void)c::stop_legacy_camera(*legacy);
    (void)c::stop_camera_impl(*preview);
    cam::set_generator_cameras({});
    brisko::events::set_sink(previous);
  }
  std::shared_ptr<brisko::testing::EventRecorder> sink;
  std::shared_ptr<brisko::events::Sink> previous;
  // Declared before the states, so it is destroyed after them and the legacy state's pointer to it
  // stays valid.
  c::GlobalWebSocketManager service;
  std::shared_ptr<c::CameraLegacyState> legacy;
  std::shared_ptr<c::CameraPreviewManager> preview;
};

}  // namespace

TEST_F(CameraStates, TheLegacyFeedRunsFromOpenToCloseAndThePortStays) {
  auto port = c::get_camera_ws_port(*legacy);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "WebSocket 服务未初始化");

  // The state has no screen source, so the open fails at its very last step, when the feed is
  // already running and announced.
  auto opened = c::open_camera_legacy_window(*legacy, &service, "Cam A");
  ASSERT_FALSE(opened) << "no screen manager: the window step fails";
  EXPECT_NE(opened.error().find("获取屏幕状态失败"), std::string::npos) << opened.error();
  EXPECT_TRUE(c::camera_enabled_flag()) << "the feed and the enabled state stay";
  EXPECT_EQ(enabled_changes(*sink, {{"enabled", true}}), 1u);
  ASSERT_TRUE(legacy->feed);
  // Kept so that the first feed can still be examined after the second open has taken its handle
  // out of the state.
  const auto feed = legacy->feed->channels();
  EXPECT_EQ(c::get_camera_ws_port(*legacy).value_or(0), service.port);

  // A second open with another camera stops the first feed first.
  (void)c::open_camera_legacy_window(*legacy, &service, "Cam B");
  // The second open goes through the legacy stop, which announces one false before the new feed
  // adds the second true.
  EXPECT_EQ(enabled_changes(*sink, {{"enabled", false}}), 1u);
  EXPECT_EQ(enabled_changes(*sink, {{"enabled", true}}), 2u);
  {
    std::lock_guard lock(feed->mutex);
    EXPECT_TRUE(feed->ended) << "the first camera is released before the answer";
  }
  ASSERT_TRUE(legacy->feed);
  EXPECT_EQ(legacy->feed->camera().name, "Cam B");

  ASSERT_TRUE(c::close_camera_legacy_window(*legacy));
  EXPECT_FALSE(legacy->feed);
  EXPECT_FALSE(c::camera_enabled_flag());
  EXPECT_EQ(c::get_camera_ws_port(*legacy).value_or(0), service.port) << "closing keeps the port";
  ASSERT_TRUE(c::close_camera_legacy_window(*legacy)) << "closing with nothing open";
  // One from the second open and one from each of the two closes; the last was announced although
  // nothing was running.
  EXPECT_EQ(enabled_changes(*sink, {{"enabled", false}}), 3u);
}

TEST_F(CameraStates, OpeningWithoutTheServiceStartsNothing) {
  // A default service has port 0, which the open rejects before it starts a camera, so no event is
  // sent and no port is stored.
  c::GlobalWebSocketManager down;
  auto r = c::open_camera_legacy_window(*legacy, &down, "Cam A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "WebSocket 服务未初始化");
  EXPECT_FALSE(legacy->feed);
  EXPECT_EQ(enabled_changes(*sink, {{"enabled", true}}), 0u);
  EXPECT_FALSE(c::get_camera_ws_port(*legacy));
}

TEST_F(CameraStates, AnUnpluggedLegacyCameraIsStoppedAndAnnounced) {
  (void)c::open_camera_legacy_window(*legacy, &service, "Cam A");
  ASSERT_TRUE(legacy->feed);
  cam::set_generator_unplugged("Cam A", true);
  // The watcher stops the feed on another thread, so the test polls for the announcement, with a
  // generous limit for slow machines.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         enabled_changes(*sink, {{"enabled", false}}) == 0) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(enabled_changes(*sink, {{"enabled", false}}), 1u);
  // The stop empties the feed before it announces, so the event seen above means the feed is
  // already gone. The lock is needed because another thread wrote the field.
  std::lock_guard lock(legacy->mutex);
  EXPECT_FALSE(legacy->feed);
}

TEST_F(CameraStates, ThePreviewFeedIsReplacedAndStopped) {
  auto r = c::set_camera_input(*preview, "Nobody");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Camera 'Nobody' not found");
  ASSERT_TRUE(c::set_camera_input(*preview, "Cam A"));
  const auto first = preview->feed->channels();
  // The start fails before the swap, so the state must still hold the very same channels.
  ASSERT_FALSE(c::set_camera_input(*preview, "Nobody"));
  EXPECT_EQ(preview->feed->channels(), first) << "a failed start keeps the running feed";
  ASSERT_TRUE(c::set_camera_input(*preview, "Cam B"));
  {
    // The replacing call waits for the old feed, so no further waiting is needed here before
    // looking at `ended`.
    std::lock_guard lock(first->mutex);
    EXPECT_TRUE(first->ended);
  }
  ASSERT_TRUE(c::set_camera_input(*preview, std::nullopt)) << "no window: nothing to hide";
  ASSERT_TRUE(preview->feed);
  ASSERT_TRUE(c::stop_camera(*preview));
  EXPECT_FALSE(preview->feed);
  ASSERT_TRUE(c::stop_camera(*preview)) << "nothing running";
  // The preview path does not touch the enabled flag; only the legacy camera announces it.
  EXPECT_EQ(
      enabled_changes(*sink, {{"enabled", true}}) + enabled_changes(*sink, {{"enabled", false}}),
      0u);
}

// A stop whose feed thread has already ended (its camera went away) still counts as stopped.
TEST_F(CameraStates, AStopAfterTheFeedEndedOnItsOwnSucceeds) {
  ASSERT_TRUE(c::set_camera_input(*preview, "Cam A"));
  const auto channels = preview->feed->channels();
  {
    // Hold the manager so the loss watcher cannot stop it first.
    std::lock_guard lock(preview->mutex);
    cam::set_generator_unplugged("Cam A", true);
    // Waiting here with the manager locked cannot deadlock: the watcher lets go of the channels'
    // mutex before it asks for the manager's.
    std::unique_lock ended(channels->mutex);
    ASSERT_TRUE(channels->ended_cv.wait_for(ended, 60s, [&] { return channels->ended; }));
  }
  // With the manager free again, this stop and the watcher compete for the feed. Whichever comes
  // second finds none and succeeds, so the result does not depend on the order.
  auto r = c::stop_camera(*preview);
  EXPECT_TRUE(r) << r.error();
  EXPECT_FALSE(preview->feed);
}

// The tray's quit and the main window's close only try the manager: busy, they skip the stop.
TEST_F(CameraStates, TheQuitPathSkipsTheStopWhileTheManagerIsBusy) {
  ASSERT_TRUE(c::set_camera_input(*preview, "Cam A"));
  const auto channels = preview->feed->channels();
  {
    std::unique_lock held(preview->mutex);
    bool tried = true;
    // The attempt needs its own thread, since calling try_lock on a std::mutex that the calling
    // thread already holds is undefined behaviour.
    std::thread quit([&] { tried = c::try_stop_camera(*preview); });
    // Joined while the mutex is still held, so the attempt is certain to find the manager busy.
    quit.join();
    EXPECT_FALSE(tried);
  }
  EXPECT_TRUE(preview->feed) << "skipped";
  EXPECT_TRUE(c::try_stop_camera(*preview));
  EXPECT_FALSE(preview->feed);
  // The quit path returns without waiting, so the feed may still be running at this point and its
  // end has to be awaited.
  std::unique_lock ended(channels->mutex);
  EXPECT_TRUE(channels->ended_cv.wait_for(ended, 60s, [&] { return channels->ended; }))
      << "asked to stop; the quit does not wait, the feed ends on its own";
}

TEST(CameraCommands, ThroughTheRouter) {
  const auto invoke = (brisko::testing::build_dir() / "brisko-invoke").string();
  auto listed = brisko::testing::run({invoke, "--list"});
  for (const char* name :
       {"list_cameras", "get_camera_ws_port", "get_camera_status", "set_camera_display_style",
        "get_camera_display_style", "set_camera_input", "show_camera_window", "stop_camera",
        "open_camera_legacy_window", "close_camera_legacy_window"}) {
    EXPECT_NE(listed.out.find(std::string(name) + "\n"), std::string::npos) << name;
  }
  // The question mark after a type marks an argument that may be null, as the camera label is.
  auto described = brisko::testing::run({invoke, "--describe"});
  EXPECT_NE(described.out.find("open_camera_legacy_window async state:state cameraName:text\n"),
            std::string::npos)
      << described.out;
  EXPECT_NE(described.out.find("set_camera_input async state:state label:text?\n"),
            std::string::npos);

  // Each input line gets one reply line, so replies[n] answers the command at index n. The
  // variables are set through env and so reach only the child process.
  auto r =
      brisko::testing::run({"env", "BRISKO_TEST_CAMERA=1", "BRISKO_CAMERA_WS_PORT=0", invoke},
                           "list_cameras {}\n"
                           "open_camera_legacy_window {}\n"
                           "open_camera_legacy_window {\"cameraName\":\"Nobody\"}\n"
                           "get_camera_ws_port {}\n"
                           "open_camera_legacy_window {\"cameraName\":\"Test Pattern Camera\"}\n"
                           "get_camera_status {}\n"
                           "close_camera_legacy_window {}\n"
                           "get_camera_status {}\n"
                           "set_camera_input {\"label\":7}\n"
                           "set_camera_input {\"label\":null}\n"
                           "stop_camera {}\n");
  const auto replies = brisko::testing::reply_lines(r.out);
  ASSERT_EQ(replies.size(), 11u) << r.out << r.err;
  EXPECT_EQ(replies[0], json::parse(R"({"ok":["Test Pattern Camera"]})"));
  EXPECT_NE(replies[1]["error"].get<std::string>().find("cameraName"), std::string::npos);
  EXPECT_EQ(replies[2], json::parse(R"({"error":"Camera 'Nobody' not found"})"));
  // The open for "Nobody" failed before it stored a port, so the port still reads as unset.
  EXPECT_EQ(replies[3], json::parse(R"({"error":"WebSocket 服务未初始化"})"));
  EXPECT_TRUE(replies[4].contains("error")) << "no window without the shell: " << replies[4];
  // The open itself failed for lack of a shell, yet the status reports the camera as enabled
  // because its feed keeps running.
  EXPECT_EQ(replies[5], json::parse(R"({"ok":{"enabled":true,"style":"rectangle"}})"));
  EXPECT_EQ(replies[6], json::parse(R"({"ok":null})"));
  EXPECT_EQ(replies[7], json::parse(R"({"ok":{"enabled":false,"style":"rectangle"}})"));
  // The number 7 is refused as a label and the error names the argument; null in the next command
  // is a valid value.
  EXPECT_NE(replies[8]["error"].get<std::string>().find("label"), std::string::npos);
  EXPECT_EQ(replies[9], json::parse(R"({"ok":null})"));
  EXPECT_EQ(replies[10], json::parse(R"({"ok":null})"));
  EXPECT_NE(r.err.find("event camera-enabled-change {\"enabled\":true}"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("event camera-enabled-change {\"enabled\":false}"), std::string::npos);
}

TEST(CameraCommands, ATakenPortLeavesTheCommandsWithoutTheService) {
  boost::asio::io_context io;
  // The system picks the port and the acceptor holds it until the test ends, so the child's
  // service cannot bind to it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto invoke = (brisko::testing::build_dir() / "brisko-invoke").string();
  auto r = brisko::testing::run(
      {"env", "BRISKO_TEST_CAMERA=1",
       "BRISKO_CAMERA_WS_PORT=" + std::to_string(taken.local_endpoint().port()), invoke},
      "open_camera_legacy_window {\"cameraName\":\"Test Pattern Camera\"}\n"
      "get_camera_ws_port {}\n");
  // The whole output is compared: both commands still answer, each with the error for a service
  // that is not there.
  EXPECT_EQ(r.out,
            "{\"error\":\"WebSocket 服务未初始化\"}\n{\"error\":\"WebSocket 服务未初始化\"}\n");
  EXPECT_NE(r.err.find("WebSocket 服务启动失败"), std::string::npos) << r.err;
  // The open gives up before it starts a camera, so no enabled state may be announced.
  EXPECT_EQ(r.err.find("camera-enabled-change"), std::string::npos);
}
