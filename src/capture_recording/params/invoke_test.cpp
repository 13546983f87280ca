// The commands through brisko-invoke, the program's own router without a window.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/screen_capture/monitors.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/two_monitor_x.h"
#include "tests/support/x_test_window.h"

using nlohmann::json;

namespace {
// Runs brisko-invoke once with the whole script as its input, so a state change made by one line
// is there for the lines after it. Each line is a command name, a space and the JSON arguments.
// The tests index the result by position: replies[i] belongs to line i of the script, counted from
// 0.
std::vector<json> invoke_lines(const std::string& lines) {
  auto out =
      brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string()}, lines);
  return brisko::testing::reply_lines(out.out);
}
}  // namespace

TEST(BriskoInvoke, ScreensOfATwoMonitorServer) {
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok());
  auto monitors = brisko::platform::screen_capture::list_monitors(x.display());
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 2u);
  // The second monitor is picked because the first is the one selected at the start, so the later
  // replies can show that the choice took effect.
  const uint32_t right = (*monitors)[1].id;
  x.use_as_display();
  brisko::testing::TempDir t;
  // The order matters: the refresh runs before any choice is made, and the estimate further down
  // uses the screen chosen here. The refused id is the valid one with a 9 put in front: if `right`
  // were 66, the script would ask for 966 and expect the error to repeat it.
  auto replies = invoke_lines(
      "refresh_screens {}\n"
      "set_selected_screen_id {\"screenId\":" +
      std::to_string(right) +
      "}\n"
      "get_selected_screen {}\n"
      "select_screen {\"screenId\":\"9" +
      std::to_string(right) +
      "\"}\n"
      "get_cached_screens {}\n"
      "get_screens {}\n"
      "list_capture_screens {}\n"
      "test_screen_capture {}\n"
      "calculate_recording_duration {\"outputPath\":\"" +
      (t / "out.mp4").string() +
      "\",\"frameRate\":60,\"quality\":\"web\",\"preset\":\"medium\",\"audioBitrate\":128}\n"
      "set_selected_screen_id {\"screenId\":\"" +
      std::to_string(right) + "\"}\n");
  // Stops the test on a lost or extra reply, since the indexes below would then point at the wrong
  // command or past the end.
  ASSERT_EQ(replies.size(), 10u);
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
  const json& state = replies[0]["ok"];
  ASSERT_EQ(state["screens"].size(), 2u);
  EXPECT_EQ(state["screens"][0]["name"], "1. LEFT (主显示器)");
  EXPECT_EQ(state["screens"][1]["name"], "2. RIGHT");
  // The state gives the selected id as text, while set_selected_screen_id takes a number.
  EXPECT_EQ(state["selectedScreenId"], std::to_string((*monitors)[0].id));
  EXPECT_EQ(replies[1], json({{"ok", nullptr}}));
  EXPECT_EQ(replies[2]["ok"]["name"], "2. RIGHT");
  EXPECT_EQ(replies[3], json({{"error", "Screen not found: 9" + std::to_string(right)}}));
  EXPECT_EQ(replies[4]["ok"].size(), 2u);
  EXPECT_EQ(replies[5], replies[4]);
  // A fresh enumeration keeps the user's choice.
  ASSERT_EQ(replies[6]["ok"].size(), 2u);
  EXPECT_EQ(replies[6]["ok"][1]["name"], "2. RIGHT");
  EXPECT_EQ(replies[7], json({{"ok", "✅ 屏幕捕获测试成功\n📺 找到 2 个屏幕\n🎯 主屏幕ID: " +
                                         std::to_string((*monitors)[0].id)}}));
  // The estimate takes the selected 1920x1080 screen at 60 frames per second.
  ASSERT_TRUE(replies[8].contains("ok")) << replies[8];
  // The figures fit 1920 * 1080 * 60 = 124416000 pixels per second at 0.064 bit each, which is
  // 7962624.
  EXPECT_EQ(replies[8]["ok"]["video_bitrate_bps"], 7962624);
  // Half the video rate plus the audio, in bytes: (7962624 / 2 + 128000) / 8 = 513664.
  EXPECT_EQ(replies[8]["ok"]["size_per_second_bytes"], 513664);
  EXPECT_EQ(replies[8]["ok"]["encoding_mode"], "VBR");
  EXPECT_GT(replies[8]["ok"]["duration_seconds"].get<uint64_t>(), 0u);
  // The number form only.
  ASSERT_TRUE(replies[9].contains("error"));
  // Looks just for the key's name, so the rest of the message may change freely.
  EXPECT_NE(replies[9]["error"].get<std::string>().find("screenId"), std::string::npos);
}

