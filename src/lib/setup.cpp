#include "src/lib/setup.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/shell/atomic_write.h"
#include "platform/shell/shell.h"
#include "platform/shell/window_state.h"
#include "src/lib/app_config.h"
#include "src/lib/help_window.h"
#include "src/utils/app_folders.h"
#include "src/utils/events.h"
#include "src/utils/log.h"

namespace brisko::lib {
namespace {

constexpr std::string_view kTarget = "recorder_lib";
namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the write that follows
}

// Start-up tasks run beside the event loop; each one is started at most once per process.
void start_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// The operating system's name and the kernel release.
struct OsVersion {
  std::string version_name;
  std::string full_version;
};

Result<OsVersion> os_version() {
  OsVersion v;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("PRETTY_NAME=")) {
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
          value = value.substr(1, value.size() - 2);
        }
        v.version_name = value;
      }
    }
    if (!v.version_name.empty()) break;
  }
  utsname u{};
  if (uname(&u) == 0) v.full_version = u.release;
  if (v.version_name.empty()) return fail("os-release holds no PRETTY_NAME");
  return v;
}

// Until the capture layer has its own test, the capture engine works when the X display can
// be reached.
bool capture_probe() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

void notify_capture_fallback() {
  start_task([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    events::emit("capture_engine_failed", nullptr);
  });
}

void open_help_after_first_launch() {
  // The help window is built on the main thread; the task only waits for its answer.
  start_task([] {
    if (auto r = open_help_window(); !r) {
      log::error(kTarget, "首次启动后打开帮助窗口失败: {}，回退显示主窗口", r.error());
      (void)shell::show_window(kMainWindowLabel);
      (void)shell::focus_window(kMainWindowLabel);
    }
  });
}

void run_first_capture_test() {
  start_task([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!run_capture_engine_self_test(&capture_probe)) {
      log::warn(kTarget, "⚠️ grabber 测试失败，通知前端开启降级选项");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      events::emit("capture_engine_failed", nullptr);
    }
    auto folder = app_data_folder();
    if (!folder) return;
    std::error_code ec;
    if (fs::exists(*folder / kFirstLaunchMarker, ec)) return;
    first_launch_restart("🔄 grabber 测试完成，执行首次静默重启...");
  });
}

}  // namespace

std::optional<fs::path> app_data_folder() {
  auto folder = app_folders::config_folder();
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

bool take_show_help_marker() {
  auto folder = app_data_folder();
  if (!folder) return false;
  std::error_code ec;
  const fs::path marker = *folder / kShowHelpMarker;
  if (!fs::exists(marker, ec)) return false;
  fs::remove(marker, ec);  // true even when the deletion failed
  return true;
}

void write_show_help_marker() {
  auto folder = app_data_folder();
  if (!folder) return;
  create_folder(*folder);
  (void)shell::write_whole_file(*folder / kShowHelpMarker, "1");
}

bool is_first_launch() {
  auto folder = app_data_folder();
  if (!folder) return false;
  std::error_code ec;
  return !fs::exists(*folder / kFirstLaunchMarker, ec);
}

std::string local_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  auto sub = duration_cast<nanoseconds>(t - secs).count();
  if (sub < 0) sub += 1'000'000'000;  // times before 1970
  const std::time_t tt = system_clock::to_time_t(secs > t ? secs - seconds(1) : secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (sub != 0) {
    char frac[32];
    if (sub % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(sub / 1'000'000));
    } else if (sub % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(sub / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(sub));
    }
    out += frac;
  }
  const long offset_min = tm.tm_gmtoff / 60;
  char off[48];
  std::snprintf(off, sizeof off, " %c%02ld:%02ld", offset_min < 0 ? '-' : '+',
                std::labs(offset_min) / 60, std::labs(offset_min) % 60);
  return out + off;
}

