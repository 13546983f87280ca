// The window catalogue and the desktop commands, driven through the real program under the test
// X server with openbox: each window is checked where the window manager put it, with the
// styles the server holds for it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/window_system/window_system.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::window_system;

class WindowsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::have_x11()) return;
    dir_ = new testing::TempDir();
    const auto config = *dir_ / "config";
    std::filesystem::create_directories(config / "brisko-ravo");
    // A later start, not the first: the first-launch restart would end the driver's session.
    std::ofstream(config / "brisko-ravo" / ".first_launch_completed") << "First launch completed";
    std::ofstream(config / "brisko-ravo" / ".capture_engine_status") << "supported";
    const int port = free_port();
    driver_ = new Child(
        {"WebKitWebDriver", "--port=" + std::to_string(port)},
        {{"XDG_CONFIG_HOME", config.string()}, {"XDG_DATA_HOME", (*dir_ / "data").string()}},
        *dir_ / "driver.log");
    wd_ = new WebDriver(port);
    if (!wait_until(10s, [] { return wd_->ready(); })) {
      setup_error_ = "WebKitWebDriver did not answer: " + read_file(*dir_ / "driver.log");
      return;
    }
    if (auto e = wd_->start((testing::build_dir() / "brisko_ravo").string(), {"--automation"})) {
      setup_error_ = *e + "\n" + read_file(*dir_ / "driver.log");
    }
  }

  static void TearDownTestSuite() {
    if (wd_ != nullptr) wd_->quit();
    if (dir_ != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::fprintf(stderr, "---- driver and program output ----\n%s\n",
                   read_file(*dir_ / "driver.log").c_str());
    }
    delete wd_;
    delete driver_;
    delete dir_;
    wd_ = nullptr;
    driver_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    BRISKO_REQUIRE_X11();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    std::string error;
    ASSERT_TRUE(wd_->go("brisko://localhost/screen-recorder", &error)) << error;
    // The page settles (its start-up calls, a redirect of the route) before the test invokes.
    ASSERT_TRUE(wait_until(10s, [] {
      return wd_->execute("return document.readyState === 'complete' && !!window.__BRISKO__") ==
             true;
    }));
    std::this_thread::sleep_for(500ms);
    auto conn = ws::Connection::open();
    ASSERT_TRUE(conn) << conn.error();
    x_.emplace(std::move(*conn));
  }

  // {"ok": value} or {"err": text}.
  static json invoke(const std::string& command, const json& args = json::object()) {
    std::string error;
    json reply = wd_->execute_async(
        "const done = arguments[2];"
        "window.__BRISKO__.invoke(arguments[0], arguments[1]).then((v) => done({ok: v}),"
        " (e) => done({err: String(e && e.message !== undefined ? e.message : e)}));",
        json::array({command, args}), &error);
    EXPECT_TRUE(error.empty()) << command << ": " << error;
    return reply;
  }
  static json ok(const json& value = nullptr) { return json{{"ok", value}}; }

  // The single X window with this title, once it exists (and is viewable when asked).
  std::optional<uint32_t> window_titled(const std::string& title, bool viewable) {
    std::optional<uint32_t> found;
    wait_until(10s, [&] {
      auto ids = windows_named(title, viewable);
      if (ids.size() != 1) return false;
      found = static_cast<uint32_t>(std::stoul(ids[0]));
      return true;
    });
    return found;
  }

  // Client rectangle in root coordinates, once it stops changing.
  ws::Rect settled_frame(uint32_t id) {
    ws::Rect last{-1, -1, -1, -1};
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      auto info = x_->window(id);
      if (!info) continue;
      const ws::Rect f = info->frame;
      if (f.x == last.x && f.y == last.y && f.width == last.width && f.height == last.height &&
          info->viewable) {
        return f;
      }
      last = f;
    }
    return last;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline Child* driver_ = nullptr;
  static inline WebDriver* wd_ = nullptr;
  static inline std::string setup_error_;
  std::optional<ws::Connection> x_;
};

struct KindRow {
  json window;
  std::string label, title;
  int width, height;
  // nullopt: centred on the 1920 x 1080 screen.
  std::optional<std::pair<int, int>> place;
  ws::WindowStyles styles;
  bool on_top;
};

