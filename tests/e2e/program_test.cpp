// The program started as a user starts it: one instance, the first-launch restart, the
// set-up records in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <xcb/xcb.h>
#include <set>

#include <thread>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/private_bus_test.h"
#include "tests/support/descriptors.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A private session bus per test, so the single-instance name is ours alone.
class ProgramTest : public PrivateBusTest {
 protected:
  fs::path app_folder() const { return dir_ / "config" / "brisko-ravo"; }

  std::unique_ptr<Child> start(const std::string& log_name,
                               const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{(testing::build_dir() / "brisko_ravo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(std::move(argv), program_env(), dir_ / log_name);
  }

  std::string log(const std::string& name) const { return read_file(dir_ / name); }

  bool log_has(const std::string& name, const std::string& text, std::chrono::milliseconds t) {
    return wait_until(t, [&] { return log(name).find(text) != std::string::npos; });
  }

  // Visible top-level windows with exactly this title.
  static std::vector<std::string> visible_windows(const std::string& title) {
    return windows_named(title, true);
  }

  void seed_later_start() { mark_later_start(dir_ / "config"); }
};

constexpr auto kSetupDone = "🖥️ 操作系统";

TEST_F(ProgramTest, SecondStartOnlyBringsTheMainWindowForward) {
  seed_later_start();
  auto first = start("first.log");
  ASSERT_TRUE(log_has("first.log", kSetupDone, 60s)) << log("first.log");
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return !(ids = visible_windows("brisko")).empty(); }));
  ASSERT_EQ(ids.size(), 1u);
  const std::string main_window = ids[0];
  auto size = testing::run({"xdotool", "getwindowgeometry", main_window});
  EXPECT_NE(size.out.find("370x546"), std::string::npos) << size.out;

  testing::run({"xdotool", "windowminimize", "--sync", main_window});
  ASSERT_TRUE(wait_until(60s, [&] { return visible_windows("brisko").empty(); }));

  auto second = start("second.log");
  EXPECT_EQ(second->wait_for(60s), std::optional<int>(0)) << log("second.log") << "\n---- first:\n"
                                                          << log("first.log");
  EXPECT_EQ(log("second.log").find(kSetupDone), std::string::npos) << log("second.log");
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(wait_until(60s, [&] { return visible_windows("brisko") == ids; }));
  EXPECT_TRUE(wait_until(60s, [&] {
    return testing::run({"xdotool", "getactivewindow"}).out.find(main_window) != std::string::npos;
  }));
}

// Closing the main window leaves the program running in the tray; a second start makes the
// window again (the tray's "打开主窗口" takes the same road).
TEST_F(ProgramTest, SecondStartAfterTheMainWindowClosedBringsItBack) {
  seed_later_start();
  auto first = start("first.log");
  ASSERT_TRUE(log_has("first.log", kSetupDone, 60s)) << log("first.log");
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return !(ids = visible_windows("brisko")).empty(); }));
  // Closed the way a user closes it: through the window manager.
  testing::run({"xdotool", "windowactivate", "--sync", ids[0]});
  testing::run({"xdotool", "key", "alt+F4"});
  // The window is gone, not hidden.
  ASSERT_TRUE(wait_until(60s, [&] {
    return testing::run({"xdotool", "getwindowname", ids[0]}).exit_code != 0;
  }));

  auto second = start("second.log");
  EXPECT_EQ(second->wait_for(60s), std::optional<int>(0)) << log("second.log");
  EXPECT_TRUE(first->running()) << log("first.log");
  EXPECT_TRUE(wait_until(60s, [&] { return !visible_windows("brisko").empty(); }))
      << "the main window did not come back\n"
      << log("first.log");
}

// The pixels of the root window's rectangle (x, y, w, h) on `display`, 4 bytes each.
std::vector<uint8_t> screen_image(const std::string& display, int x, int y, int w, int h) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* r =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                        static_cast<int16_t>(x), static_cast<int16_t>(y),
                                        static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                          nullptr);
  std::vector<uint8_t> out;
  if (r != nullptr) {
    const uint8_t* d = xcb_get_image_data(r);
    out.assign(d, d + xcb_get_image_data_length(r));
  }
  free(r);
  xcb_disconnect(c);
  return out;
}

