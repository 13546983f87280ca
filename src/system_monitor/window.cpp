#include "src/system_monitor/window.h"

#include <cmath>
#include <limits>

#include "foundation/numeric.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/shell.h"

namespace brisko::system_monitor {
namespace {

// The strip's inner size in logical pixels and its gap to the monitor's right edge.
constexpr double kWidth = 300;
constexpr int kHeight = 55;
constexpr double kRightGap = 30;

}  // namespace

std::pair<std::int32_t, std::int32_t> window_position(double monitor_x, double monitor_y,
                                                      double monitor_width, double scale) {
  double x = monitor_x + monitor_width - kWidth * scale - kRightGap * scale;
  return {saturating_i32(x), saturating_i32(monitor_y)};
}

runtime::awaitable<Status> show_system_monitor_window(ipc::AppHandle&) {
  if (shell::window_exists(kWindowLabel)) {
    // Shown again where it was: the window is not moved.
    if (auto r = shell::show_window(kWindowLabel); !r) co_return fail(r.error());
    if (auto r = shell::focus_window(kWindowLabel); !r) co_return fail(r.error());
    co_return ok();
  }
  // The toolkit's own monitor: the strip is sized in its units, so it is placed at its scale.
  auto primary = shell::primary_monitor();
  if (!primary) co_return fail(primary.error());
  if (!*primary) co_return fail("No primary monitor found");
  auto [x, y] = window_position((*primary)->x, (*primary)->y, (*primary)->width, (*primary)->scale);

  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = std::string(kWindowLabel);
  o.url = "/system-monitor";
  o.title = "系统监控";
  o.width = static_cast<int>(kWidth);
  o.height = kHeight;
  o.focus = false;
  if (auto r = shell::create_window(o); !r) co_return fail("创建系统监控窗口失败：" + r.error());
  textscale::apply_text_scale_to_window(kWindowLabel);
  if (auto r = shell::set_window_physical_position(kWindowLabel, x, y); !r) {
    co_return fail("设置窗口位置失败：" + r.error());
  }
  if (auto r = shell::show_window(kWindowLabel); !r) co_return fail(r.error());
  // The strip only shows figures: clicks go to what lies below it.
  if (auto r = shell::set_ignore_cursor_events(kWindowLabel, true); !r) co_return fail(r.error());
  co_return ok();
}

runtime::awaitable<Status> hide_system_monitor_window(ipc::AppHandle&) {
  if (!shell::window_exists(kWindowLabel)) co_return ok();
  if (auto r = shell::hide_window(kWindowLabel); !r) co_return fail(r.error());
  co_return ok();
}

runtime::awaitable<Status> close_system_monitor_window(ipc::AppHandle&) {
  if (!shell::window_exists(kWindowLabel)) co_return ok();
  if (auto r = shell::close_window(kWindowLabel); !r) co_return fail(r.error());
  co_return ok();
}

}  // namespace brisko::system_monitor
