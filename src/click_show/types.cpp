/*
 * Turns a screen's size into one scale factor and carries the fixed effect parameters through it
 * to the overlay's JSON. The steps run in order: `make` derives the factor, `scaled` multiplies
 * sizes and speeds by it, and `to_json` merges those results with the unscaled settings. No state
 * is kept between the steps.
 */
#include "src/click_show/types.h"

#include <cmath>

#include "foundation/log.h"

namespace brisko::click_show {

// `dpi` is stored and logged but does not enter the factor. A 0 x 0 screen gives factor 0, which
// shrinks every scaled value to 0.
ScreenScaleProfile ScreenScaleProfile::make(std::uint32_t screen_id, std::uint32_t width,
                                            std::uint32_t height, double dpi) {
  // In 32-bit floats throughout, so the factor is the same on every build.
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float diagonal = std::sqrt(w * w + h * h);
  // The diagonal the effect sizes were drawn for; close to, but not, 1920 x 1080's 2202.907.
  const float scale_factor = diagonal / 2202.271f;
  log::debug(kTypesTarget, "📐 屏幕{}缩放档案: {}x{}@{}DPI, 对角线={}px, scale_factor={}", screen_id,
             width, height, dpi, diagonal, scale_factor);
  return {dpi, screen_id, width, height, diagonal, scale_factor};
}

// The result is filled by position, so this order must match the fields of `ScaledEffectValues`;
// two swapped floats would still compile. With s = 2, particle size 1.5 becomes 3.0.
ScaledEffectValues EffectsConfig::scaled(float s) const {
  return {particles.size * s,
          particles.speed * s,
          ripple.max_radius * s,
          ripple.line_width * s,
          heart.size * s,
          firework.particle_size * s,
          firework.initial_speed * s,
          trail.max_length * s,
          trail.line_width * s,
          trail.particle_size * s,
          s};
}

// Counts, colours, lifetimes and alpha come from this object and the rest from `v`, so `v` should
// be the result of `scaled` on the same config.
nlohmann::json EffectsConfig::to_json(const ScaledEffectValues& v) const {
  auto f = [](float x) { return static_cast<double>(x); };  // widened exactly
  nlohmann::json fw = {{"particleCount", firework.particle_count},
                       {"particleSize", f(v.firework_particle_size)},
                       {"initialSpeed", f(v.firework_initial_speed)},
                       {"colors", firework.colors},
                       {"lifeFrames", firework.life_frames}};
  // The JSON library reads a braced list as an object only when each element is a pair starting
  // with a string. That is why `debug` needs double braces: with single ones it would become a
  // two-element array.
  return {
      {"particles",
       {{"size", f(v.particles_size)},
        {"speed", f(v.particles_speed)},
        {"colors", particles.colors},
        {"count", particles.count},
        {"lifeFrames", particles.life_frames}}},
      {"ripple",
       {{"maxRadius", f(v.ripple_max_radius)},
        {"lineWidth", f(v.ripple_line_width)},
        {"color", ripple.color},
        {"initialAlpha", f(ripple.initial_alpha)},
        {"lifeFrames", ripple.life_frames}}},
      {"heart",
       {{"size", f(v.heart_size)}, {"color", heart.color}, {"lifeFrames", heart.life_frames}}},
      {"firework", fw},
      {"firework2", fw},
      {"firework3", fw},
      {"trail",
       {{"maxLength", f(v.trail_max_length)},
        {"lineWidth", f(v.trail_line_width)},
        {"disappearFrames", trail.disappear_frames},
        {"colors", trail.colors},
        {"particleSize", f(v.trail_particle_size)}}},
      {"animationFps", animation_fps},
      {"debug", {{"scaleFactor", f(v.scale_factor)}}},
  };
}

}  // namespace brisko::click_show
