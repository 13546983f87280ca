/*
 * Builds the screen list by joining three sources: capture displays and system descriptions are
 * paired by monitor id, then the shell's monitor with the same rectangle supplies the scale. The
 * query functions ask for the monitors anew on each call and keep nothing between calls. A failed
 * query counts as an empty list, which build_screen_list turns into an error and the lookups into
 * an empty result.
 */
#include "src/screens/enumeration.h"

#include "foundation/log.h"
#include "platform/screen_capture/monitors.h"

namespace brisko::screens {

namespace sc = platform::screen_capture;

namespace {
constexpr std::string_view kCaptureLogTarget = "recorder_lib::capture_recording";

// Callers cannot tell a failed query from a server without monitors; the reason is only in the
// debug log.
std::vector<sc::Monitor> monitors_or_empty() {
  auto m = sc::list_monitors();
  if (!m) {
    log::debug(kManagerLogTarget, "{}", m.error());
    return {};
  }
  return std::move(*m);
}

// Position and size must all be equal, as the shell's monitors are compared by nothing else. A
// shell that reports 1280x720 for a 1920x1080 display gives no match, and the caller falls back to
// the system's scale.
std::optional<double> shell_scale(const std::vector<ShellMonitor>& shell,
                                  const SystemDisplayInfo& d) {
  for (const auto& m : shell) {
    if (m.x == d.x && m.y == d.y && m.width == d.width && m.height == d.height) return m.scale;
  }
  return std::nullopt;
}

// The geometry and device names a screen takes from the system's description of its display.
void take_display_fields(ScreenInfo& s, const SystemDisplayInfo& d) {
  // The id, name and dpi are left to the caller, because their sources differ between the two
  // paths of build_screen_list.
  s.x = d.x;
  s.y = d.y;
  s.width = d.width;
  s.height = d.height;
  s.refresh_rate = d.refresh_rate;
  s.is_primary = d.primary;
  s.device_name = d.device_name;
  s.device_string = d.device_string;
  s.monitor = d.monitor;
}

// The monitor id fills both the display id and the handle. system_of puts the same value in its
// monitor field, and build_screen_list relies on that to pair the two.
std::vector<DisplayTarget> displays_of(const std::vector<sc::Monitor>& monitors) {
  std::vector<DisplayTarget> out;
  for (const auto& m : monitors) out.push_back(DisplayTarget{m.id, m.name, m.id});
  return out;
}

std::vector<SystemDisplayInfo> system_of(const std::vector<sc::Monitor>& monitors) {
  std::vector<SystemDisplayInfo> out;
  for (const auto& m : monitors) {
    SystemDisplayInfo d;
    d.monitor = m.id;
    d.device_name = m.name;
    d.device_string = m.adapter;
    d.scale = m.scale;
    d.width = m.width;
    d.height = m.height;
    d.x = m.x;
    d.y = m.y;
    d.refresh_rate = m.refresh_rate_hz;
    d.primary = m.primary;
    out.push_back(std::move(d));
  }
  return out;
}
}  // namespace

std::vector<DisplayTarget> capture_displays() {
  return displays_of(monitors_or_empty());
}

std::vector<SystemDisplayInfo> enumerate_system_displays() {
  return system_of(monitors_or_empty());
}

// Decides by geometry and does not look at the primary flag. Right and bottom edges are exclusive:
// a monitor at x = -1920 with width 1920 ends at 0 and does not contain the origin. The sums are
// made in 64 bits so that negative positions stay negative when an unsigned size is added.
std::optional<DisplayTarget> primary_display() {
  for (const auto& m : monitors_or_empty()) {
    if (m.x <= 0 && m.y <= 0 && static_cast<int64_t>(m.x) + m.width > 0 &&
        static_cast<int64_t>(m.y) + m.height > 0) {
      return DisplayTarget{m.id, m.name, m.id};
    }
  }
  return std::nullopt;
}

// The primary screen is numbered 1 whatever its index; the others get index + 1. At index 1,
// "HDMI-1" becomes "2. HDMI-1", and an empty title becomes "2. 显示器 2".
std::string screen_name(const std::string& title, std::size_t index, bool primary) {
  if (title.empty() || title.starts_with("\\\\.\\")) {
    return primary ? std::string("1. 主显示器")
                   : fmt::format("{}. 显示器 {}", index + 1, index + 1);
  }
  return primary ? fmt::format("1. {} (主显示器)", title) : fmt::format("{}. {}", index + 1, title);
}

// Has two paths: without capture displays the list comes from the system descriptions alone,
// otherwise each display needs a matching description. Fails only when both lists are empty; if
// displays exist but none matches, the result is a successful empty list.
Result<std::vector<ScreenInfo>> build_screen_list(const std::vector<DisplayTarget>& displays,
                                                  const std::vector<SystemDisplayInfo>& system,
                                                  const std::vector<ShellMonitor>& shell) {
  std::vector<ScreenInfo> result;
  if (displays.empty()) {
    log::warn(kManagerLogTarget,
              "⚠️ grabber 没有返回任何屏幕，使用系统 API 备选方案");
    if (system.empty()) {
      log::warn(kManagerLogTarget, "⚠️ 系统 API 也未返回任何屏幕");
      return fail("未找到任何屏幕");
    }
    for (std::size_t j = 0; j < system.size(); ++j) {
      const auto& d = system[j];
      ScreenInfo s;
      // There is no capture display to take an id from, so the position in the system list serves
      // as the id.
      s.id = static_cast<uint32_t>(j);
      s.name = d.primary ? fmt::format("1. {} (主显示器)", d.device_name)
                         : fmt::format("{}. {}", j + 1, d.device_name);
      if (auto scale = shell_scale(shell, d)) {
        log::debug(kManagerLogTarget,
                   "✅ [Fallback] 找到对应 Webhost Monitor 获取精确 DPI: position=({}, {}), "
                   "size={}x{}, scale={:.2f}",
                   d.x, d.y, d.width, d.height, *scale);
        s.dpi = *scale;
      } else {
        log::warn(
            kManagerLogTarget,
            "⚠️ [Fallback] 未找到对应 Webhost Monitor，使用系统 API DPI: {:.2f}",
            d.scale);
        s.dpi = d.scale;
      }
      take_display_fields(s, d);
      result.push_back(std::move(s));
    }
    log::debug(kManagerLogTarget, "✅ 使用系统 API Fallback 成功获取 {} 个屏幕", result.size());
    return result;
  }

  log::debug(kManagerLogTarget,
             "📺 找到 {} 个 grabber 屏幕，{} 个系统显示器，{} 个 Webhost monitors", displays.size(),
             system.size(), shell.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& display = displays[i];
    log::debug(kManagerLogTarget, "🔍 处理 grabber 屏幕 {}: ID={}, grabber_handle={:x}", i,
               display.id, display.monitor);
    // Points into system, which stays unchanged during the loop. A description without a handle
    // never matches, and the first equal handle wins.
    const SystemDisplayInfo* match = nullptr;
    for (const auto& d : system) {
      if (d.monitor && *d.monitor == display.monitor) {
        match = &d;
        break;
      }
    }
    // A display without a description has no geometry to report, so it is left out and the known
    // handles are logged for comparison. The index still counts it: if display 0 is skipped, a
    // non-primary display 1 is still named "2. …".
    if (match == nullptr) {
      log::error(kManagerLogTarget,
                 "❌ 无法通过 HMONITOR 匹配屏幕 (grabber_handle={:x})，跳过此屏幕", display.monitor);
      log::warn(kManagerLogTarget, "⚠️ 系统显示器列表中的 HMONITOR 值:");
      for (std::size_t j = 0; j < system.size(); ++j) {
        if (system[j].monitor) {
          log::warn(kManagerLogTarget, "   [{}] {} -> HMONITOR={:x}", j, system[j].device_name,
                    *system[j].monitor);
        } else {
          log::warn(kManagerLogTarget, "   [{}] {} -> HMONITOR=未获取", j, system[j].device_name);
        }
      }
      continue;
    }
    const auto& d = *match;
    log::debug(kManagerLogTarget,
               "✅ 双边 HMONITOR 匹配成功: grabber_handle={:x} == windows_handle={:x} -> {} ({}×{} "
               "@ {}, {})",
               display.monitor, *d.monitor, d.device_name, d.width, d.height, d.x, d.y);
    ScreenInfo s;
    if (auto scale = shell_scale(shell, d)) {
      log::debug(
          kManagerLogTarget,
          "✅ 找到对应 Webhost Monitor 获取精确 DPI: position=({}, {}), size={}x{}, scale={:.2f}",
          d.x, d.y, d.width, d.height, *scale);
      s.dpi = *scale;
    } else {
      log::warn(kManagerLogTarget,
                "⚠️ 未找到对应 Webhost Monitor，使用系统 API DPI={:.2f}", d.scale);
      s.dpi = d.scale;
    }
    s.id = display.id;
    s.name = screen_name(display.title, i, d.primary);
    take_display_fields(s, d);
    result.push_back(std::move(s));
  }
  log::debug(kManagerLogTarget, "✅ 成功获取 {} 个屏幕", result.size());
  return result;
}

// Both lists come from one snapshot, so a monitor plugged in or removed between two queries cannot
// leave a display without its description. They are also empty together, so an empty snapshot ends
// in the error, not in the fallback list.
Result<std::vector<ScreenInfo>> enumerate_screens(const std::vector<ShellMonitor>& shell) {
  // One query serves both sides: on X the capture side's displays and the system's display
  // descriptions are the same RandR monitors.
  auto monitors = monitors_or_empty();
  return build_screen_list(displays_of(monitors), system_of(monitors), shell);
}

// Cached screens whose display is gone drop out silently, while displays missing from the cache
// are logged and skipped. Each pair holds copies, so it stays valid after the cache changes.
std::vector<std::pair<ScreenInfo, DisplayTarget>> match_screen_to_cache(
    const std::vector<ScreenInfo>& cached, const std::vector<DisplayTarget>& displays) {
  std::vector<std::pair<ScreenInfo, DisplayTarget>> pairs;
  for (const auto& display : displays) {
    const ScreenInfo* found = nullptr;
    for (const auto& s : cached) {
      if (s.id == display.id) {
        found = &s;
        break;
      }
    }
    if (found == nullptr) {
      log::warn(kCaptureLogTarget, "⚠️ grabber 屏幕 {} 不在 ScreenManager 缓存中",
                display.id);
      continue;
    }
    log::debug(kCaptureLogTarget, "📺 匹配屏幕: ID={}, 名称={}, 位置=({}, {}), 大小={}x{}",
               found->id, found->name, found->x, found->y, found->width, found->height);
    pairs.emplace_back(*found, display);
  }
  return pairs;
}

// Asks for the current displays first; if that query fails, no pairs come back.
std::vector<std::pair<ScreenInfo, DisplayTarget>> match_screen_to_cache(
    const std::vector<ScreenInfo>& cached) {
  return match_screen_to_cache(cached, capture_displays());
}

// An empty result means either that no monitor has this id or that the query failed.
std::optional<MonitorRect> monitor_rect(uint32_t id) {
  for (const auto& m : monitors_or_empty()) {
    if (m.id == id) return MonitorRect{m.x, m.y, m.width, m.height};
  }
  return std::nullopt;
}

}  // namespace brisko::screens
