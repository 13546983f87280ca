/*
 * Lists the windows of other programs, finds them by handle or process, and brings one forward.
 * Every lookup starts from `list_windows`, which opens a connection, filters each window through
 * `to_application_window` and sorts the rest, so results are a fresh snapshot and nothing is
 * cached. The coroutines further down wrap these blocking functions for the command table, running
 * them through `run_blocking` and logging failures.
 */
#include "src/window_manager/window_manager.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/text.h"
#include "platform/shell/shell.h"

namespace brisko::window_manager {
namespace {

namespace ws = platform::window_system;

// Titles of system windows that are never offered.
bool excluded_title(const std::string& title) {
  static constexpr std::array<std::string_view, 10> kExact = {"Program Manager",
                                                              "Desktop",
                                                              "Microsoft Text Input Application",
                                                              "Windows Security",
                                                              "Settings",
                                                              "Cortana",
                                                              "Windows Input Experience",
                                                              "Windows Shell Experience",
                                                              "Microsoft Store",
                                                              "Windows.UI.Core.CoreWindow"};
  for (auto t : kExact) {
    if (title == t) return true;
  }
  // The blank in the first prefix matters: "Windows Update" is dropped, "Windowsill" stays. The
  // second also drops longer titles such as "Settings - Sound".
  if (title.size() >= 8 && (title.starts_with("Windows ") || title.starts_with("Settings"))) {
    return true;
  }
  return title.find("Windows.UI") != std::string::npos ||
         title.find("ApplicationFrameHost") != std::string::npos;
}

bool is_top_level_kind(const ws::WindowInfo& w) {
  // A window that declares no type counts as a normal one. Otherwise the first type alone decides,
  // even if Normal follows later in the list.
  if (w.types.empty()) return true;
  const ws::WindowType t = w.types.front();
  return t == ws::WindowType::Normal || t == ws::WindowType::Dialog;
}

}  // namespace

std::optional<ApplicationWindowInfo> to_application_window(const ws::WindowInfo& w,
                                                           uint32_t own_pid) {
  // A minimised window is usually not viewable, so it needs its own way past this test.
  if (!w.viewable && !w.minimized) return std::nullopt;
  if (w.transient_for) return std::nullopt;
  if (!is_top_level_kind(w) || w.skip_taskbar) return std::nullopt;
  // Trimming serves the test only; the title is passed on with its blanks.
  if (text::trim(w.title).empty() || excluded_title(w.title)) return std::nullopt;
  // A window without a process id is dropped too, since it could not be told from one of ours.
  if (!w.pid || *w.pid == own_pid) return std::nullopt;
  ApplicationWindowInfo info;
  info.handle = w.id;
  info.title = w.title;
  info.process_id = *w.pid;
  if (!w.process_path.empty()) {
    info.executable_path = w.process_path;
    // `stem` drops the last extension only: "/opt/foo.bin" gives "foo", but "/opt/app-1.2" gives
    // "app-1". Without a path, both path and name stay unset.
    info.app_name = std::filesystem::path(w.process_path).stem().string();
  }
  // Also true for minimised windows; `is_minimized` tells them apart.
  info.is_visible = true;
  info.is_minimized = w.minimized;
  return info;
}

void sort_windows(std::vector<ApplicationWindowInfo>& windows) {
  std::stable_sort(windows.begin(), windows.end(),
                   [](const ApplicationWindowInfo& a, const ApplicationWindowInfo& b) {
                     // Once this test is passed, both names are set or both are missing, so
                     // looking at `a` alone is enough before reading both. Bytes are compared, so
                     // "Zed" comes before "code".
                     if (a.app_name.has_value() != b.app_name.has_value()) {
                       return a.app_name.has_value();
                     }
                     if (a.app_name && *a.app_name != *b.app_name) return *a.app_name < *b.app_name;
                     return a.title < b.title;
                   });
}

Result<std::vector<ApplicationWindowInfo>> list_windows() {
  auto conn = ws::Connection::open();
  if (!conn) {
    log::error(kTarget, "❌ 枚举窗口失败: {}", conn.error());
    return fail("枚举窗口失败: " + conn.error());
  }
  std::vector<ApplicationWindowInfo> out;
  const auto own = static_cast<uint32_t>(::getpid());
  for (const auto& w : conn->list_windows()) {
    auto info = to_application_window(w, own);
    if (!info) continue;
    // Listed all the same, without its program's path and name.
    if (w.pid && *w.pid > 4 && w.process_path.empty()) {
      // The link is read again only to learn the reason for the warning, such as a denied
      // permission; its target is thrown away. If the read works this time, the fixed text is
      // used.
      std::error_code ec;
      (void)std::filesystem::read_symlink("/proc/" + std::to_string(*w.pid) + "/exe", ec);
      log::warn(kTarget, "无法打开进程 {}: {}", *w.pid,
                ec ? ec.message() : std::string("无法读取可执行文件路径"));
    }
    out.push_back(std::move(*info));
  }
  // Sorting comes before the debug lines, so these show the first five windows in the order the
  // caller gets.
  sort_windows(out);
  for (std::size_t i = 0; i < out.size() && i < 5; ++i) {
    log::debug(kTarget, "📱 窗口 {}: {} ({})", i + 1, out[i].title,
               out[i].app_name.value_or("Unknown"));
  }
  return out;
}

// Searches the filtered list, so a window that exists but is not offered, such as one of ours, is
// reported as not found.
Result<ApplicationWindowInfo> get_window_info_by_handle(uint64_t handle) {
  auto list = list_windows();
  if (!list) return fail(list.error());
  for (auto& w : *list) {
    if (w.handle == handle) return w;
  }
  return fail("未找到句柄为 " + std::to_string(handle) + " 的窗口");
}

// A process without offered windows, or an unknown id, gives an empty list and no error.
Result<std::vector<ApplicationWindowInfo>> get_windows_for_process(uint32_t pid) {
  auto list = list_windows();
  if (!list) return fail(list.error());
  std::vector<ApplicationWindowInfo> out;
  for (auto& w : *list) {
    if (w.process_id == pid) out.push_back(std::move(w));
  }
  log::debug(kTarget, "✅ 找到进程 {} 的 {} 个窗口", pid, out.size());
  return out;
}

void activate_window(uint64_t handle) {
  // Only a listed window of another application: a stray handle must not raise, say, one of
  // our own overlays or a window of the desktop.
  auto list = list_windows();
  if (!list) return;
  const bool listed = std::any_of(list->begin(), list->end(), [&](const ApplicationWindowInfo& w) {
    return w.handle == handle;
  });
  if (!listed) return;
  auto conn = ws::Connection::open();
  if (!conn) return;
  // The handle has matched a listed X window id, which fits in 32 bits, so the cast loses nothing.
  const auto id = static_cast<uint32_t>(handle);
  // A window manager can drop a request that meets the window in the middle of a change of
  // state (a minimise still being carried out): a minimised window is asked for again, every
  // 200 ms for up to two seconds, until it is shown.
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 10; ++attempt) {
    (void)conn->activate(id);
    // Looked at right after the request and again after the pause, so a window shown meanwhile
    // gets no second request. A window that was not minimised gets just one, and a missing result
    // ends the loop.
    auto w = conn->window(id);
    if (!w || !w->minimized) return;
    std::this_thread::sleep_for(200ms);
    w = conn->window(id);
    if (!w || !w->minimized) return;
  }
}