// The share of pixels two pictures of the same size have (nearly) alike.
double alike(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  std::size_t same = 0;
  for (std::size_t i = 0; i + 3 < a.size(); i += 4) {
    int d = 0;
    for (int k = 0; k < 3; ++k) d += std::abs(int(a[i + k]) - int(b[i + k]));
    same += d < 30;
  }
  return static_cast<double>(same) / static_cast<double>(a.size() / 4);
}

// At 150 % desktop text the main window's page is drawn at the compensation zoom; made again
// after a close, it is drawn the same way, not 1.5 times larger.
TEST_F(ProgramTest, TheMainWindowMadeAgainAfterACloseKeepsTheTextScaleCompensation) {
  testing::PrivateX x("1280x800x24");
  ASSERT_TRUE(x.ok());
  x.start_helper({"openbox"});
  ASSERT_EQ(
      testing::run({"xrdb", "-display", x.display(), "-load", "-"}, "Xft.dpi: 144\n").exit_code, 0);
  seed_later_start();
  auto env = program_env();
  env["DISPLAY"] = x.display();
  const auto program = (testing::build_dir() / "brisko_ravo").string();
  Child first({program}, env, dir_ / "first.log");
  ASSERT_TRUE(log_has("first.log", kSetupDone, 60s)) << log("first.log");
  const auto main_window = [&] {
    auto r = xdotool_search({"--onlyvisible", "--name", "^brisko$"}, x.display());
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.find('\n'));
  };
  const auto geometry = [&](const std::string& id) {
    auto r = x.run_on({"xdotool", "getwindowgeometry", "--shell", id});
    std::map<std::string, int> g;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return g;
  };
  const auto picture = [&](const std::string& id) {
    auto g = geometry(id);
    return screen_image(x.display(), g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
  };
  // The page once it has stopped changing for two seconds: a busy machine can hold a page that
  // is still loading its data for a moment.
  const auto settled_picture = [&](const std::string& id) {
    std::vector<uint8_t> last;
    std::vector<uint8_t> now;
    int still = 0;
    wait_until(60s, [&] {
      std::this_thread::sleep_for(500ms);
      now = picture(id);
      still = !now.empty() && alike(now, last) > 0.999 ? still + 1 : 0;
      last = now;
      return still >= 4;
    });
    return now;
  };
  std::string id;
  ASSERT_TRUE(wait_until(60s, [&] { return !(id = main_window()).empty(); }));
  const auto before = settled_picture(id);
  ASSERT_FALSE(before.empty());

  x.run_on({"xdotool", "windowactivate", "--sync", id});
  x.run_on({"xdotool", "key", "alt+F4"});
  ASSERT_TRUE(wait_until(60s, [&] { return main_window().empty(); })) << log("first.log");
  Child second({program}, env, dir_ / "second.log");
  EXPECT_EQ(second.wait_for(30s), std::optional<int>(0)) << log("second.log");
  std::string again;
  ASSERT_TRUE(wait_until(60s, [&] { return !(again = main_window()).empty(); }))
      << "the main window did not come back\n"
      << log("first.log");
  // Drawn at another zoom, the page made again never looks like the first.
  std::vector<uint8_t> after;
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           after = picture(again);
                           return alike(before, after) > 0.9;
                         }))
      << "the page made again is drawn at another zoom: " << alike(before, after);
}

