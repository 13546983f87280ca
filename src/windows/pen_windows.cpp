/*
 * Runs the pen's two windows, the drawing surface and its toolbar, through commands that create,
 * show, hide, close and restack them. The shell calls run as jobs on a blocking worker while the
 * command's coroutine waits for the result. No state is kept here: each command asks the shell
 * whether a window with the fixed label exists. Creation builds the surface first and the toolbar
 * second, because the toolbar is tied to the surface as its transient. Where both are raised, the
 * surface goes first, so that the toolbar ends up above it.
 */
#include "src/windows/pen_windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "foundation/log.h"
#include "foundation/numeric.h"
#include "foundation/runtime.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/shell.h"
#include "src/screens/manager.h"

namespace brisko::windows {
namespace {

using namespace std::chrono_literals;
using screens::ScreenInfo;
using screens::ScreenManager;
using screens::ScreenState;
using screens::selected_or_primary;

constexpr std::string_view kTarget = "recorder_lib::windows";
// Owned strings, because helpers such as raise_top_most take a std::string. They have static
// storage, so the jobs below use them without capturing them.
const std::string kPen(kPenWindowLabel);
const std::string kBar(kPenToolbarLabel);

// Drops the fraction and keeps the value within 32 bits, since converting a negative or too large
// double to an unsigned integer is undefined. The negated test also turns NaN into 0. For example
// 687.5 gives 687 and -3 gives 0.
uint32_t unsigned_trunc(double v) {
  if (!(v > 0)) return 0;
  return static_cast<uint32_t>(std::min(v, 4294967295.0));
}

// Caps at the largest int, so that a huge unsigned size cannot turn negative on its way into the
// window options.
int as_int(uint32_t v) {
  return static_cast<int>(std::min<uint32_t>(v, 0x7FFFFFFF));
}

// Raises the window to the top of the top-most band (a failure is ignored).
void raise_top_most(const std::string& label) {
  // A window that is not open is skipped, so callers may pass the toolbar's label without checking
  // it first.
  if (!shell::window_exists(label)) return;
  (void)shell::set_always_on_top(label, true);
  (void)shell::raise_window(label);
}

// Shows the surface if it is already open, without moving or resizing it; otherwise builds it over
// the selected screen, or over the primary one. Jobs here and below capture locals by reference,
// which holds only because each one is awaited before those locals go away.
runtime::awaitable<Status> pen_window_phase(const ScreenManager& screens) {
  auto exists = [&] { return shell::window_exists(kPen); };
  if (co_await runtime::run_blocking(exists)) {
    auto show = [&] { return shell::show_window_without_focus(kPen); };
    if (auto shown = co_await runtime::run_blocking(show); !shown) {
      log::error(kTarget, "❌ 显示画笔窗口失败: {}", shown.error());
      co_return fail("Failed to show pen window: " + shown.error());
    }
    co_return ok();
  }
  // Kept in a named local because the screen pointer is taken from it and is read until the
  // options are filled in.
  const ScreenState state = screens.get_state();
  const ScreenInfo* screen = selected_or_primary(state);
  if (screen == nullptr) co_return fail("没有找到可用的显示器");
  log::debug(
      kTarget,
      "🖥️ 画笔窗口 - 屏幕: {}, 物理起点=({}, {}), 物理分辨率={}x{}, DPI={:.2}",
      screen->name, screen->x, screen->y, screen->width, screen->height, screen->dpi);
  log::debug(kTarget, "   窗口参数: 物理位置=({}, {}), 物理尺寸={}x{}", screen->x, screen->y,
             screen->width, screen->height);
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = kPen;
  o.url = "/pen-window";
  o.title = "画笔工具";
  o.width = as_int(screen->width);
  o.height = as_int(screen->height);
  o.x = screen->x;
  o.y = screen->y;
  // Neither the build options nor the later show call asks for the focus, so the program the user
  // is working in can keep it.
  o.focus = false;
  o.styles.no_activate = true;
  o.styles.tool_window = true;
  const int w = as_int(screen->width), h = as_int(screen->height);
  const int x = screen->x, y = screen->y;
  // The surface is not built as top-most. The commands that need it in front raise it themselves
  // through raise_top_most, followed by the toolbar where that must stay reachable.
  o.always_on_top = false;
  auto build = [&] { return textscale::build_with_text_scale(o); };
  if (auto built = co_await runtime::run_blocking(build); !built) {
    co_return fail("创建画笔窗口失败: " + built.error());
  }
  // Size and position are applied again in physical pixels after the build. For the surface a
  // failure of either ends the command, since it has to cover the screen exactly.
  auto size = [&] { return shell::set_window_physical_size(kPen, w, h); };
  if (auto sized = co_await runtime::run_blocking(size); !sized) {
    co_return fail("设置画笔窗口尺寸失败: " + sized.error());
  }
  auto move = [&] { return shell::set_window_physical_position(kPen, x, y); };
  if (auto moved = co_await runtime::run_blocking(move); !moved) {
    co_return fail("设置画笔窗口位置失败: " + moved.error());
  }
  co_await runtime::sleep_for(200ms);
  auto show = [&] { return shell::show_window_without_focus(kPen); };
  if (auto shown = co_await runtime::run_blocking(show); !shown) {
    co_return fail("显示画笔窗口失败: " + shown.error());
  }
  co_return ok();
}

// An open toolbar is shown, resized and put on top but not moved; a new one is also placed and
// tied to the surface. An error returned from here makes create_or_show_pen_window close the
// surface.
runtime::awaitable<Status> toolbar_phase(const ScreenManager& screens) {
  auto exists = [&] { return shell::window_exists(kBar); };
  if (co_await runtime::run_blocking(exists)) {
    auto show = [&] { return shell::show_window_without_focus(kBar); };
    if (auto shown = co_await runtime::run_blocking(show); !shown) {
      log::error(kTarget, "❌ 显示画笔工具栏窗口失败: {}", shown.error());
      co_return fail("Failed to show pen toolbar window: " + shown.error());
    }
    const ScreenState state = screens.get_state();
    const ScreenInfo* screen = selected_or_primary(state);
    if (screen == nullptr) co_return fail("没有找到可用的屏幕");
    // The size is worked out again because the screen or its scale may have changed since the
    // toolbar was built: 550 x 50 at scale 1 becomes 825 x 75 at 1.5.
    const PenToolbarGeometry g = pen_toolbar_geometry(*screen);
    auto size = [&] {
      return shell::set_window_physical_size(kBar, as_int(g.width), as_int(g.height));
    };
    // The toolbar is already visible and usable at this point, so a failed resize or top-most call
    // is only logged.
    if (auto sized = co_await runtime::run_blocking(size); !sized) {
      log::warn(kTarget, "⚠️ 强制设置窗口尺寸失败: {}", sized.error());
    }
    auto top = [&] { return shell::set_always_on_top(kBar, true); };
    if (auto topped = co_await runtime::run_blocking(top); !topped) {
      log::warn(kTarget, "⚠️ 设置工具栏窗口置顶失败: {}", topped.error());
    }
    co_return ok();
  }
  // Without a selection the bar goes where the surface went, the primary screen: a surface
  // without its bar could not be closed and would take every click.
  const ScreenState state = screens.get_state();
  const ScreenInfo* screen = selected_or_primary(state);
  if (screen == nullptr) {
    // Both texts mean that no primary screen was found either; they differ in whether a selection
    // had been made.
    co_return fail(state.selected_screen_id ? "找不到选中的屏幕" : "未设置选中的屏幕");
  }
  const PenToolbarGeometry g = pen_toolbar_geometry(*screen);
  log::debug(kTarget,
             "🖥️ 画笔工具栏 - 屏幕: {}, 逻辑尺寸: {}x{}, 物理尺寸: {}x{}, "
             "物理位置: "
             "({}, "
             "{}), "
             "DPI={:.2}",
             screen->name, 550, 50, g.width, g.height, g.x, g.y, screen->dpi);
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = kBar;
  o.url = "/pen-toolbar";
  o.title = "画笔工具栏";
  o.width = as_int(g.width);
  o.height = as_int(g.height);
  o.x = g.x;
  o.y = g.y;
  o.focus = false;
  o.styles.top_most = true;
  auto build = [&] { return textscale::build_with_text_scale(o); };
  if (auto built = co_await runtime::run_blocking(build); !built) {
    co_return fail("创建画笔工具栏窗口失败: " + built.error());
  }
  auto size = [&] {
    return shell::set_window_physical_size(kBar, as_int(g.width), as_int(g.height));
  };
  if (auto sized = co_await runtime::run_blocking(size); !sized) {
    co_return fail("设置工具栏窗口尺寸失败: " + sized.error());
  }
  auto move = [&] { return shell::set_window_physical_position(kBar, g.x, g.y); };
  if (auto moved = co_await runtime::run_blocking(move); !moved) {
    co_return fail("设置工具栏窗口位置失败: " + moved.error());
  }
  // A window manager may put a screen-sized undecorated window in its fullscreen layer, above
  // every top-most one (openbox does while nothing else has the focus); the bar, held as the
  // surface's own transient, stays above it there too.
  auto hold = [&] { return shell::set_transient_for(kBar, kPen); };
  // Needs the surface to exist, which the order in create_or_show_pen_window provides. Without the
  // tie the toolbar still works under many window managers, so a failure is only logged.
  if (auto held = co_await runtime::run_blocking(hold); !held) {
    log::warn(kTarget, "⚠️ 工具栏无法跟随画笔窗口: {}", held.error());
  }
  co_await runtime::sleep_for(200ms);
  auto show = [&] { return shell::show_window(kBar); };
  if (auto shown = co_await runtime::run_blocking(show); !shown) {
    co_return fail("显示画笔工具栏窗口失败: " + shown.error());
  }
  auto top = [&] { return shell::set_always_on_top(kBar, true); };
  if (auto topped = co_await runtime::run_blocking(top); !topped) {
    log::warn(kTarget, "⚠️ 设置工具栏窗口置顶失败: {}", topped.error());
  }
  co_return ok();
}

// The surface goes first, and if it fails the toolbar is not attempted.
runtime::awaitable<Status> create_or_show_pen_window(ScreenManager& screens) {
  if (auto pen = co_await pen_window_phase(screens); !pen) co_return pen;
  auto bar = co_await toolbar_phase(screens);
  if (!bar) {
    // No surface is left behind without the bar that closes it.
    auto close = [&] {
      if (shell::window_exists(kPen)) (void)shell::close_window(kPen);
    };
    co_await runtime::run_blocking(close);
  }
  // The toolbar's own error is returned, whatever came of closing the surface.
  co_return bar;
}

// Closes both windows; nothing is merely hidden. A window that is not open counts as done, so the
// command can be repeated. If the surface fails to close, the toolbar is left open and can still
// be used to try again.
runtime::awaitable<Status> hide_or_close_pen_window() {
  auto job = [&]() -> Status {
    if (shell::window_exists(kPen)) {
      if (auto closed = shell::close_window(kPen); !closed) {
        log::error(kTarget, "❌ 关闭画笔窗口失败: {}", closed.error());
        return fail("Failed to close pen window: " + closed.error());
      }
    }
    if (shell::window_exists(kBar)) {
      if (auto closed = shell::close_window(kBar); !closed) {
        log::error(kTarget, "❌ 关闭画笔工具栏窗口失败: {}", closed.error());
        return fail("Failed to close pen toolbar window: " + closed.error());
      }
    }
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

runtime::awaitable<Status> show_pen_window() {
  auto job = [&]() -> Status {
    if (!shell::window_exists(kPen)) return fail("画笔窗口不存在");
    if (auto shown = shell::show_window_without_focus(kPen); !shown) {
      return fail("显示画笔窗口失败: " + shown.error());
    }
    // The order matters: the window raised last lies on top, and the toolbar must not end up under
    // a surface that takes the clicks.
    raise_top_most(kPen);
    raise_top_most(kBar);
    log::debug(kTarget, "✅ 画笔窗口已显示并置顶，pen-toolbar 在最上层");
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

// Hides the surface alone and keeps its window, so that show_pen_window can bring it back without
// a new build. The toolbar is not touched.
runtime::awaitable<Status> hide_pen_window() {
  auto job = [&]() -> Status {
    if (!shell::window_exists(kPen)) return fail("画笔窗口不存在");
    if (auto hidden = shell::hide_window(kPen); !hidden) {
      return fail("隐藏画笔窗口失败: " + hidden.error());
    }
    log::debug(kTarget, "✅ 画笔窗口已隐藏");
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

// Brings the surface into view without giving it the keyboard focus. Only a missing surface is an
// error; failures of the shell calls are logged and the command still succeeds.
runtime::awaitable<Status> focus_pen_window() {
  auto job = [&]() -> Status {
    if (!shell::window_exists(kPen)) return fail("画笔窗口不存在");
    if (shell::window_exists(kBar)) {
      if (auto topped = shell::set_always_on_top(kBar, true); !topped) {
        log::warn(kTarget, "⚠️ 设置工具栏窗口置顶失败: {}", topped.error());
      }
    }
    if (auto shown = shell::show_window_without_focus(kPen); !shown) {
      log::warn(kTarget, "⚠️ 显示画笔窗口失败: {}", shown.error());
    }
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

// Raises the surface and then the toolbar over it. The toolbar's steps are written out instead of
// using raise_top_most, because here a failed top-most call has to reach the caller.
runtime::awaitable<Status> ensure_pen_toolbar_on_top() {
  auto job = [&]() -> Status {
    if (!shell::window_exists(kBar)) return fail("画笔工具栏窗口不存在");
    raise_top_most(kPen);
    if (auto topped = shell::set_always_on_top(kBar, true); !topped) {
      log::warn(kTarget, "⚠️ 设置工具栏窗口置顶失败: {}", topped.error());
      return fail("Failed to set toolbar window always on top: " + topped.error());
    }
    (void)shell::raise_window(kBar);
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

// While enabled, the surface lets mouse events through to what lies below it, and the toolbar is
// raised again after the surface so that it can be used to switch back.
runtime::awaitable<Status> set_pen_window_click_through(bool enable) {
  auto job = [&]() -> Status {
    if (!shell::window_exists(kPen)) return fail("画笔窗口不存在");
    if (auto ignored = shell::set_ignore_cursor_events(kPen, enable); !ignored) {
      return fail("无法获取画笔窗口句柄");
    }
    raise_top_most(kPen);
    if (enable) raise_top_most(kBar);
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

// The strings are taken by value so that the coroutine owns them while the job runs on the worker.
runtime::awaitable<Status> emit_to_pen_window(std::string event, std::string payload) {
  auto job = [&]() -> Status {
    if (!shell::window_exists(kPen)) return fail("画笔窗口不存在");
    // The last argument turns exceptions off, so bad text gives a discarded value. An empty
    // payload is refused too, and a plain string must come with its JSON quotes.
    const auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) return fail("解析 payload 失败: 不是有效的 JSON 文本");
    // Only to the drawing surface: a page cannot reach every window through this command.
    if (auto sent = shell::emit_to(kPen, event, value); !sent) {
      return fail("发送事件失败: " + sent.error());
    }
    log::debug(kTarget, "✅ 已转发事件到画笔窗口: {}", event);
    return ok();
  };
  co_return co_await runtime::run_blocking(job);
}

}  // namespace

// At scale 1.25 on a 2560-wide screen starting at 1920: the width is 687.5 cut to 687, and x is
// 1920 + (2560 - 687) / 2 = 2856.5, stored as 2856.
PenToolbarGeometry pen_toolbar_geometry(const ScreenInfo& screen) {
  const double s = screen.dpi;
  PenToolbarGeometry g;
  g.width = unsigned_trunc(550 * s);
  g.height = unsigned_trunc(50 * s);
  // Computed in double so that a screen narrower than the toolbar gives a negative offset instead
  // of wrapping around: 400 wide at scale 1 gives (400 - 550) / 2 = -75, which keeps the toolbar
  // centred.
  g.x = saturating_i32(screen.x + (static_cast<double>(screen.width) - g.width) * 0.5);
  g.y = saturating_i32(screen.y + 10 * s);
  return g;
}

void register_pen_window_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  // The manager is handed in from the program's state under this name; the page passes no argument
  // for it.
  t.add_async("create_or_show_pen_window", &create_or_show_pen_window,
              State<ScreenManager>{"screenManager"});
  t.add_async("hide_or_close_pen_window", &hide_or_close_pen_window);
  t.add_async("show_pen_window", &show_pen_window);
  t.add_async("hide_pen_window", &hide_pen_window);
  t.add_async("focus_pen_window", &focus_pen_window);
  t.add_async("ensure_pen_toolbar_on_top", &ensure_pen_toolbar_on_top);
  t.add_async("set_pen_window_click_through", &set_pen_window_click_through, Json<bool>{"enable"});
  t.add_async("emit_to_pen_window", &emit_to_pen_window, Json<std::string>{"event"},
              Json<std::string>{"payload"});
}

}  // namespace brisko::windows
