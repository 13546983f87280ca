// The commands through the router, as a page calls them.
#include "src/capture_recording/params/commands.h"
#include "src/capture_recording/params/recording_params.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/ipc/router.h"
#include "foundation/runtime.h"
#include "libs/brisko-fs/commands.h"
#include "src/screens/commands.h"
#include "src/screens/manager.h"
#include "tests/support/services.h"
#include "tests/support/two_monitor_x.h"
#include "tests/support/x_test_window.h"

using namespace brisko::ipc;
using nlohmann::json;

namespace {
// Each test gets a fresh command table and state store, while the runtime is started once for the
// suite because the asynchronous commands need its workers.
class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { brisko::runtime::start(2); }

  // The ScreenManager must be in the store before a command with a State<ScreenManager> argument
  // runs. The file and screen commands are registered too, as the tests call them by name.
  void SetUp() override {
    brisko::screens::register_screen_commands(table);
    brisko::capture_recording::register_recording_params_commands(table);
    brisko::fs::register_fs_commands(table);
    states.manage(std::make_shared<brisko::screens::ScreenManager>());
  }

  Reply run(std::string_view name, const std::string& args = "{}") {
    return call(table, states, app, name, json::parse(args));
  }

  CommandTable table;
  StateStore states;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
};
}  // namespace

// The steps build on each other: the refresh fills the screen list, the ids read from it drive the
// selection, and the estimate at the end uses the selected screen.
TEST_F(Commands, ScreensOfATwoMonitorServer) {
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok());
  // Has to come before the first command, so that the refresh reads the two-monitor server.
  x.use_as_display();
  Reply r = run("refresh_screens");
  ASSERT_TRUE(r.ok) << r.text;
  json state = json::parse(r.text);
  ASSERT_EQ(state["screens"].size(), 2u);
  EXPECT_EQ(state["screens"][0]["name"], "1. LEFT (主显示器)");
  EXPECT_EQ(state["screens"][1]["name"], "2. RIGHT");
  EXPECT_EQ(state["screens"][1]["x"], 1920);
  EXPECT_EQ(state["screens"][1]["refreshRate"], 60);
  EXPECT_EQ(state["screens"][0]["dpi"], 1.0);
  const auto left_id = state["screens"][0]["id"].get<uint32_t>();
  const auto right_id = state["screens"][1]["id"].get<uint32_t>();
  // The selected id is held as text, whereas the ids in the screen list are numbers.
  EXPECT_EQ(state["selectedScreenId"], std::to_string(left_id));
  EXPECT_EQ(state["captureWindowOpen"], false);

  r = run("set_selected_screen_id", "{\"screenId\":" + std::to_string(right_id) + "}");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  r = run("get_selected_screen");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(json::parse(r.text)["name"], "2. RIGHT");

  // Ids are compared as text: a leading zero makes the id unknown even though its numeric value is
  // that of the left screen.
  r = run("select_screen", "{\"screenId\":\"0" + std::to_string(left_id) + "\"}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Screen not found: 0" + std::to_string(left_id));
  r = run("set_selected_screen_id", R"({"screenId":-1})");
  EXPECT_FALSE(r.ok);

  r = run("list_capture_screens");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(json::parse(r.text).size(), 2u);
  r = run("get_cached_screens");
  ASSERT_TRUE(r.ok);
  r = run("test_screen_capture");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(json::parse(r.text),
            "✅ 屏幕捕获测试成功\n📺 找到 2 个屏幕\n🎯 主屏幕ID: " + std::to_string(left_id));

  brisko::testing::TempDir t;
  r = run("calculate_recording_duration",
          R"({"outputPath":")" + t.path().string() +
              R"(","frameRate":60,"quality":"web","preset":"medium","audioBitrate":128})");
  ASSERT_TRUE(r.ok) << r.text;
  // At 60 frames per second the factor is 48, and 48 x 1920 x 1080 x 0.08 bits gives 7962624.
  EXPECT_EQ(json::parse(r.text)["video_bitrate_bps"], 7962624);
}

