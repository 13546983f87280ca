/*
 * Hides and shows the desktop's icon window and its docks by unmapping and mapping them over a
 * window-system connection. The four commands pass a `Kind` to `set_shown`, which remembers the
 * hidden ids in one set per kind. `restore_desktop` later maps whatever those sets still hold. One
 * mutex guards both sets.
 */
#include "src/windows/desktop.h"

#include <mutex>
#include <set>

#include "foundation/log.h"
#include "platform/window_system/window_system.h"

namespace brisko::windows {
namespace {

namespace ws = platform::window_system;
constexpr std::string_view kTarget = "recorder_lib::windows";

// The windows these commands unmapped, by kind, until they are shown again.
std::mutex g_mutex;
std::set<uint32_t> g_hidden_desktops;
std::set<uint32_t> g_hidden_docks;

// Ties a window type to its set of hidden ids and its error texts. `hidden` refers to the global
// set, so changes made through a `Kind` outlast it.
struct Kind {
  ws::WindowType type;
  std::set<uint32_t>& hidden;
  std::string_view missing_prefix;  // the page's error text before the cause
  std::string_view missing_cause;
};

Kind desktop_kind() {
  return {ws::WindowType::Desktop, g_hidden_desktops, "无法找到桌面窗口 (Progman): ",
          "no desktop icon window (_NET_WM_WINDOW_TYPE_DESKTOP) on this desktop"};
}
Kind dock_kind() {
  return {ws::WindowType::Dock, g_hidden_docks, "无法找到任务栏窗口: ",
          "no taskbar or dock window (_NET_WM_WINDOW_TYPE_DOCK) on this desktop"};
}

// Fails only when there is no connection or no window to act on. A single window that cannot be
// mapped or unmapped does not change the result.
Status set_shown(const Kind& kind, bool shown, bool log_errors) {
  auto conn = ws::Connection::open();
  if (!conn) {
    if (log_errors) log::error(kTarget, "❌ {}{}", kind.missing_prefix, conn.error());
    return fail(std::string(kind.missing_prefix) + conn.error());
  }
  std::lock_guard lock(g_mutex);
  std::set<uint32_t> targets;
  for (uint32_t id : conn->windows_of_type(kind.type)) targets.insert(id);
  // A window hidden before is no longer the window manager's, but still the desktop's: it is
  // shown again, or (hiding twice) stays hidden.
  targets.insert(kind.hidden.begin(), kind.hidden.end());
  if (targets.empty()) {
    if (log_errors) log::error(kTarget, "❌ {}{}", kind.missing_prefix, kind.missing_cause);
    return fail(std::string(kind.missing_prefix) + std::string(kind.missing_cause));
  }
  for (uint32_t id : targets) {
    if (shown) {
      // An id leaves the set only once its window is mapped, so a failed show can be tried again
      // by the next show or by `restore_desktop`.
      if (conn->set_mapped(id, true)) kind.hidden.erase(id);
    } else if (conn->set_mapped(id, false)) {
      kind.hidden.insert(id);
    }
  }
  return ok();
}

}  // namespace

Status hide_desktop_icons() {
  return set_shown(desktop_kind(), false, true);
}
Status show_desktop_icons() {
  return set_shown(desktop_kind(), true, true);
}
Status hide_taskbar() {
  // Passes false for logging: the taskbar commands return their errors to the caller without
  // writing them to the log.
  return set_shown(dock_kind(), false, false);
}
Status show_taskbar() {
  return set_shown(dock_kind(), true, false);
}

void restore_desktop() {
  bool any = false;
  {
    // This guard ends with its block, because the same non-recursive mutex is locked again below.
    // With nothing hidden, no connection is opened.
    std::lock_guard lock(g_mutex);
    any = !g_hidden_desktops.empty() || !g_hidden_docks.empty();
  }
  if (!any) return;
  auto conn = ws::Connection::open();
  if (!conn) return;
  std::lock_guard lock(g_mutex);
  for (auto* hidden : {&g_hidden_desktops, &g_hidden_docks}) {
    for (uint32_t id : *hidden) (void)conn->set_mapped(id, true);
    hidden->clear();
  }
}

void register_desktop_commands(ipc::CommandTable& t) {
  t.add_sync("hide_desktop_icons", &hide_desktop_icons);
  t.add_sync("show_desktop_icons", &show_desktop_icons);
  t.add_sync("hide_taskbar", &hide_taskbar);
  t.add_sync("show_taskbar", &show_taskbar);
}

}  // namespace brisko::windows