namespace {

constexpr std::string_view kRootTarget = "recorder_lib";

runtime::awaitable<Result<std::vector<ApplicationWindowInfo>>> list_application_windows() {
  auto job = [] { return list_windows(); };
  auto r = co_await runtime::run_blocking(job);
  // If the connection could not be opened, `list_windows` has already logged that under its own
  // target, so the failure appears twice.
  if (!r) log::error(kRootTarget, "❌ 获取应用程序窗口列表失败: {}", r.error());
  co_return r;
}

runtime::awaitable<Result<ApplicationWindowInfo>> get_window_by_handle(uint64_t handle) {
  // The handle is copied into the job, which therefore does not depend on the coroutine's
  // parameter.
  auto job = [handle] { return get_window_info_by_handle(handle); };
  auto r = co_await runtime::run_blocking(job);
  if (!r) {
    log::error(kRootTarget, "❌ 获取窗口信息失败: {}", r.error());
  } else {
    log::debug(kRootTarget, "✅ 成功获取窗口信息: {}", r->title);
  }
  co_return r;
}

runtime::awaitable<Result<std::vector<ApplicationWindowInfo>>> get_windows_by_process_id(
    uint32_t pid) {
  auto job = [pid] { return get_windows_for_process(pid); };
  auto r = co_await runtime::run_blocking(job);
  if (!r) {
    log::error(kRootTarget, "❌ 获取进程窗口列表失败: {}", r.error());
  } else {
    log::debug(kRootTarget, "✅ 成功获取 {} 个进程窗口", r->size());
  }
  co_return r;
}

runtime::awaitable<void> activate_window_command(uint64_t handle) {
  // The retries can sleep for two seconds in all, which must not hold up the coroutine's thread.
  // The caller gets no word on whether the window came forward.
  auto job = [handle] { activate_window(handle); };
  co_await runtime::run_blocking(job);
}

runtime::awaitable<Result<uint64_t>> get_window_hwnd(std::string label) {
  // Takes the label of one of this program's own windows, which `list_windows` leaves out. The two
  // errors separate an unknown label from a window without a native handle.
  if (!shell::window_exists(label)) co_return fail("窗口 " + label + " 不存在");
  auto handle = shell::native_handle(label);
  if (!handle) co_return fail("无法获取窗口 " + label + " 的句柄");
  co_return *handle;
}

runtime::awaitable<Result<std::vector<WindowHandleInfo>>> list_capturable_windows() {
  auto job = [] { return list_windows(); };
  auto r = co_await runtime::run_blocking(job);
  if (!r) {
    log::error(kRootTarget, "❌ 获取可捕获窗口列表失败: {}", r.error());
    co_return fail(r.error());
  }
  std::vector<WindowHandleInfo> out;
  for (const auto& w : *r) {
    // Minimised windows are included and marked visible. `is_valid` is fixed at true, as each
    // entry comes from the listing just made.
    out.push_back(
        {w.handle, w.title, w.process_id, w.app_name.value_or("Unknown"), w.is_visible, true});
  }
  log::debug(kRootTarget, "✅ 成功获取 {} 个可捕获窗口", out.size());
  co_return out;
}

}  // namespace

void register_window_manager_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  // The type in `Json` follows the function's parameter: "processId" is read as a `uint32_t` for
  // `pid`, while handles take 64 bits.
  t.add_async("list_application_windows", &list_application_windows);
  t.add_async("get_window_by_handle", &get_window_by_handle, Json<uint64_t>{"handle"});
  t.add_async("get_windows_by_process_id", &get_windows_by_process_id, Json<uint32_t>{"processId"});
  t.add_async("activate_window", &activate_window_command, Json<uint64_t>{"handle"});
  t.add_async("get_window_hwnd", &get_window_hwnd, Json<std::string>{"label"});
  t.add_async("list_capturable_windows", &list_capturable_windows);
}

}  // namespace brisko::window_manager
