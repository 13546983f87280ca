/*
 * Puts the click-show manager behind named IPC commands. Handlers that finish without suspending
 * hold the manager's shared lock for their whole body; those that await window work take no lock
 * here and delegate to the functions that build, switch or close the overlay.
 * register_click_show_commands ties each name to its handler and says where every argument comes
 * from: shared state or a JSON field of the request.
 */
#include "src/click_show/commands.h"

#include "foundation/log.h"
#include "src/click_show/manager.h"
#include "src/screens/manager.h"

namespace brisko::click_show {
namespace {

constexpr std::string_view kCommandsTarget = "recorder_lib::models::click_show::commands";
using runtime::awaitable;
using Screens = screens::ScreenManager;

std::string_view on_off(bool on) {
  return on ? "启用" : "禁用";
}

awaitable<ClickShowConfig> get_click_show_config(ClickShowManager& m) {
  std::shared_lock outer(m.lock());
  log::debug(kCommandsTarget, "🎨 获取点击特效配置");
  co_return m.get_config();
}

awaitable<void> update_click_show_config(ClickShowManager& m, ClickShowConfig config) {
  std::shared_lock outer(m.lock());
  log::debug(kCommandsTarget, "🎨 更新点击特效配置");
  m.update_config(std::move(config));
  log::debug(kCommandsTarget, "✅ 点击特效配置已更新");
  co_return;
}

awaitable<void> toggle_click_show(ClickShowManager& m, bool enabled) {
  std::shared_lock outer(m.lock());
  log::debug(kCommandsTarget, "🎨 切换点击特效状态: {}", on_off(enabled));
  // Edits one field inside the config's own update, so the other settings stay as they are. The
  // outer lock is shared and would not by itself keep two writers apart.
  m.config.update([&](ClickShowConfig& c) { c.enabled = enabled; });
  log::debug(kCommandsTarget, "✅ 点击特效已{}", on_off(enabled));
  co_return;
}

awaitable<void> set_click_sound_enabled(ClickShowManager& m, bool enabled) {
  std::shared_lock outer(m.lock());
  log::debug(kCommandsTarget, "🔊 设置点击音效: {}", on_off(enabled));
  m.config.update([&](ClickShowConfig& c) { c.click_sound_enabled = enabled; });
  log::debug(kCommandsTarget, "✅ 点击音效已{}", on_off(enabled));
  co_return;
}

awaitable<bool> get_click_sound_enabled(ClickShowManager& m) {
  std::shared_lock outer(m.lock());
  co_return m.get_config().click_sound_enabled;
}

awaitable<Status> switch_click_show_effect(ClickShowManager& m, Screens& screens,
                                           std::uint32_t number) {
  // Bodies that suspend hold no lock of the manager (a lock is never held across a
  // suspension); its member locks guard each step.
  co_return co_await switch_click_show_effect_impl(m, screens, number);
}

// Without a screen id the selected screen is used, or the primary one if none is selected. A
// selected id that can't be parsed is an error and does not fall back to the primary screen.
awaitable<Status> create_or_show_click_show_window(ClickShowManager& m, Screens& screens,
                                                   std::optional<std::uint32_t> screen_id) {
  log::debug(kCommandsTarget, "🎨 创建或显示点击特效窗口 (屏幕ID: {})",
             screen_id ? std::to_string(*screen_id) : std::string("None"));
  std::uint32_t id = 0;
  if (screen_id) {
    id = *screen_id;
  } else {
    // false picks the short error text, without the parser's detail.
    auto chosen = default_overlay_screen_id(screens, false);
    if (!chosen) co_return fail(chosen.error());
    id = *chosen;
  }
  // Rejects an id that matches no current screen, and moves and shows an overlay that is already
  // open instead of building a second one.
  auto created = co_await create_click_show_window(m, screens, id);
  if (!created) co_return created;
  log::debug(kCommandsTarget, "✅ 点击特效窗口已创建或显示");
  co_return ok();
}

// Stops the mouse listener before the window goes, and succeeds even if no window is open.
awaitable<Status> close_click_show(ClickShowManager& m) {
  co_return co_await close_click_show_window(m);
}

awaitable<bool> is_click_show_window_created(ClickShowManager& m) {
  std::shared_lock outer(m.lock());
  co_return m.is_window_created();
}

awaitable<void> set_trail_enabled(ClickShowManager& m, bool enabled) {
  std::shared_lock outer(m.lock());
  m.trail_enabled.set(enabled);  // the tray's check mark follows
  // Sets the process-wide flag that the pointer sampler reads; true also emits the trail-changed
  // event.
  set_trail_enabled_and_emit(enabled, true);
  co_return;
}

}  // namespace

// Descriptors after each handler line up with its parameters in order, so a changed signature
// needs the same change here. The quoted names are what callers send: effectNumber, for example,
// fills the parameter called number.
void register_click_show_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  const State<ClickShowManager> manager{"clickShowManager"};
  const State<Screens> screens{"screenManager"};
  t.add_async("get_click_show_config", &get_click_show_config, manager);
  t.add_async("update_click_show_config", &update_click_show_config, manager,
              Json<ClickShowConfig>{"config"});
  t.add_async("toggle_click_show", &toggle_click_show, manager, Json<bool>{"enabled"});
  t.add_async("set_click_sound_enabled", &set_click_sound_enabled, manager, Json<bool>{"enabled"});
  t.add_async("get_click_sound_enabled", &get_click_sound_enabled, manager);
  t.add_async("switch_click_show_effect", &switch_click_show_effect, manager, screens,
              Json<std::uint32_t>{"effectNumber"});
  // The optional field arrives as std::optional, so a request may leave the screen to the default
  // choice.
  t.add_async("create_or_show_click_show_window", &create_or_show_click_show_window, manager,
              screens, OptionalJson<std::uint32_t>{"screenId"});
  t.add_async("close_click_show_window", &close_click_show, manager);
  t.add_async("is_click_show_window_created", &is_click_show_window_created, manager);
  t.add_async("set_trail_enabled", &set_trail_enabled, manager, Json<bool>{"enabled"});
  // Needs no manager, since the trail flag is a process-wide atomic; it returns the new state.
  t.add_sync("toggle_trail", [] { return toggle_trail(); });
}

}  // namespace brisko::click_show
