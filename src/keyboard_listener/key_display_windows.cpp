/*
 * Creates, shows and closes the two keyboard display windows. What differs between them is kept in
 * two constant Kind records, and one pair of coroutines serves both. Creation looks for an
 * existing window first; otherwise it picks a screen, computes the place in physical pixels,
 * builds the window, corrects size and position, shows it and starts the keyboard listener.
 * display_window_opened and display_window_closed tell the listener which windows receive key
 * events. Most shell steps end the command when they fail, with a text naming the step and the
 * window.
 */
#include "src/keyboard_listener/key_display_windows.h"

#include <algorithm>
#include <cmath>

#include "foundation/log.h"
#include "foundation/numeric.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/shell.h"
#include "src/keyboard_listener/keyboard_listener.h"
#include "src/screens/manager.h"

namespace brisko::keyboard_listener {
namespace {

constexpr std::string_view kLogTarget = "recorder_lib";

struct Kind {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;              // logical
  int height;             // logical
  std::string_view name;  // in the error texts: "键盘" or "全键盘"
};

constexpr Kind kStrip{
    kKeyboardDisplayLabel, "/keyboard-display", "键盘按键实时显示", 400, 70, "键盘"};
constexpr Kind kFull{
    kFullKeyboardDisplayLabel, "/full-keyboard-display", "全键盘实时显示", 840, 350, "全键盘"};

const Kind& kind_of(DisplayKind k) {
  return k == DisplayKind::Strip ? kStrip : kFull;
}

// Joins an error text around the window's name: "显示", "键盘" and "实时显示窗口失败: " give "显示键盘实时显示窗口失败: "
// followed by the cause.
std::string text(std::string_view a, std::string_view name, std::string_view b,
                 const std::string& cause) {
  return std::string(a) + std::string(name) + std::string(b) + cause;
}

std::uint32_t physical(double v) {
  // Written as a negation so that NaN also gives 0. The upper limit keeps the cast within range,
  // since converting a larger double would be undefined.
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

}  // namespace

// The screen's position and size are taken as physical pixels, and its dpi field as a scale factor
// for the logical sizes and margins. For the strip on a 1920 x 1080 screen at 0, 0 with scale 1.5,
// x is 20 * 1.5 = 30, y is 1080 - 105 - 75 = 900, and the size is 600 x 105.
DisplayPlacement display_placement(DisplayKind k, const screens::ScreenInfo& s) {
  const Kind& kind = kind_of(k);
  const double scale = s.dpi;
  const double x = s.x + 20 * scale;
  const double y = s.y + ((static_cast<double>(s.height) - kind.height * scale) - 50 * scale);
  return {saturating_i32(x), saturating_i32(y), physical(kind.width * scale),
          physical(kind.height * scale)};
}

runtime::awaitable<Status> create_display_window(DisplayKind k,
                                                 const screens::ScreenManager& screens) {
  const Kind& kind = kind_of(k);
  // A local of the coroutine, so it outlives the jobs that capture it by reference across the
  // suspensions.
  const std::string label(kind.label);
  // Shell calls wait for the main thread: they run on the blocking pool, as named jobs that
  // capture by reference (g++ 12 mishandles temporaries and by-value captures here).
  auto exists_job = [&] { return shell::window_exists(label); };
  // A window that exists is brought back where it is, without being moved or resized.
  if (co_await runtime::run_blocking(exists_job)) {
    auto show_job = [&] { return shell::show_window(label); };
    if (auto shown = co_await runtime::run_blocking(show_job); !shown) {
      co_return fail(text("显示", kind.name, "实时显示窗口失败: ", shown.error()));
    }
    auto focus_job = [&] { return shell::focus_window(label); };
    if (auto focused = co_await runtime::run_blocking(focus_job); !focused) {
      co_return fail(text("设置", kind.name, "实时显示窗口焦点失败: ", focused.error()));
    }
    display_window_opened(label);
    co_return ok();
  }
  // Held in a local because the screen is handed back as a pointer, which is null when there is no
  // screen to use.
  const screens::ScreenState state = screens.get_state();
  const screens::ScreenInfo* chosen = screens::selected_or_primary(state);
  if (chosen == nullptr) co_return fail("没有找到可用的显示器");
  const DisplayPlacement at = display_placement(k, *chosen);

  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = label;
  o.url = std::string(kind.url);
  o.title = std::string(kind.title);
  // The window is built with its logical size; the physical size for the chosen screen's scale is
  // set after it exists.
  o.width = kind.width;
  o.height = kind.height;
  o.x = at.x;
  o.y = at.y;
  o.styles.top_most = true;
  auto build_job = [&] { return textscale::build_with_text_scale(o); };
  if (auto built = co_await runtime::run_blocking(build_job); !built) {
    co_return fail(text("创建", kind.name, "实时显示窗口失败: ", built.error()));
  }
  // Marked before the listener starts, because key events are not sent to a window that is not
  // marked open.
  display_window_opened(label);
  // The placement can hold values up to 4294967295, so they are limited to the largest int before
  // the cast.
  const int w = static_cast<int>(std::min<std::uint32_t>(at.width, 0x7FFFFFFF));
  const int h = static_cast<int>(std::min<std::uint32_t>(at.height, 0x7FFFFFFF));
  auto size_job = [&] { return shell::set_window_physical_size(label, w, h); };
  if (auto sized = co_await runtime::run_blocking(size_job); !sized) {
    co_return fail(text("设置", kind.name, "显示窗口尺寸失败: ", sized.error()));
  }
  auto move_job = [&] { return shell::set_window_physical_position(label, at.x, at.y); };
  if (auto moved = co_await runtime::run_blocking(move_job); !moved) {
    co_return fail(text("设置", kind.name, "显示窗口位置失败: ", moved.error()));
  }
  // Shown after sizing and moving, so those corrections come before the explicit show.
  auto show_job = [&] { return shell::show_window(label); };
  if (auto shown = co_await runtime::run_blocking(show_job); !shown) {
    co_return fail(text("显示", kind.name, "实时显示窗口失败: ", shown.error()));
  }
  if (k == DisplayKind::Strip) {
    auto mark_job = [&] {
      return shell::eval(label, "document.body.setAttribute('keyboard-display-window', 'true');");
    };
    // Only the strip's page gets this attribute. Failing to set it is logged and does not fail the
    // command.
    if (auto marked = co_await runtime::run_blocking(mark_job); !marked) {
      log::debug(kLogTarget, "⚠️ 设置键盘显示窗口属性失败: {}", marked.error());
    }
  }
  // A listener that is already running answers ok, so opening the second window shares it. If it
  // cannot start, the window stays and the command still succeeds.
  if (auto started = start_keyboard_listener(); !started) {
    log::warn(kLogTarget, "⚠️ 启动键盘监听器失败: {}", started.error());
  }
  co_return ok();
}

runtime::awaitable<Status> close_display_window(DisplayKind k) {
  const Kind& kind = kind_of(k);
  const std::string label(kind.label);
  pause_keyboard_listener();
  auto exists_job = [&] { return shell::window_exists(label); };
  // A window that is already gone counts as closed. If closing fails, the function returns early
  // and the window stays marked open.
  if (co_await runtime::run_blocking(exists_job)) {
    auto close_job = [&] { return shell::close_window(label); };
    if (auto closed = co_await runtime::run_blocking(close_job); !closed) {
      co_return fail(text("关闭", kind.name, "实时显示窗口失败: ", closed.error()));
    }
  }
  display_window_closed(label);
  co_return ok();
}

namespace {
// The command table takes plain functions, so these four wrappers fix the window kind that the
// shared coroutines need as an argument.
runtime::awaitable<Status> create_strip(screens::ScreenManager& s) {
  co_return co_await create_display_window(DisplayKind::Strip, s);
}
runtime::awaitable<Status> create_full(screens::ScreenManager& s) {
  co_return co_await create_display_window(DisplayKind::FullKeyboard, s);
}
runtime::awaitable<Status> close_strip() {
  co_return co_await close_display_window(DisplayKind::Strip);
}
runtime::awaitable<Status> close_full() {
  co_return co_await close_display_window(DisplayKind::FullKeyboard);
}
}  // namespace

void register_keyboard_display_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  // Only the create commands need the screen manager, because closing involves no placement.
  const State<screens::ScreenManager> screens{"screenManager"};
  t.add_async("create_keyboard_display_window", &create_strip, screens);
  t.add_async("create_full_keyboard_display_window", &create_full, screens);
  t.add_async("close_keyboard_display_window", &close_strip);
  t.add_async("close_full_keyboard_display_window", &close_full);
}

}  // namespace brisko::keyboard_listener