CaptureEngineStatus read_capture_engine_status() {
  auto folder = app_data_folder();
  if (!folder) return CaptureEngineStatus::Unknown;
  const fs::path file = *folder / kCaptureEngineStatusFile;
  auto text = read_text(file);
  if (!text) return CaptureEngineStatus::Unknown;
  const std::string status = trim(*text);
  if (status == "supported") return CaptureEngineStatus::Supported;
  if (status == "not_supported") return CaptureEngineStatus::NotSupported;
  if (status == "testing") {
    log::warn(kTarget, "⚠️ grabber 上次测试未完成，已记录为不支持");
    (void)shell::write_whole_file(file, "not_supported");
    return CaptureEngineStatus::Crashed;
  }
  return CaptureEngineStatus::Unknown;
}

bool run_capture_engine_self_test(const std::function<bool()>& probe) {
  auto folder = app_data_folder();
  if (!folder) return false;
  create_folder(*folder);
  const fs::path file = *folder / kCaptureEngineStatusFile;
  (void)shell::write_whole_file(file, "testing");
  bool works = false;
  std::thread test([&] { works = probe(); });
  test.join();
  (void)shell::write_whole_file(file, works ? "supported" : "not_supported");
  return works;
}

bool first_launch_restart(std::string_view record) {
  auto folder = app_data_folder();
  if (!folder) return false;
  create_folder(*folder);
  const std::string text =
      "First launch completed at: " + local_time_text(std::chrono::system_clock::now());
  if (!shell::write_whole_file(*folder / kFirstLaunchMarker, text)) return false;
  write_show_help_marker();
  log::info(kTarget, "{}", record);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shell::restart();
  return true;
}

Status setup_app(const EventCollection& events) {
  // 1. Leftover update packages: removed by the workspace services, which join here.
  // 2. Typed events.
  mount_events(events);

  // 3-4. The main window, hidden while the help window is due.
  const bool show_help = take_show_help_marker();
  if (shell::window_exists(kMainWindowLabel)) {
    (void)shell::restore_window_state(kMainWindowLabel);
    if (show_help) {
      (void)shell::hide_window(kMainWindowLabel);
    } else {
      (void)shell::show_window(kMainWindowLabel);
    }
  }
  // 5.
  if (show_help) {
    log::info(kTarget, "首次静默重启后的启动，默认打开帮助窗口");
    open_help_after_first_launch();
  }
  // 6.
  if (auto v = os_version()) {
    log::info(kTarget, "🖥️ 操作系统: {} (版本号: {})", v->version_name, v->full_version);
  } else {
    log::warn(kTarget, "⚠️ 获取 Windows 版本信息失败: {}", v.error());
  }
  // 7. Capture engine and first launch.
  const CaptureEngineStatus status = read_capture_engine_status();
  const bool first = is_first_launch();
  switch (status) {
    case CaptureEngineStatus::Supported:
      log::debug(kTarget, "✅ grabber 可用性：已确认支持");
      if (first && first_launch_restart("🔄 首次启动，执行静默重启...")) return {};
      break;
    case CaptureEngineStatus::NotSupported:
      log::warn(kTarget, "⚠️ grabber 可用性：已确认不支持，通知前端开启降级选项");
      if (first && first_launch_restart("🔄 首次启动，执行静默重启...")) return {};
      notify_capture_fallback();
      break;
    case CaptureEngineStatus::Crashed:
      log::warn(kTarget, "⚠️ grabber 上次测试崩溃，grabber 不可用；崩溃已作为首次重启，标记完成");
      if (auto folder = app_data_folder()) {
        create_folder(*folder);
        (void)shell::write_whole_file(
            *folder / kFirstLaunchMarker,
            "Marked done by grabber crash-recovery at: " +
                local_time_text(std::chrono::system_clock::now()));
        write_show_help_marker();
      }
      notify_capture_fallback();
      break;
    case CaptureEngineStatus::Unknown:
      log::info(kTarget, "🧪 grabber 首次检测：将在后台执行测试，测试完成后触发首次重启");
      run_first_capture_test();
      break;
  }
  // 8. Managed states: each subsystem registers its own here as it lands.
  // 9-11. Task stores, tray and text scale join with their subsystems.
  return {};
}

}  // namespace brisko::lib