TEST(BriskoInvoke, WindowListParamsAndFiles) {
  BRISKO_REQUIRE_X11();
  // The window carries this helper's pid because window_entry() drops windows without a pid or a
  // process path. The owner name expected below is the file name of the helper's program.
  brisko::testing::OwnerProcess owner;
  brisko::testing::XTestWindow::Options o;
  o.title = "brisko invoke window";
  o.pid = owner.pid();
  brisko::testing::XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  // The listing covers windows the window manager has taken over, so asking earlier could miss
  // this one.
  ASSERT_TRUE(window.wait_managed());
  brisko::testing::TempDir t;
  const std::string dir = (t / "made").string();
  // The first get_recording_params must come before the set, and create_dir before the commands
  // that use the folder. The settings are sent in array form: [30,"web","medium"] fills
  // frame_rate, quality and preset, and [48000,128] fills sample_rate and bitrate.
  auto replies = invoke_lines(
      "get_windows {}\n"
      "get_recording_params {}\n"
      "set_recording_params_cmd {\"params\":{\"captureTarget\":{\"variant\":\"window\",\"id\":" +
      std::to_string(window.id()) +
      "},\"captureSystemAudio\":false,\"captureMicrophone\":true,\"recordingSettings\":"
      "{\"video\":[30,\"web\",\"medium\"],\"audio\":[48000,128]},\"outputPath\":\"/tmp/o.mp4\","
      "\"recordingMode\":\"window\"}}\n"
      "get_recording_params {}\n"
      "create_dir {\"path\":\"" +
      dir +
      "\"}\n"
      "get_disk_space_info {\"path\":\"" +
      dir +
      "\"}\n"
      "start_window_recording {\"windowHandle\":5,\"outputPath\":\"/tmp/o.mp4\"}\n"
      "list_capture_windows_engine {}\n"
      "start_area_recording {\"outputPath\":\"/tmp/o.mp4\",\"screenId\":1,"
      "\"bounds\":[10,20,300,200]}\n"
      "delete_file {\"path\":\"" +
      dir +
      "\"}\n"
      "copy_file {\"source\":\"" +
      (t / "missing").string() + "\",\"target\":\"" + dir +
      "/copy\"}\n"
      "create_dir {\"path\":\"" +
      dir + "/plain\"}\n");
  ASSERT_EQ(replies.size(), 12u);
  // The display may hold other windows too, so the entry is looked up by id and not by position.
  bool found = false;
  for (const auto& w : replies[0]["ok"]) {
    if (w["id"] == window.id()) {
      found = true;
      EXPECT_EQ(w["name"], "brisko invoke window");
      EXPECT_EQ(w["owner_name"], "sleep");
      EXPECT_TRUE(w["icon"].is_string());
    }
  }
  EXPECT_TRUE(found) << replies[0];
  // A new process starts with an empty store, which is an error here and not a null value.
  EXPECT_EQ(replies[1], json({{"error", "录制参数未设置"}}));
  EXPECT_EQ(replies[2], json({{"ok", nullptr}}));
  EXPECT_EQ(replies[3]["ok"]["captureTarget"]["id"], window.id());
  // The request left this key out, so the reply shows the default filled in while reading.
  EXPECT_EQ(replies[3]["ok"]["appIncludeTree"], true);
  EXPECT_EQ(replies[4], json({{"ok", true}}));
  EXPECT_TRUE(replies[5]["ok"]["total"].is_number_unsigned());
  EXPECT_EQ(replies[6], json({{"error", "正在切换到捕获引擎库，暂时禁用"}}));
  // Both window-list commands answer the same list (the icons included).
  ASSERT_TRUE(replies[7].contains("ok")) << replies[7];
  EXPECT_EQ(replies[7], replies[0]);
  EXPECT_EQ(replies[8], json({{"error", "正在切换到捕获引擎库，暂时禁用"}}));
  // A folder is not deleted by delete_file and stays.
  EXPECT_EQ(replies[9], json({{"ok", false}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // A missing source gives a plain false, not an error reply.
  EXPECT_EQ(replies[10], json({{"ok", false}}));
  EXPECT_EQ(replies[11], json({{"ok", true}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/plain"));
}
