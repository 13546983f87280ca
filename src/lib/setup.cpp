#include "src/lib/setup.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "foundation/app_folders.h"
#include "foundation/atomic_file.h"
#include "foundation/events.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "libs/brisko-fs/updater_cleanup.h"
#include "libs/brisko-hw/hw.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/os_info/os_info.h"
#include "platform/screen_capture/capture.h"
#include "platform/shell/shell.h"
#include "platform/shell/window_state.h"
#include "src/camera/commands.h"
#include "src/capture_recording/recorder/session.h"
#include "src/capture_recording/screenshot/screenshot.h"
#include "src/lib/app_config.h"
#include "src/lib/app_tray.h"
#include "src/lib/command_table.h"
#include "src/lib/router_bridge.h"
#include "src/live_recording/commands.h"
#include "src/live_recording/manager.h"
#include "src/scheduler/executor.h"
#include "src/scheduler/manager.h"
#include "src/screens/manager.h"
#include "src/windows/capture_engine_gate.h"
#include "src/windows/main_windows.h"
#include "src/windows/overlay_windows.h"

namespace brisko::lib {
namespace {

constexpr std::string_view kTarget = "recorder_lib";
namespace fs = std::filesystem;
// The pause before a first-launch restart, so the records above reach the log file.
constexpr auto kRestartDelay = std::chrono::milliseconds(100);

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the write that follows
}

// Start-up tasks: each runs on the asynchronous runtime and is started at most once.
runtime::awaitable<void> notify_capture_fallback() {
  co_await runtime::sleep_for(std::chrono::seconds(1));
  events::emit("capture_engine_failed", nullptr);
}

runtime::awaitable<void> open_help_after_first_launch() {
  // The window is built on the main thread; a blocking worker waits for it.
  auto open = [] { return windows::open_help_window(); };
  auto opened = co_await runtime::run_blocking(open);
  if (!opened) {
    log::error(kTarget, "首次启动后打开帮助窗口失败: {}，回退显示主窗口", opened.error());
    auto show_main = [] {
      (void)shell::show_window(kMainWindowLabel);
      (void)shell::focus_window(kMainWindowLabel);
    };
    co_await runtime::run_blocking(show_main);
  }
}

runtime::awaitable<void> run_first_capture_test() {
  co_await runtime::sleep_for(std::chrono::milliseconds(500));
  auto test = [] { return windows::run_capture_engine_self_test(); };
  const bool works = co_await runtime::run_blocking(test);
  if (!works) {
    log::warn(kTarget, "⚠️ grabber 测试失败，通知前端开启降级选项");
    co_await runtime::sleep_for(std::chrono::seconds(1));
    events::emit("capture_engine_failed", nullptr);
  }
  auto folder = app_data_folder();
  if (!folder) co_return;
  std::error_code ec;
  if (fs::exists(*folder / kFirstLaunchMarker, ec)) co_return;
  if (!write_first_launch_markers("🔄 grabber 测试完成，执行首次静默重启...")) co_return;
  co_await runtime::sleep_for(kRestartDelay);
  shell::restart();
}

// The manager is a managed state and lives as long as the process; the task takes a plain
// pointer (g++ 12 destroys coroutine parameters of class type twice in some frames).
runtime::awaitable<void> init_screen_cache(screens::ScreenManager* manager) {
  auto refresh = [manager] { return screens::refresh_screens_from_monitors(*manager); };
  auto state = co_await runtime::run_blocking(refresh);
  if (!state) {
    log::warn(kTarget, "⚠️ 初始屏幕缓存刷新失败: {}", state.error());
  } else {
    log::debug(kTarget, "✅ 屏幕缓存已初始化");
  }
}

// The screens as the toolkit scales them, for the screen list.
Result<std::vector<screens::ShellMonitor>> shell_monitor_list() {
  auto list = shell::monitors();
  if (!list) return fail(list.error());
  std::vector<screens::ShellMonitor> out;
  for (const auto& m : *list) {
    out.push_back(
        {m.x, m.y, static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height), m.scale});
  }
  return out;
}

void register_managed_states() {
  auto& states = managed_states();
  // 1. Screens; the first enumeration runs beside the rest.
  screens::set_shell_monitor_source(&shell_monitor_list);
  auto screens = std::make_shared<screens::ScreenManager>();
  runtime::spawn(init_screen_cache(screens.get()));
  states.manage(screens);
  // 2. Hardware, filled once before any command can ask for it.
  auto hardware = std::make_shared<hw::HardwareManager>();
  hw::refresh_hardware_info(*hardware);
  states.manage(hardware);
  // The states that need no window: system monitor, click show, audio input and the rest.
  register_headless_states(states);
  // The camera frame service, once its state is registered.
  camera::start_camera_ws_service(states);
  // Closing the catalogue's main window stops the camera window's feed (when its state is free).
  windows::set_main_close_camera_stop([] { camera::try_stop_camera(managed_states()); });
  // The capture-area window shows the screen as it was when the window was asked for.
  windows::set_capture_background_source(&capture_recording::screenshot::take_capture_background);
  // A toolbar left open on a finished recording is loaded afresh for the next one.
  windows::set_recording_running_probe([] { return capture_recording::recorder::is_recording(); });
  // The tray menu follows the click-show manager from here on.
  start_tray_menu_follow_up(states);
}

runtime::awaitable<void> run_scheduled_command(ipc::StateStore* states, std::string* command_raw,
                                               nlohmann::json* params_raw,
                                               scheduler::RunKind kind) {
  std::unique_ptr<std::string> command(command_raw);
  std::unique_ptr<nlohmann::json> params(params_raw);
  Status r = scheduler::execute_command(*states, *command, std::move(*params), kind);
  if (!r) log::error(kTarget, "❌ 定时任务命令执行失败: {} - {}", *command, r.error());
  co_return;
}

