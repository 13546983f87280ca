// The click-show manager: which click effect is on, whether the cursor trail is on, and the
// click-effect settings. The overlay window and the mouse poller build on it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/json_record.h"

namespace brisko::models::click_show {

inline constexpr std::string_view kTarget = "recorder_lib::models::click_show";

struct ClickShowConfig {
  bool enabled = false;
  std::string effect_type = "none";
  std::string color = "#FF4D4F";
  std::uint32_t size = 40;
  std::uint32_t duration_ms = 600;
  bool follow_cursor = false;
  std::uint32_t sample_interval = 16;  // ms between mouse samples: one frame at 60 Hz
  std::uint32_t fade_out_ms = 300;
  bool click_sound_enabled = false;
  bool operator==(const ClickShowConfig&) const = default;
};

// One click effect: its number in the effect switch, its type in the settings and its id in
// the tray menu.
struct Effect {
  std::uint32_t number;
  std::string_view type;
  std::string_view menu_id;
};

inline constexpr std::array<Effect, 6> kEffects = {{
    {0, "none", "effect_disable"},
    {1, "particles", "effect_particles"},
    {2, "ripple", "effect_ripple"},
    {3, "heart", "effect_heart"},
    {6, "firework2", "effect_firework2"},
    {7, "firework3", "effect_firework3"},
}};

std::optional<Effect> effect_by_number(std::uint32_t number);
std::optional<Effect> effect_by_menu_id(std::string_view menu_id);

// A value behind a read-write lock of its own, reachable only through the lock.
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

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// Managed state `ClickShowManager` (commands name it `clickShowManager`). Lock order: the
// manager's lock first, then one field's lock; no lock is held across a suspension.
class ClickShowManager {
 public:
  ClickShowManager() = default;
  std::shared_mutex& lock() { return mutex_; }

  Guarded<std::string> current_effect_id{std::string(kEffects[0].menu_id)};
  Guarded<bool> trail_enabled{false};
  Guarded<ClickShowConfig> config{ClickShowConfig{}};

 private:
  std::shared_mutex mutex_;
};

// The process-wide trail switch that the overlay's mouse poller reads. When `emit_event` is
// set, sends `click-show-trail-changed` {enabled} to every window. Never fails.
void set_trail_enabled_and_emit(bool enabled, bool emit_event);
bool trail_switch();

}  // namespace brisko::models::click_show

template <>
struct brisko::json::Record<brisko::models::click_show::ClickShowConfig> {
  using C = brisko::models::click_show::ClickShowConfig;
  static constexpr std::string_view expecting = "struct ClickShowConfig";
  static constexpr std::string_view array_expecting = "struct ClickShowConfig with 9 elements";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &C::enabled), field("effectType", &C::effect_type),
      field("color", &C::color), field("size", &C::size), field("durationMs", &C::duration_ms),
      field("followCursor", &C::follow_cursor), field("sampleInterval", &C::sample_interval),
      field("fadeOutMs", &C::fade_out_ms), field("clickSoundEnabled", &C::click_sound_enabled));
};
