/*
 * Settles the page address, size and position of the Apple sign-in window, then opens that window
 * or brings the existing one forward. The small helpers are pure calculations, and only centred
 * and show_apple_sign_in_window talk to the shell. The command holds the shared sign-in lock from
 * before it reads the window list until it returns, and the first step that fails ends it with
 * that step's message.
 */
#include "libs/brisko-auth/apple.h"

#include <algorithm>
#include <cmath>

#include "libs/brisko-auth/sign_in_lock.h"
#include "libs/brisko-auth/url.h"
#include "libs/brisko-auth/wechat.h"
#include "platform/shell/shell.h"

namespace brisko::auth {

// The bare prefix counts as a match too.
bool is_wechat_sign_in_label(std::string_view label) {
  return label.size() >= kWechatLabelPrefix.size() && label.starts_with(kWechatLabelPrefix);
}

// Encoding keeps the mode from adding parameters or a fragment: "a&x=1#f" becomes "a%26x%3D1%23f".
std::string apple_sign_in_page(std::string_view mode) {
  return "/sign-in-apple?mode=" + form_encode(mode);
}

// The finite check comes first because std::clamp passes NaN through and std::lround has no
// defined result for it. Infinity is refused as well, not clamped. Clamping precedes rounding, so
// 500.4 gives 500 and a height of -5 gives 240.
Result<LogicalSize> apple_window_size(std::optional<double> width, std::optional<double> height) {
  const double w = width.value_or(kAppleDefaultWidth);
  const double h = height.value_or(kAppleDefaultHeight);
  if (!std::isfinite(w) || !std::isfinite(h)) return fail("无效的窗口尺寸");
  return LogicalSize{
      static_cast<int>(std::lround(std::clamp(w, double{kAppleMinWidth}, double{kAppleMaxWidth}))),
      static_cast<int>(
          std::lround(std::clamp(h, double{kAppleMinHeight}, double{kAppleMaxHeight})))};
}

LogicalPoint centred_on_monitor(int monitor_x, int monitor_y, int monitor_width, int monitor_height,
                                double scale, LogicalSize size) {
  // A zero, negative, infinite or NaN scale counts as 1, which keeps the divisions below finite.
  const double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
  const double left = monitor_x / s + (monitor_width / s - size.width) * 0.5;
  const double top = monitor_y / s + (monitor_height / s - size.height) * 0.5;
  return {static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top))};
}

namespace {

// Two separate failures: the monitor query itself may fail, or it may succeed and find no primary
// monitor.
Result<LogicalPoint> centred(LogicalSize size) {
  auto monitor = shell::primary_monitor();
  if (!monitor) return fail("获取主显示器失败: " + monitor.error());
  if (!monitor->has_value()) return fail("没有找到主显示器");
  const shell::MonitorInfo& m = **monitor;
  return centred_on_monitor(m.x, m.y, m.width, m.height, m.scale, size);
}

}  // namespace

runtime::awaitable<Status> show_apple_sign_in_window(std::string mode,
                                                     std::optional<double> window_width,
                                                     std::optional<double> window_height) {
  // The lambda lets each step return early. It runs to its end without suspending, so the mutex is
  // released on the thread that took it.
  co_return [&]() -> Status {
    auto guard = sign_in_window_lock().acquire();
    if (!guard) return fail(guard.error());
    for (const std::string& label : shell::window_labels()) {
      if (!is_wechat_sign_in_label(label)) continue;
      if (auto r = shell::destroy_window(label); !r) {
        return fail("关闭微信授权窗口失败: " + r.error());
      }
    }
    auto size = apple_window_size(window_width, window_height);
    if (!size) return fail(size.error());
    // The mode is used only on this branch; an existing window is resized, moved and raised.
    if (!shell::window_exists(kAppleLabel)) {
      auto pos = centred(*size);
      if (!pos) return fail(pos.error());
      shell::WindowOptions o;
      o.label = std::string(kAppleLabel);
      o.url = apple_sign_in_page(mode);
      o.title = "Apple 登录";
      o.width = size->width;
      o.height = size->height;
      o.x = pos->x;
      o.y = pos->y;
      o.resizable = true;
      o.decorated = true;
      o.visible = false;
      if (auto r = shell::create_window(o); !r) return fail("创建苹果登录窗口失败: " + r.error());
      if (auto r = shell::show_window(kAppleLabel); !r) return fail("显示窗口失败: " + r.error());
      if (auto r = shell::focus_window(kAppleLabel); !r) return fail("聚焦窗口失败: " + r.error());
      return ok();
    }
    if (auto r = shell::set_window_size(kAppleLabel, size->width, size->height); !r) {
      return fail("设置窗口尺寸失败: " + r.error());
    }
    // Centred from the new size, so the window stays centred after a resize.
    auto pos = centred(*size);
    if (!pos) return fail(pos.error());
    if (auto r = shell::set_window_position(kAppleLabel, pos->x, pos->y); !r) {
      return fail("设置窗口位置失败: " + r.error());
    }
    if (auto r = shell::show_window(kAppleLabel); !r) return fail("显示窗口失败: " + r.error());
    if (auto r = shell::unminimize_window(kAppleLabel); !r)
      return fail("恢复窗口失败: " + r.error());
    if (auto r = shell::focus_window(kAppleLabel); !r) return fail("聚焦窗口失败: " + r.error());
    return ok();
  }();
}

}  // namespace brisko::auth