runtime::awaitable<void> load_scheduled_tasks(ipc::StateStore* states, fs::path* path_raw) {
  std::unique_ptr<fs::path> path(path_raw);
  // The load reads and writes the task file: the blocking pool.
  auto job = [&] {
    scheduler::load_tasks(scheduler::scheduler_manager(), scheduler_command_runner(*states), *path);
  };
  co_await runtime::run_blocking(job);
}

}  // namespace

scheduler::CommandCaller scheduler_command_runner(ipc::StateStore& states) {
  return [states = &states](const std::string& command, nlohmann::json params,
                            scheduler::RunKind kind) -> Status {
    runtime::spawn(run_scheduled_command(states, new std::string(command),
                                         new nlohmann::json(std::move(params)), kind));
    return ok();
  };
}

void start_task_stores(ipc::StateStore& states, LoadWait wait) {
  fs::path path = scheduler::kTasksFileName;
  if (auto folder = app_data_folder()) {
    path = *folder / scheduler::kTasksFileName;
  } else {
    log::warn(kTarget, "⚠️ 无法获取 AppData 目录，使用默认路径");
  }
  auto* owned = new fs::path(std::move(path));
  if (wait == LoadWait::UntilLoaded) {
    runtime::block_on(load_scheduled_tasks(&states, owned));
  } else {
    runtime::spawn(load_scheduled_tasks(&states, owned));
  }
  // The live-recording tasks, from the same folder.
  fs::path live = live_recording::kTasksFileName;
  if (auto folder = app_data_folder()) live = *folder / live_recording::kTasksFileName;
  if (wait == LoadWait::UntilLoaded) {
    live_recording::load_live_tasks_now(live);
  } else {
    live_recording::spawn_load_live_tasks(std::move(live));
  }
}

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
  (void)write_file_atomic(*folder / kShowHelpMarker, "1");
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

bool write_first_launch_markers(std::string_view record) {
  auto folder = app_data_folder();
  if (!folder) return false;
  create_folder(*folder);
  const std::string text =
      "First launch completed at: " + local_time_text(std::chrono::system_clock::now());
  if (!write_file_atomic(*folder / kFirstLaunchMarker, text)) return false;
  write_show_help_marker();
  log::info(kTarget, "{}", record);
  return true;
}

bool first_launch_restart(std::string_view record) {
  if (!write_first_launch_markers(record)) return false;
  std::this_thread::sleep_for(kRestartDelay);  // on the main thread, as the set-up step does
  shell::restart();
  return true;
}

Status setup_app(const EventCollection& events) {
  // 1. Leftover update packages, removed on a thread of their own.
  brisko::fs::start_updater_cleanup(std::string(kProductName));
  // 2. Typed events.
  managed_states().manage(mount_events(events));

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
  // 5. The help window, when the first launch's restart asked for it.
  if (show_help) {
    log::info(kTarget, "首次静默重启后的启动，默认打开帮助窗口");
    runtime::spawn(open_help_after_first_launch());
  }
  // 6. The system, and the version record beside it: the record the capture-engine gate decides
  // by (Linux has no such number of its own), so the log names it as the gate's.
  const windows::SystemVersionRecord version = windows::get_windows_version();
  log::info(kTarget,
            "🖥️ 操作系统: {} (版本号: {}，grabber 版本检查所用的版本记录)",
            platform::os_info::system_name(), version.full_version);
  // The capture backend (X11, or the screen-cast portal of a Wayland session) is chosen and
  // named in the log here, once.
  platform::screen_capture::capture_backend();
  // 7. Capture engine and first launch.
  using windows::CaptureEngineStatus;
  const CaptureEngineStatus status = windows::read_capture_engine_status();
  const bool first = is_first_launch();
  switch (status) {
    case CaptureEngineStatus::Supported:
      log::debug(kTarget, "✅ grabber 可用性：已确认支持");
      if (first && first_launch_restart("🔄 首次启动，执行静默重启...")) return {};
      break;
    case CaptureEngineStatus::NotSupported:
      log::warn(kTarget,
                "⚠️ grabber 可用性：已确认不支持，通知前端开启降级选项");
      if (first && first_launch_restart("🔄 首次启动，执行静默重启...")) return {};
      runtime::spawn(notify_capture_fallback());
      break;
    case CaptureEngineStatus::CrashedDuringTest:
      log::warn(kTarget,
                "⚠️ grabber 上次测试崩溃，grabber "
                "不可用；崩溃已作为首次重启，标记完成");
      if (auto folder = app_data_folder()) {
        create_folder(*folder);
        (void)write_file_atomic(*folder / kFirstLaunchMarker,
                                "Marked done by grabber crash-recovery at: " +
                                    local_time_text(std::chrono::system_clock::now()));
        write_show_help_marker();
      }
      runtime::spawn(notify_capture_fallback());
      break;
    case CaptureEngineStatus::NotRecorded:
      log::info(kTarget,
                "🧪 grabber "
                "首次检测：将在后台执行测试，测试完成后触发首次重启");
      runtime::spawn(run_first_capture_test());
      break;
  }
  // 8. Managed states.
  register_managed_states();
  // 9. Task stores.
  start_task_stores(managed_states());
  // 10. Tray.
  if (auto tray = create_app_tray(); !tray) return tray;
  // 11. Text-scale compensation for the windows open now (the main window among them).
  textscale::apply_text_scale_to_all_windows();
  return {};
}

}  // namespace brisko::lib
