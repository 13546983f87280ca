/*
 * Builds the tray menu from the click-effect manager's state and carries out what the user picks
 * in it. Platform callbacks arrive in the two handlers, which act at once or start a coroutine
 * that keeps the tray alive while it runs. The effect and trail actions store the new state in the
 * manager first, then replace the whole menu from that state, then act on the effect or trail
 * itself. The outside actions come in through TrayServices, where an entry may be empty, so each
 * use either tests it or relies on a default set in the constructor.
 */
#include "src/tray/tray.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "foundation/log.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/shell.h"
#include "src/screens/types.h"

namespace brisko::tray {
namespace {

using platform::tray::IconEvent;
using platform::tray::Menu;
using platform::tray::MenuItem;

// The effect items in display order (a different order from the effect numbers).
struct EffectLabel {
  // Serves as the menu item's id and is compared with the manager's active effect id to place the
  // mark.
  std::string_view id;
  std::string_view label;
};
constexpr EffectLabel kEffectItems[] = {
    {"effect_particles", "粒子爆炸"}, {"effect_ripple", "扩散光圈"}, {"effect_heart", "爱心"},
    {"effect_firework2", "烟花1"},    {"effect_firework3", "烟花2"}, {"effect_disable", "禁用所有"},
};

// The mark is part of the label text, so a change of state shows up when the menu is built again.
// Inactive labels get two blanks in place of the mark and its space.
std::string marked(bool active, std::string_view label) {
  return std::string(active ? "✓ " : "  ") + std::string(label);
}

}  // namespace

// Uses nothing but its arguments. The ids given here are the ones handle_menu_event() tests for,
// so the two must change together. An effect id that matches no entry leaves all effects unmarked,
// while exactly one of the two trail items is marked in either state.
Menu build_tray_menu(std::string_view current_effect_id, bool trail_enabled) {
  std::vector<MenuItem> effects;
  for (const auto& e : kEffectItems) {
    effects.push_back(
        MenuItem::item(std::string(e.id), marked(e.id == current_effect_id, e.label)));
  }
  effects.push_back(MenuItem::separator());
  effects.push_back(MenuItem::item("trail_enable", marked(trail_enabled, "启用拖尾")));
  effects.push_back(MenuItem::item("trail_disable", marked(!trail_enabled, "禁用拖尾")));
  return {MenuItem::item("show_main", "打开主窗口"),
          MenuItem::submenu("鼠标特效", std::move(effects)), MenuItem::separator(),
          MenuItem::item("quit", "退出应用")};
}

Tray::Tray(std::shared_ptr<click_show::ClickShowManager> manager, TrayServices services,
           TrayTiming timing)
    : manager_(std::move(manager)), services_(std::move(services)), timing_(timing) {
  // These two get defaults because refresh_tray_menu() calls them without a test. The other
  // services may stay empty.
  if (!services_.tray_exists) {
    services_.tray_exists = [] { return platform::tray::exists(kTrayId); };
  }
  if (!services_.set_menu) {
    services_.set_menu = [](Menu m) { return platform::tray::set_menu(kTrayId, std::move(m)); };
  }
}

// The coroutine lambda captures nothing and takes the tray and the task as parameters. Parameters
// are moved into the coroutine's frame, whereas captures would die with the temporary lambda while
// the task is still suspended. shared_from_this() requires that the tray is owned by a shared_ptr.
template <class F>
void Tray::start(F task) {
  // The task holds the tray alive until it ends.
  runtime::spawn([](std::shared_ptr<Tray> self, F t) -> runtime::awaitable<void> {
    co_await t(*self);
  }(shared_from_this(), std::move(task)));
}

Menu Tray::current_menu() {
  // The manager's lock first, then each field's own lock, each held only for the copy.
  std::shared_lock lock(manager_->lock());
  return build_tray_menu(manager_->active_effect_menu_id.get(), manager_->trail_enabled.get());
}

Status Tray::create() {
  platform::tray::TrayOptions options;
  options.id = std::string(kTrayId);
  options.menu = current_menu();
  // The callbacks are handed to the platform, so they hold weak references: they do not keep the
  // tray alive, and an event that comes after its end does nothing.
  std::weak_ptr<Tray> weak = weak_from_this();
  options.on_menu = [weak](std::string_view id) {
    if (auto self = weak.lock()) self->handle_menu_event(id);
  };
  options.on_icon = [weak](IconEvent e) {
    if (auto self = weak.lock()) self->handle_icon_event(e);
  };
  if (auto r = platform::tray::create(std::move(options)); !r) return r;
  // Reached when the icon was created. The menu is set once more after one refresh interval.
  start([](Tray& t) { return t.rebuild_tray_menu(); });
  return ok();
}

void Tray::handle_icon_event(IconEvent event) {
  if (event != IconEvent::LeftClickUp) return;
  if (services_.show_main_window) services_.show_main_window();
}

void Tray::handle_menu_event(std::string_view id) {
  log::debug(kTarget, "📋 菜单事件触发: {}", id);
  if (id == "quit") {
    // A missing is_recording counts as not recording, which exits at once. While recording, the
    // quit has to wait for the user's answer and so moves into a coroutine.
    if (services_.is_recording && services_.is_recording()) {
      start([](Tray& t) { return t.confirm_quit_while_recording(); });
    } else {
      log::info(kTarget, "✅ 从托盘退出应用（无录制）");
      if (services_.exit_app) services_.exit_app(0);
    }
  } else if (id == "show_main") {
    if (services_.show_main_window) services_.show_main_window();
  } else if (click_show::effect_by_menu_id(id)) {
    // The id is a view that may not outlive this callback, so the task gets its own copy.
    start([owned = std::string(id)](Tray& t) { return t.switch_effect_from_tray(owned); });
  } else if (id == "trail_enable") {
    log::debug(kTarget, "启用拖尾");
    start([](Tray& t) { return t.enable_trail_from_tray(); });
  } else if (id == "trail_disable") {
    log::debug(kTarget, "禁用拖尾");
    start([](Tray& t) { return t.disable_trail_from_tray(); });
  }
}

// Takes the snapshot of the state first and has released the manager's lock by the time the
// platform is called. The two failures are kept apart so that callers can log them differently.
Tray::RefreshResult Tray::refresh_tray_menu() {
  Menu menu = current_menu();
  if (!services_.tray_exists()) return {Refresh::TrayMissing, {}};
  if (auto r = services_.set_menu(std::move(menu)); !r) return {Refresh::SetFailed, r.error()};
  return {Refresh::Done, {}};
}

runtime::awaitable<void> Tray::switch_effect_from_tray(std::string id) {
  auto effect = click_show::effect_by_menu_id(id);
  if (!effect) co_return;
  {
    // A shared lock is enough for writing because each field has its own lock. The block ends
    // before the refresh, which takes the manager's lock again, and before the co_await, so the
    // lock is not held across a suspension.
    std::shared_lock lock(manager_->lock());
    manager_->active_effect_menu_id.set(id);
  }
  log::debug(kTarget, "✅ 状态已更新为: {}", id);
  auto refreshed = refresh_tray_menu();
  // All three outcomes carry on to the effect switch: a menu that could not be updated does not
  // stop the effect.
  switch (refreshed.outcome) {
    case Refresh::TrayMissing:
      log::error(kTarget, "❌ 找不到 main 托盘");
      break;
    case Refresh::SetFailed:
      log::error(kTarget, "❌ set_menu 失败: {}", refreshed.error);
      break;
    case Refresh::Done:
      log::debug(kTarget, "✅ 菜单已成功通过 set_menu 更新");
      break;
  }
  // (No co_await inside ?: below: g++ 12 mis-destroys such temporaries.)
  Status switched = fail("click effects are not available");
  // With no service set, the failure prepared above stays in place and is logged. The stored id is
  // not rolled back when the switch fails.
  if (services_.switch_effect) switched = co_await services_.switch_effect(effect->number);
  if (!switched) log::error(kTarget, "❌ 切换特效失败: {}", switched.error());
}

// Stores the flag, refreshes the menu, picks a screen, opens the effect window there, and
// announces the trail last. Each early return leaves the stored flag on but skips the
// announcement.
runtime::awaitable<void> Tray::enable_trail_from_tray() {
  {
    std::shared_lock lock(manager_->lock());
    manager_->trail_enabled.set(true);
  }
  if (refresh_tray_menu().outcome != Refresh::TrayMissing) log::debug(kTarget, "✅ 拖尾菜单已更新");
  Result<ScreenChoice> state =
      services_.screen_state ? services_.screen_state() : fail("screens are not available");
  if (!state) {
    log::error(kTarget, "❌ 获取屏幕状态失败: {}", state.error());
    co_return;
  }
  std::uint32_t screen_id = 0;
  // A selected screen takes precedence. An id that cannot be parsed ends the action and does not
  // fall back to the primary screen.
  if (state->selected_screen_id) {
    auto parsed = screens::parse_screen_id(*state->selected_screen_id);
    if (!parsed) {
      log::error(kTarget, "❌ 无效的屏幕ID: {}", *state->selected_screen_id);
      co_return;
    }
    screen_id = *parsed;
  } else {
    const ScreenChoice::Screen* primary = nullptr;
    for (const auto& s : state->screens) {
      if (s.primary) {
        primary = &s;
        break;
      }
    }
    // Also met when there are screens but none is marked as primary.
    if (primary == nullptr) {
      log::error(kTarget, "❌ 没有找到任何屏幕");
      co_return;
    }
    screen_id = primary->id;
  }
  Status shown = fail("the click-effect window is not available");
  if (services_.create_click_show_window) {
    shown = co_await services_.create_click_show_window(screen_id);
  }
  if (!shown) {
    log::error(kTarget, "❌ 创建或显示点击特效窗口失败: {}", shown.error());
    co_return;
  }
  // Comes after the window call has succeeded, so that the window is there when the change is
  // announced.
  click_show::set_trail_enabled_and_emit(true, true);
  log::debug(kTarget, "✅ 拖尾已启用");
}

// Needs no screen or window, so it waits for nothing. The co_return makes it a coroutine, as
// start() awaits what the task returns.
runtime::awaitable<void> Tray::disable_trail_from_tray() {
  {
    std::shared_lock lock(manager_->lock());
    manager_->trail_enabled.set(false);
  }
  if (refresh_tray_menu().outcome != Refresh::TrayMissing) {
    log::debug(kTarget, "✅ 禁用拖尾菜单已更新");
  }
  click_show::set_trail_enabled_and_emit(false, true);
  log::debug(kTarget, "✅ 拖尾已禁用");
  co_return;
}

runtime::awaitable<void> Tray::confirm_quit_while_recording() {
  bool confirmed = false;
  // Without a confirm service the answer stays false and the program keeps running.
  if (services_.confirm_quit) confirmed = co_await services_.confirm_quit();
  if (!confirmed) {
    log::debug(kTarget, "❌ 用户从托盘取消退出");
    co_return;
  }
  log::info(kTarget, "✅ 用户从托盘确认退出，停止录制...");
  // A failed stop is logged but does not cancel the exit, since the user has already confirmed it.
  Status stopped = fail("没有正在进行的录制");
  if (services_.stop_screen_recording) stopped = co_await services_.stop_screen_recording();
  if (stopped) {
    log::info(kTarget, "✅ 录制已停止");
  } else {
    log::error(kTarget, "❌ 停止录制失败: {}", stopped.error());
  }
  // The quick stop leaves the recording threads running, and a stop that failed may have met a
  // recording stopped meanwhile by someone else: the file is only complete once its encoder and
  // mixer have finished, so wait for them (bounded) before the exit.
  if (services_.wait_recording_finished) co_await services_.wait_recording_finished();
  co_await runtime::sleep_for(timing_.quit_delay);
  // The camera is stopped before exit_app, the last step here.
  if (services_.try_stop_camera) services_.try_stop_camera();
  if (services_.exit_app) services_.exit_app(0);
}

// A single delayed refresh, with its outcome ignored.
runtime::awaitable<void> Tray::rebuild_tray_menu() {
  co_await runtime::sleep_for(timing_.refresh_interval);
  (void)refresh_tray_menu();
}

// Polls the manager so that changes made outside the tray reach the menu as well. The starting
// values stand for no effect and no trail, so the first pass refreshes unless the manager holds
// just that.
runtime::awaitable<void> Tray::tray_menu_refresh_loop() {
  std::string last_effect_id;
  bool last_trail = false;
  while (!stop_loop_) {
    co_await runtime::sleep_for(timing_.refresh_interval);
    // Tested again after the sleep so that a stop requested meanwhile does not touch the menu. A
    // stop can therefore take up to one interval to be noticed.
    if (stop_loop_) break;
    std::string effect_id;
    bool trail;
    {
      std::shared_lock lock(manager_->lock());
      effect_id = manager_->active_effect_menu_id.get();
      trail = manager_->trail_enabled.get();
    }
    if (effect_id == last_effect_id && trail == last_trail) continue;
    auto refreshed = refresh_tray_menu();
    if (refreshed.outcome == Refresh::TrayMissing) {
      log::error(kTarget, "❌ 重建托盘菜单失败: 托盘不存在");
    } else if (refreshed.outcome == Refresh::SetFailed) {
      log::error(kTarget, "❌ 重建托盘菜单失败: 菜单更新失败: {}", refreshed.error);
    }
    // Remembered whether or not the rebuild worked: a failure is retried on the next change.
    last_effect_id = std::move(effect_id);
    last_trail = trail;
  }
}

// Fills in the parts that the shell alone can do. The recording, camera, effect and screen
// services are left empty for the caller to set.
TrayServices shell_services() {
  TrayServices s;
  s.show_main_window = [] {
    (void)shell::show_window("screen");
    (void)shell::focus_window("screen");
  };
  s.exit_app = [](int code) { shell::exit(code); };
  s.confirm_quit = []() -> runtime::awaitable<bool> {
    bool answer = false;
    // Turns the dialog's callback into something that can be awaited: the coroutine is suspended
    // here until the handler is posted.
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
          // Counts as outstanding work, so the executor's context does not run dry and stop while
          // the dialog is open.
          auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          // The handler can be moved but not copied. Holding it through a shared_ptr lets the
          // dialog callback be copied.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          shell::MessageOptions o;
          o.kind = shell::MessageKind::Warning;
          o.title = "确认退出";
          o.text = "正在录制中，退出应用将停止录制。是否继续退出？";
          o.buttons = shell::Buttons::OkCancel;
          o.ok_label = "退出";
          o.cancel_label = "取消";
          shell::message_dialog(std::move(o), [&answer, shared, guard](bool confirmed) mutable {
            // The reference stays valid because the suspended coroutine's frame owns answer. It
            // must be written before the post, which may resume the coroutine at once on another
            // thread.
            answer = confirmed;
            // Posting resumes the coroutine on its own executor and not inside the dialog's
            // callback. The handler is moved out, so the callback may run one time.
            boost::asio::post(guard.get_executor(), std::move(*shared));
          });
        },
        boost::asio::use_awaitable);
    co_return answer;
  };
  return s;
}

}  // namespace brisko::tray
