// The click-effect settings the pages read and write (`ClickShowConfig`), and the fixed effect
// parameters (`EffectsConfig`) scaled to the overlay's screen and handed to the overlay page
// as `window.EFFECT_CONFIG`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"

namespace brisko::click_show {

inline constexpr std::string_view kTypesTarget = "recorder_lib::models::click_show::types";

struct ClickShowConfig {
  bool enabled = false;
  std::string effect_type = "none";
  std::string color = "#FF0000FF";
  std::uint32_t size = 20;
  std::uint32_t duration_ms = 500;
  bool follow_cursor = false;
  std::uint32_t sample_interval = 5;
  std::uint32_t fade_out_ms = 300;
  bool click_sound_enabled = false;
  bool operator==(const ClickShowConfig&) const = default;
};

// The screen the overlay covers, and the factor its effects are scaled by: the screen's
// diagonal over 2202.271 pixels (a 1920 x 1080 screen gets 1.0002888, not 1).
struct ScreenScaleProfile {
  double dpi = 1.0;
  std::uint32_t screen_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float diagonal = 0;
  float scale_factor = 0;

  static ScreenScaleProfile make(std::uint32_t screen_id, std::uint32_t width, std::uint32_t height,
                                 double dpi);
};

// The eleven screen-scaled values, in this order, the factor last.
struct ScaledEffectValues {
  float particles_size, particles_speed, ripple_max_radius, ripple_line_width, heart_size,
      firework_particle_size, firework_initial_speed, trail_max_length, trail_line_width,
      trail_particle_size, scale_factor;
};

// The unscaled effect parameters, fixed in the program. Sizes are pixels of the overlay page,
// speeds pixels per animation frame, lifetimes animation frames at 60 a second.
struct EffectsConfig {
  struct Particles {
    float size = 1.5f;
    float speed = 2.5f;
    std::vector<std::string> colors = {"#FF6B6B", "#4ECDC4"};
    std::uint64_t count = 8;
    std::uint32_t life_frames = 30;
  } particles;
  struct Ripple {
    float max_radius = 25.0f;
    float line_width = 2.0f;
    std::string color = "rgba(67, 97, 238, 1)";
    float initial_alpha = 0.8f;
    std::uint32_t life_frames = 15;
  } ripple;
  struct Heart {
    float size = 25.0f;
    std::string color = "rgba(67, 97, 238, 1)";
    std::uint32_t life_frames = 30;
  } heart;
  struct Firework {
    std::uint64_t particle_count = 12;
    float particle_size = 1.0f;
    float initial_speed = 1.5f;
    std::vector<std::string> colors = {"#FFD700", "#FF6B6B", "#4ECDC4", "#FF1744"};
    std::uint32_t life_frames = 30;
  } firework;
  struct Trail {
    float max_length = 53.0f;
    float line_width = 2.5f;
    std::uint32_t disappear_frames = 60;
    // From the tail end of the trail to the cursor end.
    std::vector<std::string> colors = {"rgba(76, 201, 240, 0.7)", "rgba(72, 149, 239, 0.75)",
                                       "rgba(67, 97, 238, 0.8)",  "rgba(63, 55, 201, 0.85)",
                                       "rgba(58, 12, 163, 0.9)",  "rgba(72, 12, 168, 0.93)",
                                       "rgba(86, 11, 173, 0.95)"};
    float particle_size = 1.2f;
  } trail;
  std::uint32_t animation_fps = 60;

  ScaledEffectValues scaled(float scale_factor) const;
  // The object the overlay receives: firework, firework2 and firework3 are equal copies, keys
  // in ascending order, floats widened to 64 bits.
  nlohmann::json to_json(const ScaledEffectValues& scaled) const;
};

}  // namespace brisko::click_show

template <>
struct brisko::json::Record<brisko::click_show::ClickShowConfig> {
  using C = brisko::click_show::ClickShowConfig;
  static constexpr std::string_view expecting = "struct ClickShowConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &C::enabled), field("effectType", &C::effect_type),
      field("color", &C::color), field("size", &C::size), field("durationMs", &C::duration_ms),
      field("followCursor", &C::follow_cursor), field("sampleInterval", &C::sample_interval),
      field("fadeOutMs", &C::fade_out_ms), field("clickSoundEnabled", &C::click_sound_enabled));
};