TEST_F(Commands, CapturableWindowsContainTheTestClient) {
  BRISKO_REQUIRE_X11();
  brisko::testing::XTestWindow::Options o;
  o.title = "brisko ipc window";
  brisko::testing::OwnerProcess owner;
  o.pid = owner.pid();
  brisko::testing::XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed());
  for (const char* name : {"get_windows", "list_capture_windows_engine"}) {
    Reply r = run(name);
    ASSERT_TRUE(r.ok) << r.text;
    json found;
    // The server may list other windows, so the test's own is picked by id; `found` stays null
    // when it is not there.
    for (const auto& w : json::parse(r.text)) {
      if (w["id"] == window.id()) found = w;
    }
    ASSERT_FALSE(found.is_null()) << name << ": " << r.text;
    EXPECT_EQ(found["name"], "brisko ipc window");
    EXPECT_GE(found["bounds"]["width"].get<uint32_t>(), 640u);
    EXPECT_EQ(found["refresh_rate"], 120);
    EXPECT_TRUE(found["icon"].is_string());
  }
}

TEST_F(Commands, RecordingParamsAndSwitchedOffCommands) {
  // The stored parameters live outside the fixture and outlast a single test, hence the clearing
  // both here and at the end.
  brisko::capture_recording::clear_recording_params_for_testing();
  Reply r = run("get_recording_params");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "录制参数未设置");
  // The record is sent as an array, its values taken by position rather than by key.
  r = run("set_recording_params_cmd",
          R"({"params":[["screen",1], true, false, null, null, null, true,
      [[30,"web","medium"],[48000,128]], "/tmp/x.mp4", "screen"]})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  r = run("get_recording_params");
  ASSERT_TRUE(r.ok) << r.text;
  // The array above holds no "png", so this value was filled in as a default.
  EXPECT_EQ(json::parse(r.text)["screenshotFormat"], "png");
  // In object form a missing required field is refused, and the message names it.
  r = run("set_recording_params_cmd", R"({"params":{"captureTarget":["screen",1]}})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("missing field `captureSystemAudio`"), std::string::npos) << r.text;

  // These arguments parse, so the call reaches the function and returns its "temporarily disabled"
  // text. The next two calls fail earlier, on three bounds instead of four and on a negative
  // unsigned handle, which is why their text must differ.
  r = run("start_area_recording",
          R"({"outputPath":"/tmp/a.mp4","screenId":1,"bounds":[10,20,300,200]})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "正在切换到捕获引擎库，暂时禁用");
  r = run("start_area_recording",
          R"({"outputPath":"/tmp/a.mp4","screenId":1,"bounds":[10,20,300]})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text, "正在切换到捕获引擎库，暂时禁用");
  r = run("start_window_recording", R"({"windowHandle":-4,"outputPath":"/tmp/a.mp4"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text, "正在切换到捕获引擎库，暂时禁用");
  brisko::capture_recording::clear_recording_params_for_testing();
}

TEST_F(Commands, FileCommands) {
  brisko::testing::TempDir t;
  const std::string dir = (t / "a" / "b").string();
  Reply r = run("create_dir", R"({"path":")" + dir + R"("})");
  EXPECT_EQ(r.text, "true");
  // The path is a directory, which delete_file does not remove; the reply is false, and the next
  // command still uses the path.
  r = run("delete_file", R"({"path":")" + dir + R"("})");
  EXPECT_EQ(r.text, "false");
  r = run("get_disk_space_info", R"({"path":")" + dir + R"("})");
  ASSERT_TRUE(r.ok) << r.text;
  // Checked on the raw text because nlohmann::json sorts object keys when parsing, which would
  // hide the order in which they were written.
  EXPECT_EQ(r.text.rfind("{\"total\":", 0), 0u) << r.text;
  EXPECT_TRUE(json::parse(r.text)["available_formatted"].is_string());
  r = run("copy_file",
          R"({"source":")" + (t / "missing").string() + R"(","target":")" + dir + R"(/x"})");
  EXPECT_EQ(r.text, "false");
}
