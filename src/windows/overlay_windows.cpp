/*
 * Places and shows the recording toolbar, the capture-area picker and the border around the
 * recorded area. Each command takes the current screens from `ScreenManager`, picks one, computes
 * a physical-pixel geometry, and builds the window. It then sets size and position again in
 * physical pixels before showing it. The geometry and screen-choice functions near the end touch
 * no window, so they can be checked with plain numbers. Two callbacks installed from outside, the
 * recording probe and the background source, are the shared state, each under its own mutex.
 */
#include "src/windows/overlay_windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>

#include "foundation/log.h"
#include "foundation/numeric.h"
#include "foundation/runtime.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/shell.h"
#include "src/screens/manager.h"

namespace brisko::windows {
namespace {

using screens::ScreenInfo;
using screens::ScreenManager;
using screens::ScreenState;
constexpr std::string_view kTarget = "recorder_lib";

// Converts by dropping the fraction, with both ends capped, because casting a double outside the
// target's range is undefined. 349.6 gives 349, and -5 gives 0.
uint32_t saturating_u32(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// Floats print without a fraction when whole (280, not 280.0).
std::string plain(double v) {
  // The bound of 1e15 keeps the cast well inside `long long`; larger values, infinities and NaN
  // are left to the formatter.
  if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  return fmt::format("{}", v);
}

// The bar's logical height; its result panel is several times higher.
constexpr int kBarHeight = 40;

std::mutex g_probe_mutex;  // guards g_recording_running
std::function<bool()> g_recording_running;

// Without a probe it answers that no recording runs. The probe is called while the mutex is held,
// so it must not call `set_recording_running_probe`, which would lock the same mutex again.
bool recording_runs() {
  std::lock_guard lock(g_probe_mutex);
  return g_recording_running ? g_recording_running() : false;
}

std::mutex g_background_mutex;  // guards g_background
CaptureBackgroundSource g_background;

// Returns a copy, so the capture, which may take a while, runs after the lock is released.
CaptureBackgroundSource background_source() {
  std::lock_guard lock(g_background_mutex);
  return g_background;
}

// ---- Recording toolbar ---------------------------------------------------------------------

}  // namespace

void set_recording_running_probe(std::function<bool()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_recording_running = std::move(probe);
}

// An empty source is allowed: the picker then opens without a background picture.
void set_capture_background_source(CaptureBackgroundSource source) {
  std::lock_guard lock(g_background_mutex);
  g_background = std::move(source);
}

namespace {

// Creates the bar or reuses the open one, then moves it to the chosen screen and shows or
// minimizes it. Without arguments the bar is 280 logical pixels wide and is shown. Errors in
// building, navigating, sizing or placing end the command; failures to show, focus or minimize are
// ignored.
runtime::awaitable<Status> show_recording_toolbar_window(ScreenManager& manager,
                                                         std::optional<double> window_width,
                                                         std::optional<bool> should_minimize) {
  // One snapshot serves the whole command, so the screen cannot change between the choice and the
  // geometry.
  const ScreenState state = manager.get_state();
  auto screen = toolbar_screen(state);
  if (!screen) co_return fail("没有找到可用的屏幕");
  log::debug(kTarget, " 录制工具栏目标屏幕: {}, 物理起点=({}, {}), 物理分辨率={}x{}, DPI={:.2f}",
             screen->name, screen->x, screen->y, screen->width, screen->height, screen->dpi);
  const double width = window_width.value_or(280.0);
  const ToolbarGeometry g = toolbar_geometry(*screen, width);
  log::debug(
      kTarget,
      "📍 录制工具栏窗口: 逻辑尺寸={}x{}, 物理尺寸={}x{}, 物理位置=({:.0f}, {:.0f}), DPI={:.2f}",
      plain(width), 40, g.width_px, g.height_px, g.x, g.y, screen->dpi);
  const bool minimize = should_minimize.value_or(false);
  // Taken before the build, since afterwards the label exists in both cases. It selects the branch
  // here and the log text at the end.
  const bool existed = shell::window_exists(kToolbarLabel);
  if (existed) {
    log::debug(kTarget, "♻️ 更新现有录制工具栏窗口位置");
    // A bar that no recording runs in and that has grown into its result panel (the finished
    // file, a failure, the question about the pieces) still shows the last recording: its page
    // starts over with the new one. A bar that counts down is left as it is.
    auto shown = shell::window_geometry(kToolbarLabel);
    // The limit is 80: a reported height of 80 keeps the page and 81 reloads it. If the geometry
    // cannot be read, the page is kept.
    if (!recording_runs() && shown && shown->height > kBarHeight * 2) {
      if (auto r = shell::navigate(kToolbarLabel, "/recording-toolbar"); !r) {
        co_return fail("创建录制工具栏窗口失败: " + r.error());
      }
    }
  } else {
    shell::WindowOptions o;
    o.label = std::string(kToolbarLabel);
    o.url = "/recording-toolbar";
    o.title = "录制工具栏";
    // At least 1, so a zero or negative width from the page still gives a size a window can have.
    o.width = std::max(1, saturating_i32(std::round(width)));
    // The same 40 is used in `toolbar_geometry` and in `kBarHeight`; the three must change
    // together, or the bar's size, its place and the check for the result panel no longer agree.
    o.height = 40;
    o.x = saturating_i32(g.x);
    o.y = saturating_i32(g.y);
    o.resizable = false;
    o.visible = false;
    o.decorated = false;
    o.always_on_top = true;
    if (auto r = shell::create_window(o); !r)
      co_return fail("创建录制工具栏窗口失败: " + r.error());
    textscale::apply_text_scale_to_window(kToolbarLabel);
  }
  // The bar's logical size on this screen's scale, as physical pixels.
  if (auto r = shell::set_window_physical_size(
          kToolbarLabel, static_cast<int>(std::max(1u, std::min(g.width_px, 32767u))),
          static_cast<int>(std::max(1u, std::min(g.height_px, 32767u))));
      !r) {
    co_return fail("设置窗口尺寸失败: " + r.error());
  }
  // Runs for a reused bar as well, which is how an open bar follows the user to another selected
  // screen.
  if (auto r = shell::set_window_physical_position(kToolbarLabel, saturating_i32(g.x),
                                                   saturating_i32(g.y));
      !r) {
    co_return fail("设置窗口位置失败: " + r.error());
  }
  if (minimize) {
    (void)shell::minimize_window(kToolbarLabel);
    if (existed) {
      log::debug(kTarget, "✅ 录制工具栏窗口位置已更新并最小化");
    } else {
      log::debug(kTarget, "✅ 录制工具栏窗口已创建并最小化");
    }
  } else {
    (void)shell::show_window(kToolbarLabel);
    (void)shell::focus_window(kToolbarLabel);
    if (existed) {
      log::debug(kTarget, "✅ 录制工具栏窗口位置已更新并显示在屏幕: {}", screen->name);
    } else {
      log::debug(kTarget, "✅ 录制工具栏窗口已创建并显示在屏幕: {}", screen->name);
    }
  }
  co_return ok();
}

// ---- Capture-area window -------------------------------------------------------------------

runtime::awaitable<Status> show_capture_area_window(ScreenManager& manager,
                                                    std::optional<uint32_t> screen_id) {
  // Always starts from a new window: one already open is closed first, and the pause gives the
  // close time to finish before the same label is built again.
  if (shell::window_exists(kCaptureAreaLabel)) {
    (void)shell::close_window(kCaptureAreaLabel);
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
  }
  // Read after the pause, so the choice rests on the screens as they are now.
  const ScreenState state = manager.get_state();
  log::debug(kTarget, "📺 ScreenManager 有 {} 个屏幕", state.screens.size());
  if (state.screens.empty()) co_return fail("没有找到任何屏幕");
  // An id that is no longer in the list falls back to the primary screen instead of failing.
  auto screen = screen_or_primary(state.screens, screen_id);
  if (!screen) co_return fail("没有找到可用的屏幕");
  log::debug(kTarget, "✅ 选中屏幕: {} (ID={}, 逻辑: {}x{} @ {}, {}, DPI={:.2f})", screen->name,
             screen->id, screen->width, screen->height, screen->x, screen->y, screen->dpi);
  log::debug(kTarget, "📐 窗口参数（物理像素）: 尺寸={}x{}, 位置=({}, {}), DPI={:.2f}",
             screen->width, screen->height, screen->x, screen->y, screen->dpi);
  // The screen as it is now, before the window covers it: the page shows it under the
  // selection, so the user picks the area on a still picture of the screen.
  std::optional<std::string> background;
  if (auto source = background_source()) {
    const ScreenInfo picked = *screen;
    // The capture runs as a blocking job. Capturing `source` and `picked` by reference works
    // because this coroutine waits for the job, and its locals live until then.
    auto taken = co_await runtime::run_blocking([&] { return source(picked); });
    if (taken) {
      background = std::move(*taken);
    } else {
      // A failed capture costs only the still picture; the picker opens anyway.
      log::warn(kTarget, "⚠️ 截取屏幕背景失败: {}", taken.error());
    }
  }
  // The size is kept between 1 and 32767, so a screen reported with width 0 still yields a valid
  // window. The same two values go to the builder and to the physical resize below.
  const int width = static_cast<int>(std::clamp<uint32_t>(screen->width, 1, 32767));
  const int height = static_cast<int>(std::clamp<uint32_t>(screen->height, 1, 32767));
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = std::string(kCaptureAreaLabel);
  o.url = "/capture-area";
  o.title = "选择录制区域";
  o.width = width;
  o.height = height;
  o.x = screen->x;
  o.y = screen->y;
  o.focus = false;
  // Never takes the focus from the program being recorded, and has no taskbar entry.
  o.styles.no_activate = true;
  o.styles.tool_window = true;
  if (auto r = shell::create_window(o); !r)
    co_return fail("创建 capture-area 窗口失败: " + r.error());
  textscale::apply_text_scale_to_window(kCaptureAreaLabel);
  // The physical size is set again after the build so that the window covers the screen pixel for
  // pixel, whatever scale the builder's units have.
  if (auto r = shell::set_window_physical_size(kCaptureAreaLabel, width, height); !r) {
    co_return fail("设置 capture-area 窗口尺寸失败: " + r.error());
  }
  if (auto r = shell::set_window_physical_position(kCaptureAreaLabel, screen->x, screen->y); !r) {
    co_return fail("设置 capture-area 窗口位置失败: " + r.error());
  }
  // Position and size are passed on as the screen reports them, with its `dpi` value as
  // `scale_factor`, so the page has what it needs to convert a selection.
  const nlohmann::json info = {
      {"screen_id", screen->id},
      {"screen_name", screen->device_name},
      {"position", {{"x", screen->x}, {"y", screen->y}}},
      {"size", {{"width", screen->width}, {"height", screen->height}}},
      {"scale_factor", screen->dpi},
  };
  // A failure here ends the command with the window already built; the next call finds it by its
  // label and closes it first.
  if (auto r = shell::emit("capture-screen-info", info); !r) {
    co_return fail("发送屏幕信息事件失败: " + r.error());
  }
  // Both are kept for the window's page, which is usually still loading and not yet listening.
  (void)shell::emit_retained(kCaptureAreaLabel, "capture-screen-info", info);
  if (background) {
    // A picture that cannot be delivered is logged only, since the page can select an area without
    // it.
    if (auto r = shell::emit_retained(kCaptureAreaLabel, "capture-screen-background", *background);
        !r) {
      log::warn(kTarget, "⚠️ 发送背景图片失败: {}", r.error());
    }
  }
  log::debug(kTarget, "✅ capture-area 窗口已设置 WS_EX_NOACTIVATE 样式");
  co_await runtime::sleep_for(std::chrono::milliseconds(50));
  if (auto r = shell::show_window_without_focus(kCaptureAreaLabel); !r) {
    co_return fail("显示 capture-area 窗口失败: " + r.error());
  }
  // Mapped without taking the focus, the picker then takes the keyboard on purpose: its page
  // confirms with Enter and cancels with Escape, keys that would otherwise reach the window
  // beneath (the recorder, where Enter presses the button that opened the picker again).
  (void)shell::set_focusable(kCaptureAreaLabel, true);
  (void)shell::focus_window(kCaptureAreaLabel);
  co_return ok();
}

// The screen picture the capture-area page may have been given; removed with the window.
void delete_capture_background() {
  // Every filesystem call here takes the error code, so none throws for a filesystem error. No
  // file is the ordinary case and returns without a log line.
  std::error_code ec;
  const auto path = std::filesystem::temp_directory_path(ec) / "brisko_capture_bg.jpg";
  if (ec || !std::filesystem::exists(path, ec)) return;
  if (std::filesystem::remove(path, ec) && !ec) {
    log::debug("recorder_lib", "✅ 背景图片已删除: {}", path.string());
  } else {
    log::warn("recorder_lib", "⚠️ 删除背景图片失败: {}", ec.message());
  }
}

// Closing when nothing is open counts as success, so the page may call it more than once.
runtime::awaitable<Status> close_capture_area_window() {
  if (!shell::window_exists(kCaptureAreaLabel)) co_return ok();
  if (auto r = shell::close_window(kCaptureAreaLabel); !r) {
    co_return fail("关闭 capture-area 窗口失败: " + r.error());
  }
  // The file is deleted in a separate task, and the command answers without waiting for it. The
  // lambda captures nothing, so nothing has to outlive this function.
  runtime::spawn([]() -> runtime::awaitable<void> {
    auto job = [] { delete_capture_background(); };
    co_await runtime::run_blocking(job);
  }());
  co_return ok();
}

// ---- Recording-area border ------------------------------------------------------------------

runtime::awaitable<Status> show_recording_area_border(ScreenManager& manager, int32_t x, int32_t y,
                                                      uint32_t width, uint32_t height,
                                                      uint32_t screen_id) {
  log::debug(kTarget, "📐 显示录制区域边框: 物理坐标位置=({}, {}), 物理尺寸={}x{}, 屏幕ID={}", x, y,
             width, height, screen_id);
  log::debug(kTarget, "📐 边框窗口渲染流程:");
  log::debug(kTarget,
             "  1️⃣ 前端传入坐标（相对于屏幕，物理像素）: ({}, {}, {}x{})", x,
             y, width, height);
  log::debug(kTarget, "  🔍 目标屏幕ID: {}", screen_id);
  // These defaults stay in force when the id is unknown: the border is then drawn as if the screen
  // began at (0, 0) with scale 1.0, and the command goes on after a warning.
  int32_t sx = 0, sy = 0;
  double s = 1.0;
  const ScreenState state = manager.get_state();
  auto found = std::find_if(state.screens.begin(), state.screens.end(),
                            [&](const ScreenInfo& si) { return si.id == screen_id; });
  if (found == state.screens.end()) {
    log::warn(kTarget, "  ⚠️ 未找到屏幕ID={}, 使用默认偏移(0, 0, DPI=1.0)",
              screen_id);
  } else {
    log::debug(kTarget, "  📺 目标屏幕: {} (物理起点: {}, {}, DPI: {:.2f}, 主屏: {})", found->name,
               found->x, found->y, found->dpi, found->is_primary);
    sx = found->x;
    sy = found->y;
    // `border_geometry` divides by the scale, so a zero or negative value is replaced by 1.0.
    s = found->dpi > 0 ? found->dpi : 1.0;
  }
  // The incoming position is relative to the screen; the result is absolute on the virtual desktop
  // and includes the margin for the frame.
  const BorderGeometry g = border_geometry(x, y, width, height, sx, sy, s);
  log::debug(kTarget, "  2️⃣ 边框宽度（物理像素）: {}", g.border_px);
  log::debug(kTarget, "  3️⃣ 虚拟桌面绝对坐标（物理像素）: ({}, {}, {}x{})",
             x + sx, y + sy, width, height);
  log::debug(kTarget, "  4️⃣ 边框窗口（虚拟桌面物理坐标）: ({}, {}, {}x{})", g.x,
             g.y, g.width, g.height);
  log::debug(
      kTarget,
      "  5️⃣ 边框窗口（虚拟桌面逻辑坐标）: ({:.2f}, {:.2f}, {:.2f}x{:.2f})",
      g.logical_x, g.logical_y, g.logical_width, g.logical_height);
  log::debug(kTarget, "🎨 准备渲染虚线边框:");
  log::debug(kTarget, "   📍 窗口位置（逻辑坐标）: ({:.2f}, {:.2f})", g.logical_x, g.logical_y);
  log::debug(kTarget, "   📐 窗口尺寸（逻辑坐标）: {:.2f}x{:.2f}", g.logical_width,
             g.logical_height);
  log::debug(kTarget, "   🖥️ 屏幕DPI: {}", s);
  log::debug(kTarget, "   🌐 屏幕偏移（物理坐标）: ({}, {})", sx, sy);
  log::debug(kTarget, "   📦 录制区域（屏幕相对物理坐标）: ({}, {}, {}x{})", x, y, width, height);
  // The border is rebuilt, not moved. The pause lets the old window go before its label is used
  // again.
  if (shell::window_exists(kBorderLabel)) {
    (void)shell::close_window(kBorderLabel);
    co_await runtime::sleep_for(std::chrono::milliseconds(150));
  }
  log::debug(kTarget, "🔨 创建新的录制区域边框窗口（逻辑坐标: {:.2f}, {:.2f}, 尺寸: {:.2f}x{:.2f}）",
             g.logical_x, g.logical_y, g.logical_width, g.logical_height);
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = std::string(kBorderLabel);
  // A blank page is enough, because the frame is drawn entirely by the style injected below.
  o.url = "about:blank";
  o.title = "录制区域边框";
  // The builder takes toolkit units; the frame is placed and sized in physical pixels right
  // after the build (below), whatever the toolkit's own scale.
  o.width = std::max(1, saturating_i32(std::min(g.logical_width, 32767.0)));
  o.height = std::max(1, saturating_i32(std::min(g.logical_height, 32767.0)));
  o.x = saturating_i32(g.logical_x);
  o.y = saturating_i32(g.logical_y);
  o.focus = false;
  // Clicks reach the windows beneath the frame; it stays above them and never takes the focus.
  o.styles.click_through = true;
  o.styles.top_most = true;
  o.styles.no_activate = true;
  o.styles.tool_window = true;
  if (auto r = shell::create_window(o); !r) {
    log::error(kTarget, "❌ 创建边框窗口失败: {}", r.error());
    co_return fail("创建边框窗口失败: " + r.error());
  }
  textscale::apply_text_scale_to_window(kBorderLabel);
  // This is the size that counts. It is cut to 32767 while still unsigned, so the cast to int
  // cannot turn a huge value negative.
  if (auto r = shell::set_window_physical_size(
          kBorderLabel, std::max(1, static_cast<int>(std::min<uint32_t>(g.width, 32767))),
          std::max(1, static_cast<int>(std::min<uint32_t>(g.height, 32767))));
      !r) {
    co_return fail("设置边框窗口尺寸失败: " + r.error());
  }
  if (auto r = shell::set_window_physical_position(kBorderLabel, g.x, g.y); !r) {
    co_return fail("设置边框窗口位置失败: " + r.error());
  }
  log::debug(kTarget, "✅ 边框窗口已创建（逻辑坐标）: ({:.2f}, {:.2f})", g.logical_x, g.logical_y);
  // Injected before the window is shown, so the user does not see it without its frame. If it
  // fails, the command ends without showing the window.
  if (auto r = shell::eval(kBorderLabel, std::string(kBorderStyleScript)); !r) {
    co_return fail("注入边框样式失败: " + r.error());
  }
  // Without a compositing manager the transparent inside would show black and hide the area:
  // only the frame's edge is kept visible.
  if (!shell::compositing())
    (void)shell::set_frame_shape(kBorderLabel, std::max(2, g.border_px / 2));
  // Showing without focus leaves the keyboard with the program being recorded; unlike the picker,
  // the border does not take it afterwards.
  if (auto r = shell::show_window_without_focus(kBorderLabel); !r) {
    co_return fail("显示边框窗口失败: " + r.error());
  }
  // Read back for the log only; a missing geometry does not affect the result.
  if (auto geometry = shell::window_geometry(kBorderLabel)) {
    log::debug(kTarget, "🔍 边框窗口可见性: {}", geometry->visible);
    log::debug(kTarget, "🔍 边框窗口最终位置: ({}, {})", geometry->x, geometry->y);
    log::debug(kTarget, "🔍 边框窗口最终尺寸: {}x{}", geometry->width, geometry->height);
  }
  // A missing handle is only a warning: the border is already on screen, and the command still
  // succeeds.
  if (!shell::native_handle(kBorderLabel)) {
    log::warn(kTarget, "⚠️ 无法获取窗口句柄，点击穿透功能可能不可用");
  }
  co_return ok();
}

// Succeeds when no border is open, so it can be called without checking first.
runtime::awaitable<Status> hide_recording_area_border() {
  if (!shell::window_exists(kBorderLabel)) co_return ok();
  if (auto r = shell::close_window(kBorderLabel); !r)
    co_return fail("关闭边框窗口失败: " + r.error());
  co_return ok();
}

}  // namespace

// Draws the dashed line as an outline, which takes no layout space, and the negative offset of the
// same 2px pulls it inside the window so it is not cut off at the edge. The style goes into the
// document element when the page has no head.
const std::string_view kBorderStyleScript =
    "(function(){var s=document.createElement('style');"
    "s.textContent='*{margin:0;padding:0;}"
    "html,body{width:100%;height:100%;overflow:hidden;background:transparent;}"
    "body{outline:2px dashed #3b82f6;outline-offset:-2px;pointer-events:none;}';"
    "(document.head||document.documentElement).appendChild(s);})();";

// Centres the bar horizontally and leaves 80 logical pixels below it. The screen's size is
// physical, so the logical lengths are multiplied by the scale. On a 2560 x 1440 screen at (0, 0)
// with scale 1.5 and a width of 280, the bar is 420 x 60, x = (2560 - 420) / 2 = 1070 and y = 1440
// - 60 - 120 = 1260.
ToolbarGeometry toolbar_geometry(const ScreenInfo& screen, double width_logical) {
  const double s = screen.dpi;
  ToolbarGeometry g;
  g.width_px = saturating_u32(width_logical * s);
  g.height_px = saturating_u32(40.0 * s);
  // Starts from the screen's own origin, so the result is a virtual-desktop position and may be
  // negative for a screen left of the origin. It stays a double; the caller converts it.
  g.x = screen.x + (static_cast<double>(screen.width) - width_logical * s) * 0.5;
  g.y = screen.y + (static_cast<double>(screen.height) - 40.0 * s) - 80.0 * s;
  return g;
}

// Copies the screen out of the state, so the result stays valid after the state is gone.
std::optional<ScreenInfo> toolbar_screen(const ScreenState& state) {
  if (const ScreenInfo* s = screens::selected_or_primary(state)) return *s;
  return std::nullopt;
}

// Looks for the id first and for the primary screen second. It does not fall back to the first
// entry: a list with neither a match nor a primary screen gives no value, and the caller must
// handle that.
std::optional<ScreenInfo> screen_or_primary(const std::vector<ScreenInfo>& screens,
                                            std::optional<uint32_t> id) {
  if (id) {
    for (const auto& s : screens) {
      if (s.id == *id) return s;
    }
  }
  for (const auto& s : screens) {
    if (s.is_primary) return s;
  }
  return std::nullopt;
}

// Grows the area by the frame and gives it in physical and logical pixels. An 800 x 600 area at
// (100, 50) on a screen at (1920, 0) with scale 1.5 has a border of 6 and an offset of 3. The
// window is then at (2017, 47) with size 812 x 612, or logically about (1344.67, 31.33) with size
// 541.33 x 408. The scale must be above zero.
BorderGeometry border_geometry(int32_t x, int32_t y, uint32_t width, uint32_t height,
                               int32_t screen_x, int32_t screen_y, double scale) {
  BorderGeometry g;
  g.border_px = saturating_i32(4.0 * scale);
  g.offset_px = saturating_i32(2.0 * scale);
  // 32-bit arithmetic that wraps instead of overflowing.
  const auto add = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  };
  const int32_t ax = add(x, screen_x), ay = add(y, screen_y);
  g.x = add(ax, -g.offset_px);
  g.y = add(ay, -g.offset_px);
  // Unsigned arithmetic, which wraps for sizes near the 32-bit limit; the cap at 32767 is applied
  // later, by the caller.
  g.width = width + 2u * static_cast<uint32_t>(g.border_px);
  g.height = height + 2u * static_cast<uint32_t>(g.border_px);
  // Derived from the finished physical values, so both forms describe the same rectangle.
  g.logical_x = g.x / scale;
  g.logical_y = g.y / scale;
  g.logical_width = g.width / scale;
  g.logical_height = g.height / scale;
  return g;
}

void register_overlay_window_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  // The bindings stand in the order of the function's parameters. The two optional ones arrive as
  // empty optionals when the page leaves them out, and the function then applies its own defaults.
  t.add_async("show_recording_toolbar_window", &show_recording_toolbar_window,
              State<ScreenManager>{"screenManager"}, OptionalJson<double>{"windowWidth"},
              OptionalJson<bool>{"shouldMinimize"});
  t.add_async("show_capture_area_window", &show_capture_area_window,
              State<ScreenManager>{"screenManager"}, OptionalJson<uint32_t>{"screenId"});
  t.add_async("close_capture_area_window", &close_capture_area_window);
  t.add_async("show_recording_area_border", &show_recording_area_border,
              State<ScreenManager>{"screenManager"}, Json<int32_t>{"x"}, Json<int32_t>{"y"},
              Json<uint32_t>{"width"}, Json<uint32_t>{"height"}, Json<uint32_t>{"screenId"});
  t.add_async("hide_recording_area_border", &hide_recording_area_border);
}

}  // namespace brisko::windows