TEST_F(WindowsE2E, EachCatalogueKindOpensOnceAtItsSizeAndPlaceWithItsStyles) {
  const ws::WindowStyles none{};
  const ws::WindowStyles sticky{.all_workspaces = true};
  const ws::WindowStyles sheet{.all_workspaces = true, .exclude_from_capture = true};
  const ws::WindowStyles occluder{
      .click_through = true, .all_workspaces = true, .exclude_from_capture = true};
  const KindRow rows[] = {
      {"Setup", "setup", "Ravo Setup", 600, 600, std::nullopt, none, false},
      {"Main", "main", "Ravo", 300, 360, std::nullopt, sticky, true},
      {json{{"Settings", {{"page", "audio"}}}}, "settings", "Ravo Settings", 600, 450,
       std::nullopt, none, false},
      {"ModeSelect", "mode-select", "Ravo Mode Selection", 900, 500, std::nullopt, none, false},
      // Asked for (100, 520); the window manager keeps the 920 pixels tall window on the screen.
      {"Camera", "camera", "Ravo Camera", 460, 920, std::pair(100, 160), sticky, true},
      {json{{"InProgressRecording", {{"countdown", 3}}}}, "in-progress-recording",
       "Ravo In Progress Recording", 212, 40, std::pair(854, 920), sheet, true},
      {"RecordingsOverlay", "recordings-overlay", "Ravo Recordings Overlay", 1920, 1080,
       std::pair(0, 0), sheet, true},
      {json{{"WindowCaptureOccluder", {{"screen_id", 2}}}}, "window-capture-occluder-2",
       "Ravo Window Capture Occluder", 1920, 1080, std::pair(0, 0), occluder, true},
      // Asked for 1240 wide with a minimum of 1275: the minimum holds.
      {json{{"Editor", {{"project_path", "/tmp/x"}}}}, "editor-1", "Ravo Editor", 1275, 800,
       std::nullopt, none, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(invoke("show_window", {{"window", row.window}}), ok());
    // Built hidden: it exists but is not shown.
    EXPECT_EQ(invoke("plugin:window|exists", {{"label", row.label}}), ok(true));
    EXPECT_EQ(invoke("plugin:window|geometry", {{"label", row.label}})["ok"]["visible"], false);
    EXPECT_TRUE(windows_named(row.title, true).empty());
    ASSERT_EQ(invoke("plugin:window|show", {{"label", row.label}}), ok());
    auto id = window_titled(row.title, true);
    ASSERT_TRUE(id);
    const ws::Rect f = settled_frame(*id);
    EXPECT_EQ(f.width, row.width);
    EXPECT_EQ(f.height, row.height);
    const auto place = row.place.value_or(std::pair((1920 - row.width) / 2, (1080 - row.height) / 2));
    EXPECT_NEAR(f.x, place.first, row.place ? 0 : 1);
    EXPECT_NEAR(f.y, place.second, row.place ? 0 : 1);
    auto styles = x_->read_styles(*id);
    ASSERT_TRUE(styles);
    EXPECT_EQ(styles->top_most, row.on_top);
    EXPECT_EQ(styles->all_workspaces, row.styles.all_workspaces);
    EXPECT_EQ(styles->click_through, row.styles.click_through);
    EXPECT_EQ(styles->exclude_from_capture, row.styles.exclude_from_capture);

    // A second call only focuses the open window.
    ASSERT_EQ(invoke("show_window", {{"window", row.window}}), ok());
    EXPECT_EQ(windows_named(row.title, false).size(), 1u);
    ASSERT_EQ(invoke("plugin:window|close", {{"label", row.label}}), ok());
    EXPECT_TRUE(wait_until(5s, [&] { return windows_named(row.title, false).empty(); }));
  }
}

TEST_F(WindowsE2E, ShowWindowRefusesBadKindsAndHidesTheMainKindFirst) {
  EXPECT_EQ(invoke("show_window", {{"window", "Nope"}})["err"].get<std::string>().substr(0, 60),
            std::string("invalid args `window` for command `show_window`: unknown variant `Nope`, "
                        "expected one of")
                .substr(0, 60));
  EXPECT_EQ(invoke("show_window", {{"window", {{"CaptureArea", {{"screen_id", -1}}}}}}),
            (json{{"err",
                   "invalid args `window` for command `show_window`: invalid value: integer `-1`, "
                   "expected u32"}}));
  EXPECT_TRUE(windows_named("选择录制区域", false).empty()) << "no half-made window";

  ASSERT_EQ(invoke("show_window", {{"window", "Main"}}), ok());
  ASSERT_EQ(invoke("plugin:window|show", {{"label", "main"}}), ok());
  ASSERT_TRUE(window_titled("Ravo", true));
  ASSERT_EQ(invoke("show_window", {{"window", {{"Settings", json::object()}}}}), ok());
  EXPECT_TRUE(wait_until(5s, [&] { return windows_named("Ravo", true).empty(); }))
      << "Settings hides the window main";
  EXPECT_EQ(windows_named("Ravo", false).size(), 1u);
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "settings"}}), ok());
  ASSERT_EQ(invoke("show_window", {{"window", {{"Editor", {{"project_path", "p"}}}}}}), ok());
  EXPECT_TRUE(wait_until(5s, [&] { return windows_named("Ravo", false).empty(); }))
      << "Editor closes the window main";
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "editor-1"}}), ok());
}

}  // namespace
}  // namespace brisko::e2e
