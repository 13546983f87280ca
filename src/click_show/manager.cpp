#include "src/click_show/manager.h"

#include <charconv>
#include <cmath>

#include "foundation/events.h"
#include "foundation/log.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/input_hooks/input_hooks.h"
#include "platform/shell/shell.h"
#include "src/capture_recording/sound_effects/sound_effects.h"
#include "src/screens/manager.h"

namespace brisko::click_show {
namespace {

std::atomic<bool> g_trail{false};

// The pointer is sampled for the trail this often while the overlay is open.
constexpr auto kTrailSampleInterval = std::chrono::milliseconds(10);

}  // namespace

// The input hook and the trail task of one open overlay. `listening` is its only stop signal;
// a new overlay gets a new listener, so a loop of an earlier overlay can never run beside it.
struct OverlayListener {
  std::atomic<bool> listening{true};
  std::unique_ptr<platform::input_hooks::InputHook> hook;
};

std::optional<Effect> effect_by_number(std::uint32_t number) {
  for (const Effect& e : kEffects) {
    if (e.number == number) return e;
  }
  return std::nullopt;
}

std::optional<Effect> effect_by_menu_id(std::string_view menu_id) {
  for (const Effect& e : kEffects) {
    if (e.menu_id == menu_id) return e;
  }
  return std::nullopt;
}

std::optional<std::pair<std::int32_t, std::int32_t>> page_position(const OverlayScreen& s,
                                                                   std::int32_t px,
                                                                   std::int32_t py) {
  const std::int64_t right = static_cast<std::int64_t>(s.x) + s.width;
  const std::int64_t bottom = static_cast<std::int64_t>(s.y) + s.height;
  if (px < s.x || px >= right || py < s.y || py >= bottom) return std::nullopt;
  return std::pair{px - s.x, py - s.y};
}

std::string render_effect_call(std::string_view effect_type, std::int32_t x, std::int32_t y) {
  // The name goes in as a JSON string, so no text can break out of the literal.
  return "window.renderEffect(" + nlohmann::json(std::string(effect_type)).dump() + ", " +
         std::to_string(x) + ", " + std::to_string(y) + ")";
}

Result<std::uint32_t> default_overlay_screen_id(const screens::ScreenManager& screens,
                                                bool detailed) {
  const screens::ScreenState state = screens.get_state();
  if (state.selected_screen_id) {
    auto id = screens::parse_screen_id(*state.selected_screen_id);
    if (!id) return fail(detailed ? "无效的屏幕ID: " + id.error() : std::string("无效的屏幕ID"));
    return *id;
  }
  for (const auto& s : state.screens) {
    if (s.is_primary) return s.id;
  }
  return fail("没有找到任何屏幕");
}

void set_trail_enabled_and_emit(bool enabled, bool emit_event) {
  g_trail.store(enabled);
  log::debug(kTarget, "{}", enabled ? "✅ 拖尾已启用" : "✅ 拖尾已禁用");
  if (emit_event) events::emit("click-show-trail-changed", nlohmann::json{{"enabled", enabled}});
}

bool trail_switch() {
  return g_trail.load();
}

bool toggle_trail() {
  const bool now = !g_trail.load();
  set_trail_enabled_and_emit(now, true);
  return now;
}

void emit_click_show_state_changed(std::string_view effect_type) {
  nlohmann::ordered_json payload = {{"active", effect_type != "none"},
                                    {"effect", std::string(effect_type)},
                                    {"trailEnabled", trail_switch()}};
  events::emit("click-show-state-changed", nlohmann::json::parse(payload.dump()));
  log::debug(kTarget, "✅ 已发送状态变化事件: active={}, effect={}", effect_type != "none",
             effect_type);
}

ClickShowManager::ClickShowManager() {
  evaluate = [](std::string script) {
    // Queued for the main thread, so the hook's thread never waits for it.
    shell::post([script = std::move(script)]() mutable {
      if (!shell::window_exists(kOverlayLabel)) return;
      const bool effect = script.starts_with("window.renderEffect(");
      if (auto r = shell::eval(kOverlayLabel, std::move(script)); !r && effect) {
        log::debug(kTarget, "特效渲染失败: {}", r.error());
      }
    });
  };
  play_click_sound = [] {
    capture_recording::play_sound_effect(capture_recording::SoundEffect::MouseClick);
  };
}

ClickShowManager::~ClickShowManager() {
  stop_listening();
}

bool ClickShowManager::listening() const {
  std::lock_guard lock(const_cast<std::mutex&>(listener_mutex_));
  return listener_ && listener_->listening.load();
}

void ClickShowManager::on_left_press(std::int32_t px, std::int32_t py) {
  const auto screen = overlay_screen.get();
  if (!screen) return;
  auto pos = page_position(*screen, px, py);
  if (!pos) return;  // a press on another screen gives neither effect nor sound
  const ClickShowConfig c = config.get();
  if (c.click_sound_enabled && play_click_sound) play_click_sound();
  if (c.effect_type != "none" && evaluate) {
    evaluate(render_effect_call(c.effect_type, pos->first, pos->second));
  }
}

void ClickShowManager::on_pointer_sample(std::int32_t px, std::int32_t py) {
  if (!trail_switch()) return;
  const auto screen = overlay_screen.get();
  if (!screen) return;
  auto pos = page_position(*screen, px, py);
  if (!pos) return;
  std::lock_guard lock(trail_mutex_);
  const float dx = static_cast<float>(px - last_trail_point_.first);
  const float dy = static_cast<float>(py - last_trail_point_.second);
  // A still pointer adds no point; a move of one pixel does.
  if (std::sqrt(dx * dx + dy * dy) <= 0.5f) return;
  if (evaluate) {
    evaluate("window.__addTrailPoint(" + std::to_string(pos->first) + ", " +
             std::to_string(pos->second) + ")");
  }
  last_trail_point_ = {px, py};
}

namespace {

// Samples the pointer for the trail until the listener stops. Owns one reference to it.
runtime::awaitable<void> trail_sample_task(ClickShowManager* manager,
                                           std::shared_ptr<OverlayListener>* owned) {
  std::unique_ptr<std::shared_ptr<OverlayListener>> keep(owned);
  OverlayListener& l = **keep;
  while (l.listening.load()) {
    // The position is read only while the trail is on: an idle overlay costs no round trips.
    if (trail_switch() && l.hook) {
      if (auto p = l.hook->pointer_position()) manager->on_pointer_sample(p->x, p->y);
    }
    co_await runtime::sleep_for(kTrailSampleInterval);
  }
}

}  // namespace

Status ClickShowManager::start_listening() {
  namespace ih = platform::input_hooks;
  auto listener = std::make_shared<OverlayListener>();
  ih::Handlers handlers;
  OverlayListener* raw = listener.get();
  handlers.button = [this, raw](const ih::ButtonEvent& e) {
    if (!raw->listening.load()) return;
    if (e.button == 1 && e.press == ih::Press::Down) on_left_press(e.position.x, e.position.y);
  };
  auto hook = ih::InputHook::start(std::move(handlers), {}, "click-hook");
  if (!hook) return fail(hook.error());
  listener->hook = std::move(*hook);
  std::shared_ptr<OverlayListener> previous;
  {
    std::lock_guard lock(listener_mutex_);
    previous = std::exchange(listener_, listener);
  }
  if (previous) {
    previous->listening = false;
    previous->hook.reset();
  }
  log::debug(kTarget, "🖱️ 开始全局鼠标监听...");
  runtime::spawn(trail_sample_task(this, new std::shared_ptr<OverlayListener>(listener)));
  log::debug(kTarget, "✅ 全局鼠标监听已启动");
  return ok();
}

void ClickShowManager::stop_listening() {
  std::shared_ptr<OverlayListener> previous;
  {
    std::lock_guard lock(listener_mutex_);
    previous = std::move(listener_);
  }
  if (!previous) return;
  previous->listening = false;
  // Joins the hook's thread: its handler only queues work, so this never waits for long.
  previous->hook.reset();
}

std::string effect_config_script(const nlohmann::json& effects) {
  return "window.EFFECT_CONFIG = " + effects.dump() +
         ";\n"
         "window.renderEffect = function (effectType, x, y) {\n"
         "  var entry = window.EFFECT_CONFIG[effectType];\n"
         "  if (!entry && effectType !== 'none') {\n"
         "    console.warn('⚠️ 未知的特效类型:', effectType);\n"
         "    return;\n"
         "  }\n"
         "  console.debug('renderEffect', effectType, x, y, Date.now());\n"
         "  if (window.__render && typeof window.__render[effectType] === 'function') {\n"
         "    window.__render[effectType](x, y, entry);\n"
         "  }\n"
         "};\n"
         "console.log('✅ 特效配置已注入，缩放因子: ' + "
         "Number(window.EFFECT_CONFIG.debug.scaleFactor).toFixed(2));\n";
}

runtime::awaitable<Status> create_click_show_window(ClickShowManager& manager,
                                                    const screens::ScreenManager& screens,
                                                    std::uint32_t screen_id) {
  const screens::ScreenState state = screens.get_state();
  if (state.screens.empty()) co_return fail("没有找到可用的屏幕");
  const screens::ScreenInfo* found = nullptr;
  for (const auto& s : state.screens) {
    if (s.id == screen_id) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) co_return fail("屏幕不存在: ID=" + std::to_string(screen_id));
  if (manager.overlay_building.exchange(true)) co_return fail("点击特效窗口正在创建中，请稍后再试");
  struct BuildingMark {
    std::atomic<bool>& flag;
    ~BuildingMark() { flag = false; }
  } building{manager.overlay_building};
  const OverlayScreen area{found->id, found->x, found->y, found->width, found->height, found->dpi};
  manager.overlay_screen.set(area);
  const auto profile = ScreenScaleProfile::make(found->id, found->width, found->height, found->dpi);
  const EffectsConfig effects;
  const ScaledEffectValues scaled = effects.scaled(profile.scale_factor);
  log::debug(kTarget, "📊 屏幕缩放配置: {}x{} @ {}DPI, scale_factor={:.2f}", area.width, area.height,
             area.dpi, profile.scale_factor);

  // Shell calls wait for the main thread, so they run on the blocking pool. (Named jobs that
  // capture by reference: g++ 12 mishandles lambda temporaries and by-value captures here.)
  const int w = static_cast<int>(area.width), h = static_cast<int>(area.height);
  auto exists_job = [] { return shell::window_exists(kOverlayLabel); };
  const bool open = co_await runtime::run_blocking(exists_job);
  if (open) {
    auto resize_job = [&] { return shell::set_window_physical_size(kOverlayLabel, w, h); };
    auto resized = co_await runtime::run_blocking(resize_job);
    if (!resized) co_return fail("设置窗口尺寸失败: " + resized.error());
    auto move_job = [&] {
      return shell::set_window_physical_position(kOverlayLabel, area.x, area.y);
    };
    auto moved = co_await runtime::run_blocking(move_job);
    if (!moved) co_return fail("设置窗口位置失败: " + moved.error());
    auto show_job = [] { return shell::show_window_without_focus(kOverlayLabel); };
    auto shown = co_await runtime::run_blocking(show_job);
    if (!shown) co_return fail("显示窗口失败: " + shown.error());
    co_return ok();
  }
  // A see-through window needs a compositing manager: without one its transparent parts are
  // painted black and would hide the whole screen.
  auto composited_job = [] { return shell::compositing(); };
  const bool composited = co_await runtime::run_blocking(composited_job);
  if (!composited) {
    co_return fail(
        "创建点击特效窗口失败: 桌面没有运行合成管理器（如 xcompmgr 或 "
        "picom），无法显示透明的特效层");
  }
  shell::WindowOptions o = shell::floating_overlay_options();
  o.label = std::string(kOverlayLabel);
  o.url = "about:blank";
  o.title = "点击特效";
  o.width = w;
  o.height = h;
  o.x = area.x;
  o.y = area.y;
  // Composited by WebKit: without it, parts the page clears to transparent are never erased
  // from the window (the trail and the effects would stay on the screen and in recordings).
  o.gpu_compositing = true;
  o.focus = false;
  // Click-through, top-most and never focused, set before the window is first shown. It stays
  // in screen grabs: a recording is meant to show the clicks.
  o.styles.click_through = true;
  o.styles.top_most = true;
  o.styles.no_activate = true;
  auto build_job = [&] { return textscale::build_with_text_scale(o); };
  auto built = co_await runtime::run_blocking(build_job);
  if (!built) {
    log::error(kTarget, "❌ 创建点击特效窗口失败: {}", built.error());
    co_return fail("创建点击特效窗口失败: " + built.error());
  }
  // The builder took the screen's numbers as toolkit units; the overlay covers the screen in
  // physical pixels whatever the toolkit's own scale.
  auto size_job = [&] { return shell::set_window_physical_size(kOverlayLabel, w, h); };
  if (auto sized = co_await runtime::run_blocking(size_job); !sized) {
    co_return fail("设置窗口尺寸失败: " + sized.error());
  }
  auto place_job = [&] {
    return shell::set_window_physical_position(kOverlayLabel, area.x, area.y);
  };
  if (auto placed = co_await runtime::run_blocking(place_job); !placed) {
    co_return fail("设置窗口位置失败: " + placed.error());
  }
  const std::string config_script = effect_config_script(effects.to_json(scaled));
  auto config_job = [&] { return shell::eval(kOverlayLabel, config_script); };
  auto injected = co_await runtime::run_blocking(config_job);
  if (!injected) co_return fail("注入配置失败: " + injected.error());
  auto framework_job = []() -> Result<void> {
    auto renderer = shell::app_resource(kRendererPath);
    if (!renderer) return fail(renderer.error());
    // A path that is no file is answered with the entry page, which is no script.
    if (!renderer->content_type.starts_with("text/javascript")) {
      return fail("no " + std::string(kRendererPath) + " among the pages");
    }
    return shell::eval(kOverlayLabel, std::move(renderer->bytes));
  };
  auto framework = co_await runtime::run_blocking(framework_job);
  if (!framework) co_return fail("注入渲染框架失败: " + framework.error());
  auto show_job = [] { return shell::show_window_without_focus(kOverlayLabel); };
  auto shown = co_await runtime::run_blocking(show_job);
  if (!shown) co_return fail("显示窗口失败: " + shown.error());
  if (auto listening = manager.start_listening(); !listening) {
    // No input hook (an X server without XInput 2): an overlay that no click reaches is
    // closed again, so a later switch tries anew.
    log::error(kTarget, "❌ 启动全局鼠标监听失败: {}", listening.error());
    auto destroy_job = [] { (void)shell::destroy_window(kOverlayLabel); };
    co_await runtime::run_blocking(destroy_job);
    manager.overlay_screen.set(std::nullopt);
    co_return fail(listening.error());
  }
  manager.window_created.set(true);
  log::debug(kTarget, "✅ 点击特效窗口创建成功，已启动鼠标监听");
  co_return ok();
}

runtime::awaitable<Status> switch_click_show_effect_impl(ClickShowManager& manager,
                                                         const screens::ScreenManager& screens,
                                                         std::uint32_t effect_number) {
  const auto effect = effect_by_number(effect_number);
  if (!effect) {
    log::error(kTarget, "❌ 无效的特效编号: {}", effect_number);
    co_return fail("无效的特效编号: " + std::to_string(effect_number));
  }
  manager.config.update([&](ClickShowConfig& c) {
    c.effect_type = std::string(effect->type);
    c.enabled = effect_number != 0;
  });
  manager.active_effect_menu_id.set(std::string(effect->menu_id));
  if (effect_number != 0 && !manager.is_window_created()) {
    log::debug(kTarget, "🎨 特效窗口未创建，自动创建窗口...");
    auto id = default_overlay_screen_id(screens, true);
    if (!id) co_return fail(id.error());
    auto created = co_await create_click_show_window(manager, screens, *id);
    if (!created) co_return created;
  }
  emit_click_show_state_changed(effect->type);
  log::debug(kTarget, "✅ 特效已切换为: {}", effect->label);
  co_return ok();
}

runtime::awaitable<Status> close_click_show_window(ClickShowManager& manager) {
  log::debug("recorder_lib::models::click_show::commands", "🎨 关闭点击特效窗口");
  manager.stop_listening();
  auto exists_job = [] { return shell::window_exists(kOverlayLabel); };
  const bool open = co_await runtime::run_blocking(exists_job);
  if (open) {
    auto close_job = [] { return shell::close_window(kOverlayLabel); };
    auto closed = co_await runtime::run_blocking(close_job);
    if (!closed) co_return fail("关闭点击特效窗口失败: " + closed.error());
  }
  manager.window_created.set(false);
  manager.overlay_screen.set(std::nullopt);
  log::debug(kTarget, "✅ 鼠标监听已停止");
  emit_click_show_state_changed(manager.get_config().effect_type);
  log::debug("recorder_lib::models::click_show::commands", "✅ 点击特效窗口已关闭");
  co_return ok();
}

}  // namespace brisko::click_show