TEST_F(ProgramTest, MainWindowKeepsItsSizeAndPlaceAcrossStarts) {
  seed_later_start();
  std::ofstream(app_folder() / ".window-state.json")
      << R"({"screen": {"x": 300, "y": 200, "width": 500, "height": 600, "maximized": false}})";
  auto first = start("first.log");
  ASSERT_TRUE(log_has("first.log", kSetupDone, 60s)) << log("first.log");
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return !(ids = visible_windows("brisko")).empty(); }));
  EXPECT_TRUE(wait_until(60s, [&] {
    return testing::run({"xdotool", "getwindowgeometry", ids[0]}).out.find("500x600") !=
           std::string::npos;
  })) << testing::run({"xdotool", "getwindowgeometry", ids[0]}).out;

  testing::run({"xdotool", "windowsize", "--sync", ids[0], "420", "560"});
  // The X server has the new size at once; the toolkit learns it from the configure event its
  // main loop handles next, which a loaded machine may delay.
  EXPECT_TRUE(wait_until(60s, [&] {
    return testing::run({"xdotool", "getwindowgeometry", ids[0]}).out.find("420x560") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(500ms);
  first->stop();  // a termination request ends the program cleanly, saving the state
  EXPECT_EQ(first->wait_for(60s), std::optional<int>(0)) << log("first.log");
  const auto saved =
      nlohmann::json::parse(read_file(app_folder() / ".window-state.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << read_file(app_folder() / ".window-state.json");
  EXPECT_EQ(saved["screen"]["width"], 420) << saved.dump();
  EXPECT_EQ(saved["screen"]["height"], 560) << saved.dump();
  EXPECT_EQ(saved["screen"]["maximized"], false);
  EXPECT_EQ(saved.size(), 1u) << "only the main window is kept: " << saved.dump();
}

TEST_F(ProgramTest, FirstLaunchRestartsOnceThenOpensTheHelpWindow) {
  auto program = start("first.log");
  ASSERT_TRUE(log_has("first.log", "首次静默重启后的启动，默认打开帮助窗口", 60s))
      << log("first.log");
  EXPECT_TRUE(wait_until(60s, [&] { return visible_windows("帮助").size() == 1; }));
  EXPECT_TRUE(visible_windows("brisko").empty());  // hidden while the help window is shown
  EXPECT_TRUE(program->running());

  const std::string text = log("first.log");
  const std::vector<std::string> in_order = {
      kSetupDone,
      "🧪 grabber 首次检测：将在后台执行测试，测试完成后触发首次重启",
      "🔄 grabber 测试完成，执行首次静默重启...", "首次静默重启后的启动，默认打开帮助窗口",
      kSetupDone};
  std::size_t at = 0;
  for (const auto& record : in_order) {
    const auto found = text.find(record, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << record << "\n" << text;
    at = found + record.size();
  }
  EXPECT_EQ(text.find("grabber 首次检测", at), std::string::npos) << "restarted twice:\n" << text;
  EXPECT_TRUE(read_file(app_folder() / ".first_launch_completed")
                  .starts_with("First launch completed at: "));
  EXPECT_FALSE(fs::exists(app_folder() / ".post_first_launch_show_help"));
  EXPECT_EQ(read_file(app_folder() / ".capture_engine_status"), "supported");
  program.reset();

  // The start after that shows the main window and no help window.
  auto third = start("third.log");
  ASSERT_TRUE(log_has("third.log", kSetupDone, 60s)) << log("third.log");
  EXPECT_TRUE(wait_until(60s, [&] { return visible_windows("brisko").size() == 1; }));
  EXPECT_TRUE(visible_windows("帮助").empty());
  EXPECT_EQ(log("third.log").find("首次"), std::string::npos) << log("third.log");
}

// The start's system line names the Linux system the program runs on, with the capture gate's
// version record beside it.
TEST_F(ProgramTest, StartLineNamesTheLinuxSystem) {
  seed_later_start();
  auto program = start("first.log");
  ASSERT_TRUE(log_has("first.log", kSetupDone, 30s)) << log("first.log");
  const std::string text = log("first.log");
  const auto at = text.find(kSetupDone);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  std::string pretty = "Linux";
  std::ifstream os_release("/etc/os-release");
  for (std::string l; std::getline(os_release, l);) {
    if (l.starts_with("PRETTY_NAME=\"")) pretty = l.substr(13, l.size() - 14);
  }
  EXPECT_TRUE(line.starts_with(std::string(kSetupDone) + ": " + pretty + ", Linux ")) << line;
  EXPECT_EQ(line.find("Windows"), std::string::npos) << line;
  EXPECT_NE(line.find("(版本号: 22631.4460，grabber 版本检查所用的版本记录)"), std::string::npos)
      << line;
}

// Started by hand with the driver's switch but not by the driver: no automation, so the
// program stays a single instance like any other start.
TEST_F(ProgramTest, AutomationSwitchAloneLeavesAutomationOff) {
  seed_later_start();
  auto first = start("first.log", {"--automation"});
  ASSERT_TRUE(log_has("first.log", kSetupDone, 60s)) << log("first.log");
  auto second = start("second.log", {"--automation"});
  EXPECT_EQ(second->wait_for(60s), std::optional<int>(0)) << log("second.log");
  EXPECT_EQ(log("second.log").find(kSetupDone), std::string::npos) << log("second.log");
  EXPECT_TRUE(first->running());
}

// The first launch's restart carries nothing of the image before it: the camera's frame service
// listens again in the restarted program, on a port that the program alone holds (its WebKit
// helpers hold no copy).
TEST_F(ProgramTest, TheFirstLaunchsRestartLeavesTheCameraPortToTheRestartedProgram) {
  const auto port = static_cast<std::uint16_t>(free_port());
  auto env = program_env();
  env["BRISKO_CAMERA_WS_PORT"] = std::to_string(port);
  Child program({(testing::build_dir() / "brisko_ravo").string()}, env, dir_ / "first.log");
  ASSERT_TRUE(log_has("first.log", "首次静默重启后的启动，默认打开帮助窗口", 40s))
      << log("first.log");
  const std::map<pid_t, int> program_alone{{program.pid(), 1}};
  std::map<pid_t, int> holders;
  EXPECT_TRUE(wait_until(60s, [&] {
    if (log("first.log").find("WebSocket 服务启动失败") != std::string::npos) return true;
    const auto listeners =
        testing::tcp_sockets(port, testing::TcpSide::Local, testing::TcpState::Listening);
    holders = listeners.size() == 1 ? testing::holders_of(listeners[0]) : std::map<pid_t, int>{};
    return holders == program_alone;
  }));
  EXPECT_EQ(log("first.log").find("WebSocket 服务启动失败"), std::string::npos) << log("first.log");
  EXPECT_EQ(holders, program_alone);
}

// The umask of a process as the kernel reports it (07777 when it cannot be read).
mode_t umask_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 07777;
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The program's umask stays as it was started while it records with sound, keeps a live-room
// task and writes settings, the sound server found the way a desktop session finds it (its
// socket in the runtime folder, no PULSE_SERVER) and no sound cookie yet. Its outputs get the
// user's mode; the task file, which holds the room's cookie, is owner-only.
// The parent's id in a /proc/<pid>/stat text ("pid (name) state parent ..."), whatever the
// process's state (a busy machine finds it running as often as sleeping); -1 when unreadable.
pid_t parent_of(const std::string& stat) {
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(name_end + 1));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return rest ? parent : -1;
}

TEST_F(ProgramTest, TheUmaskStaysAsStartedAndOnlySecretsAreOwnerOnly) {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || !std::string_view(server).starts_with("unix:")) {
    GTEST_SKIP() << "needs the test services' PulseAudio socket";
  }
  seed_later_start();
  fs::create_directories(dir_ / "pulse");
  fs::create_symlink(std::string(server).substr(5), dir_ / "pulse" / "native");
  auto env = program_env();
  env["PULSE_RUNTIME_PATH"] = (dir_ / "pulse").string();
  const mode_t mask = ::umask(022);  // what the program starts with
  const int port = free_port();
  Child driver({"env", "-u", "PULSE_SERVER", "WebKitWebDriver", "--port=" + std::to_string(port)},
               env, dir_ / "driver.log");
  ::umask(mask);
  WebDriver wd(port);
  ASSERT_TRUE(wait_until(60s, [&] { return wd.ready(); })) << read_file(dir_ / "driver.log");
  auto started = wd.start((testing::build_dir() / "brisko_ravo").string(), {"--automation"});
  ASSERT_FALSE(started) << *started << read_file(dir_ / "driver.log");
  struct Quit {
    WebDriver& wd;
    ~Quit() { wd.quit(); }
  } quit{wd};
  std::string error;
  ASSERT_TRUE(wd.go("brisko://localhost/screen-recorder", &error)) << error;
  pid_t program = -1;
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(p.path() / "exe", ec) == testing::build_dir() / "brisko_ravo" &&
        parent_of(read_file(p.path() / "stat")) == driver.pid()) {
      program = std::stoi(p.path().filename().string());
    }
  }
  ASSERT_GT(program, 0) << "the driver's program was not found";
  EXPECT_EQ(umask_of(program), 022u);

  std::set<mode_t> seen;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      seen.insert(umask_of(program));
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto out = dir_ / "out";
  fs::create_directories(out);
  const json inputs = {
      {"capture_target", {{"variant", "screen"}, {"id", 0}}},
      {"mode", "instant"},
      {"capture_system_audio", true},
      {"recording_settings",
       {{"video", {{"frame_rate", 15}, {"quality", "web"}, {"preset", "ultrafast"}}},
        {"audio", {{"sample_rate", 48000}, {"bitrate", 128}}}}}};
  const auto recording = out / "recording.mp4";
  auto start = invoke_in_page(wd, "start_recording",
                              {{"inputs", inputs}, {"outputPath", recording.string()}});
  ASSERT_FALSE(start.contains("err")) << start.dump();
  std::error_code ec;
  EXPECT_TRUE(wait_until(60s, [&] { return fs::file_size(recording, ec) > 100'000 && !ec; }));
  auto stop = invoke_in_page(wd, "stop_recording");
  EXPECT_FALSE(stop.contains("err")) << stop.dump();
  const json task = {{"id", "room-1"},
                     {"title", "show"},
                     {"roomUrl", "https://live.bilibili.com/4242"},
                     {"filename", "{title}_{date}_{time}"},
                     {"directory", out.string()},
                     {"interval", 60},
                     {"line", 0},
                     {"status", "not_started"},
                     {"cookie", "SESSDATA=secret"},
                     {"convertToMP4", false}};
  auto added = invoke_in_page(wd, "add_live_recording_task", {{"config", task}});
  EXPECT_FALSE(added.contains("err")) << added.dump();
  auto autostart = invoke_in_page(wd, "plugin:autostart|enable");
  EXPECT_FALSE(autostart.contains("err")) << autostart.dump();
  watcher.request_stop();
  watcher.join();

  EXPECT_EQ(seen, std::set<mode_t>{022}) << "umasks seen: " << ::testing::PrintToString(seen);
  EXPECT_EQ(mode_of(recording), 0644u);
  EXPECT_EQ(mode_of(dir_ / "config" / "autostart" / "brisko-ravo.desktop"), 0644u);
  std::vector<fs::path> tasks;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path(), ec)) {
    if (e.path().filename() == "live_recording_tasks.json") tasks.push_back(e.path());
  }
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(mode_of(tasks[0]), 0600u);
  // libpulse's own folder and cookie keep the owner-only modes it asks for.
  EXPECT_EQ(mode_of(dir_ / "config" / "pulse" / "cookie"), 0600u);
}

// A first start that finds a capture-engine status already recorded restarts at once, without
// a self-test.
TEST_F(ProgramTest, FirstLaunchWithARecordedStatusRestartsAtOnce) {
  fs::create_directories(app_folder());
  std::ofstream(app_folder() / ".capture_engine_status") << "supported";
  auto program = start("first.log");
  ASSERT_TRUE(log_has("first.log", "首次静默重启后的启动，默认打开帮助窗口", 60s))
      << log("first.log");
  EXPECT_TRUE(wait_until(60s, [&] { return visible_windows("帮助").size() == 1; }));
  const std::string text = log("first.log");
  const auto restart = text.find("🔄 首次启动，执行静默重启...");
  ASSERT_NE(restart, std::string::npos) << text;
  EXPECT_LT(restart, text.find("首次静默重启后的启动"));
  EXPECT_EQ(text.find("grabber 首次检测"), std::string::npos) << text;
  EXPECT_TRUE(read_file(app_folder() / ".first_launch_completed")
                  .starts_with("First launch completed at: "));
}

// A self-test that never finished ("testing" left behind): the start is marked done by the
// crash recovery, the help window is due next time, and there is no restart.
TEST_F(ProgramTest, CrashedSelfTestMarksTheFirstLaunchWithoutRestart) {
  fs::create_directories(app_folder());
  std::ofstream(app_folder() / ".capture_engine_status") << "testing";
  auto program = start("first.log");
  EXPECT_TRUE(wait_until(60s, [&] {
    return read_file(app_folder() / ".first_launch_completed")
        .starts_with("Marked done by grabber crash-recovery at: ");
  })) << log("first.log");
  EXPECT_TRUE(wait_until(
      5s, [&] { return read_file(app_folder() / ".post_first_launch_show_help") == "1"; }));
  EXPECT_EQ(read_file(app_folder() / ".capture_engine_status"), "not_supported");
  EXPECT_TRUE(log_has("first.log",
                      "⚠️ grabber 上次测试崩溃，grabber "
                      "不可用；崩溃已作为首次重启，标记完成",
                      5s))
      << log("first.log");
  EXPECT_TRUE(wait_until(60s, [&] { return visible_windows("brisko").size() == 1; }));
  EXPECT_TRUE(program->running());
  EXPECT_EQ(log("first.log").find("静默重启..."), std::string::npos) << log("first.log");
}

}  // namespace
}  // namespace brisko::e2e
