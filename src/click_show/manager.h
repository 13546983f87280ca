// The click-show manager: which click effect is on, whether the cursor trail is on, the
// click-effect settings, and the overlay window `click-show` that draws the effects.
//
// The overlay is a transparent, click-through, top-most web view over one screen showing
// about:blank, into which two scripts of the program are evaluated (the effect parameters and
// the render framework). While it is open, the pointer's left button comes from the input
// hook's raw events (on the hook's thread) and the trail from pointer samples every 10 ms (a
// runtime task), and both call into the page.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/runtime.h"
#include "src/click_show/types.h"

namespace brisko::screens {
class ScreenManager;
}

namespace brisko::click_show {

inline constexpr std::string_view kTarget = "recorder_lib::models::click_show::manager";
inline constexpr std::string_view kOverlayLabel = "click-show";

// One click effect: its number in the effect switch, its type in the settings, its id in the
// tray menu and its name in the log.
struct Effect {
  std::uint32_t number;
  std::string_view type;
  std::string_view menu_id;
  std::string_view label;
};

inline constexpr std::array<Effect, 6> kEffects = {{
    {0, "none", "effect_disable", "禁用所有特效"},
    {1, "particles", "effect_particles", "粒子"},
    {2, "ripple", "effect_ripple", "波纹"},
    {3, "heart", "effect_heart", "爱心"},
    {6, "firework2", "effect_firework2", "烟花1 (全向爆炸)"},
    {7, "firework3", "effect_firework3", "烟花2 (绽放)"},
}};

std::optional<Effect> effect_by_number(std::uint32_t number);
std::optional<Effect> effect_by_menu_id(std::string_view menu_id);

// A value behind a read-write lock of its own, reachable only through the lock. The lock is
// held for one copy, one store or one read-modify-write, never across a suspension.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Changes the value under one write lock, so concurrent changes of different fields of a
  // record never undo each other. Returns the new value.
  template <class F>
  T update(F change) {
    std::unique_lock lock(mutex_);
    change(value_);
    return value_;
  }

 private:
  // Guards value_; readers share it.
  mutable std::shared_mutex mutex_;
  T value_;
};

// The screen rectangle the overlay covers, in desktop pixels.
struct OverlayScreen {
  std::uint32_t screen_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double dpi = 1.0;
  bool operator==(const OverlayScreen&) const = default;
};

// The page position of a desktop point on the overlay's screen, or none when it is elsewhere.
std::optional<std::pair<std::int32_t, std::int32_t>> page_position(const OverlayScreen& screen,
                                                                   std::int32_t px,
                                                                   std::int32_t py);

// The script call that draws one effect: window.renderEffect("ripple", 300, 200).
std::string render_effect_call(std::string_view effect_type, std::int32_t x, std::int32_t y);

// The configuration script: assigns window.EFFECT_CONFIG and defines window.renderEffect.
std::string effect_config_script(const nlohmann::json& effects);
// The overlay's renderer (canvas, living items, animation): one self-contained script among the
// packed pages, built from ui/src/click-show.
inline constexpr std::string_view kRendererPath = "/click-show-renderer.js";

struct OverlayListener;  // the input hook and trail task of one open overlay

// Managed state `ClickShowManager` (commands name it `clickShowManager`). Lock order: the
// manager's lock first (read), then one field's lock; no lock is held across a suspension.
class ClickShowManager {
 public:
  ClickShowManager();
  ~ClickShowManager();
  std::shared_mutex& lock() { return mutex_; }

  Guarded<ClickShowConfig> config{ClickShowConfig{}};
  Guarded<std::optional<OverlayScreen>> overlay_screen{std::nullopt};
  Guarded<bool> window_created{false};
  Guarded<std::string> active_effect_menu_id{std::string(kEffects[0].menu_id)};
  Guarded<bool> trail_enabled{false};
  // An overlay is being built: a second request meanwhile is refused instead of racing it.
  std::atomic<bool> overlay_building{false};

  ClickShowConfig get_config() const { return config.get(); }
  void update_config(ClickShowConfig c) { config.set(std::move(c)); }
  bool is_window_created() const { return window_created.get(); }
  bool listening() const;

  // Starts listening for the open overlay (replacing an earlier listener), or stops it.
  Status start_listening();
  void stop_listening();

  // Called for a left-button press at a desktop point (the hook's thread; tests call it too).
  void on_left_press(std::int32_t px, std::int32_t py);
  // One trail sample at a desktop point.
  void on_pointer_sample(std::int32_t px, std::int32_t py);

  // What the overlay's listener reaches the page and the speaker through; tests replace them.
  std::function<bool()> overlay_open;
  std::function<void(std::string script)> evaluate;
  std::function<void()> play_click_sound;

 private:
  // The manager's lock: taken (through lock()) around a change that spans fields, before any
  // field's own lock.
  std::shared_mutex mutex_;
  std::mutex listener_mutex_;  // guards listener_
  std::shared_ptr<OverlayListener> listener_;
  std::mutex trail_mutex_;  // guards last_trail_point_
  std::pair<std::int32_t, std::int32_t> last_trail_point_{0, 0};
};

// The process-wide trail switch that the trail sampling reads. When `emit_event` is set, sends
// `click-show-trail-changed` {enabled} to every window. Never fails.
void set_trail_enabled_and_emit(bool enabled, bool emit_event);
bool trail_switch();
// Flips the switch, logs and sends the event; returns the new state.
bool toggle_trail();

// Sends `click-show-state-changed` {active, effect, trailEnabled} to every window.
void emit_click_show_state_changed(std::string_view effect_type);

// The screen id for the overlay when none is given: the selected screen, else the first
// primary one. `detailed` adds the parse error's text to "无效的屏幕ID".
Result<std::uint32_t> default_overlay_screen_id(const screens::ScreenManager& screens,
                                                bool detailed);

// Creates the overlay over screen `screen_id`, or resizes, moves and shows the open one.
runtime::awaitable<Status> create_click_show_window(ClickShowManager& manager,
                                                    const screens::ScreenManager& screens,
                                                    std::uint32_t screen_id);
// Switches the effect by number (0 none, 1 particles, 2 ripple, 3 heart, 6 and 7 fireworks);
// opens the overlay for any effect but none.
runtime::awaitable<Status> switch_click_show_effect_impl(ClickShowManager& manager,
                                                         const screens::ScreenManager& screens,
                                                         std::uint32_t effect_number);
// Stops listening, closes the overlay and reports the (unchanged) effect.
runtime::awaitable<Status> close_click_show_window(ClickShowManager& manager);

}  // namespace brisko::click_show
