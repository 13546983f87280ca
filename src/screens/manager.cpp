/*
 * Keeps the list of recordable screens and one selection, filled by passing the shell's monitors
 * through enumerate_screens into auto_select_screen. The public methods of ScreenManager touch
 * fields_ only under mutex_ and return copies, so callers hold no reference into shared state. The
 * selection is id text that is either empty or names a stored screen. The shell source is separate
 * global state with its own mutex.
 */
#include "src/screens/manager.h"

#include <fmt/format.h>

#include "foundation/log.h"
#include "src/screens/enumeration.h"

namespace brisko::screens {

namespace {
// Guards source_slot().
std::mutex& source_mutex() {
  // Built on first use, so a source can be installed even while other units are still initialising
  // their globals.
  static std::mutex m;
  return m;
}
ShellMonitorSource& source_slot() {
  static ShellMonitorSource s;
  return s;
}
}  // namespace

void set_shell_monitor_source(ShellMonitorSource source) {
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(source);
}

Result<std::vector<ShellMonitor>> shell_monitors() {
  ShellMonitorSource source;
  {
    // Only the copy is made under the lock. The source then runs unlocked, so it may be slow or
    // call set_shell_monitor_source itself without a deadlock.
    std::lock_guard lock(source_mutex());
    source = source_slot();
  }
  // Calling an empty std::function would throw.
  if (!source) return std::vector<ShellMonitor>{};
  return source();
}

std::string id_text(uint32_t id) {
  return std::to_string(id);
}

const ScreenInfo* selected_or_primary(const ScreenState& state) {
  if (state.selected_screen_id) {
    for (const auto& s : state.screens) {
      if (id_text(s.id) == *state.selected_screen_id) return &s;
    }
  }
  for (const auto& s : state.screens) {
    if (s.is_primary) return &s;
  }
  return nullptr;
}

std::string format_dpi(double dpi) {
  std::string s = fmt::format("{}", dpi);
  // A whole number such as "2" gets ".0" and becomes "2.0". Texts like "1.25", "1e+20", "inf" and
  // "nan" contain one of the searched characters and stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

ScreenManager::ScreenManager() = default;

// The caller must already hold mutex_; it is not recursive, so locking here again would deadlock.
ScreenState ScreenManager::copy_locked() const {
  return ScreenState{fields_.screens, fields_.selected_id, fields_.capture_window_open};
}

ScreenState ScreenManager::get_state() const {
  std::lock_guard lock(mutex_);
  return copy_locked();
}

Result<std::vector<ScreenInfo>> ScreenManager::get_cached_screens() const {
  std::lock_guard lock(mutex_);
  // A refresh that stored an empty list ends here too, not just a manager that was never filled.
  if (fields_.screens.empty()) {
    return fail("屏幕列表未初始化，请先调用 refresh_screens_with_webhost()");
  }
  return fields_.screens;
}

Result<ScreenInfo> ScreenManager::get_selected_screen() const {
  std::lock_guard lock(mutex_);
  if (fields_.screens.empty()) return fail("屏幕列表未初始化，请先调用 refresh_screens()");
  if (fields_.selected_id) {
    for (const auto& s : fields_.screens) {
      if (id_text(s.id) == *fields_.selected_id) {
        log::debug(kManagerLogTarget, "✅ 返回选中屏幕: {} (ID={}, DPI={:.2f})", s.name, s.id,
                   s.dpi);
        return s;
      }
    }
  }
  for (const auto& s : fields_.screens) {
    if (s.is_primary) return s;
  }
  return fail("没有找到主屏幕");
}

Result<ScreenState> ScreenManager::auto_select_screen(std::vector<ScreenInfo> screens) {
  for (const auto& s : screens) {
    log::debug(kManagerLogTarget, "  - {} ({}×{} @ {}, {}) DPI: {}", s.name, s.width, s.height, s.x,
               s.y, format_dpi(s.dpi));
  }
  std::lock_guard lock(mutex_);
  if (fields_.selected_id) {
    bool present = false;
    // A selection survives a refresh by its id alone; position, name and primary flag may change.
    for (const auto& s : screens) present = present || id_text(s.id) == *fields_.selected_id;
    if (!present) {
      log::warn(kManagerLogTarget, "⚠️ 原选中屏幕不存在，清除选择");
      fields_.selected_id.reset();
    }
  }
  if (!fields_.selected_id && !screens.empty()) {
    const ScreenInfo* chosen = nullptr;
    for (const auto& s : screens) {
      if (s.is_primary) {
        chosen = &s;
        break;
      }
    }
    if (chosen != nullptr) {
      log::debug(kManagerLogTarget, "🎯 自动选中主显示器: {} (ID={})", chosen->name, chosen->id);
    } else {
      log::warn(kManagerLogTarget, "⚠️ 没有找到主显示器，自动选中第一个屏幕");
      chosen = &screens.front();
    }
    // Stored as text, not as a pointer, so the selection outlives the list it was chosen from.
    fields_.selected_id = id_text(chosen->id);
  }
  fields_.screens = std::move(screens);
  return copy_locked();
}

Result<ScreenState> ScreenManager::select_screen_by_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& s : fields_.screens) {
    if (id_text(s.id) == id) {
      fields_.selected_id = id;
      return copy_locked();
    }
  }
  return fail("Screen not found: " + id);
}

// A failure in either step returns before auto_select_screen, so the manager keeps its former list
// and selection. Enumeration runs without the manager's lock.
Result<ScreenState> refresh_screens_from_monitors(ScreenManager& manager) {
  auto monitors = shell_monitors();
  if (!monitors) return fail("获取 应用外壳 monitors 失败: " + monitors.error());
  auto screens = enumerate_screens(*monitors);
  if (!screens) return fail(screens.error());
  return manager.auto_select_screen(std::move(*screens));
}

}  // namespace brisko::screens
