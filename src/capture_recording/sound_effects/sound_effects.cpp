/*
 * Hands out the built-in clips as views and plays one without holding up the caller. The enum
 * value indexes three parallel tables (clip start, clip length, display name), so their order must
 * match SoundEffect. play_sound_effect looks the clip up, then gives the view and a name to a
 * detached thread that blocks in the player until the sound is over.
 */
#include "src/capture_recording/sound_effects/sound_effects.h"

#include <array>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/log.h"
#include "foundation/threads.h"
#include "platform/sound_player/sound_player.h"

namespace brisko::capture_recording {
namespace clips {
extern const std::uint8_t clip_0[], clip_1[], clip_2[], clip_3[], clip_4[];
extern const std::size_t clip_0_size, clip_1_size, clip_2_size, clip_3_size, clip_4_size;
}  // namespace clips

namespace {
constexpr const char* kTarget = "recorder_lib::capture_recording";
constexpr std::array<const char*, kSoundEffectCount> kNames = {
    "recording started", "recording stopped", "screenshot", "sound effect", "mouse click"};

void sound_player_thread(std::span<const std::uint8_t> clip, std::string name) {
  platform::sound_player::play_blocking(clip, name);
}
}  // namespace

std::span<const std::uint8_t> sound_effect_clip(SoundEffect effect) {
  // The two tables: the start of each clip and its length, by index.
  static const std::array<const std::uint8_t*, kSoundEffectCount> starts = {
      clips::clip_0, clips::clip_1, clips::clip_2, clips::clip_3, clips::clip_4};
  // Lengths come from extern constants with no visible value, so this table can't be constexpr.
  static const std::array<std::size_t, kSoundEffectCount> sizes = {
      clips::clip_0_size, clips::clip_1_size, clips::clip_2_size, clips::clip_3_size,
      clips::clip_4_size};
  const auto i = static_cast<std::size_t>(effect);
  // A cast can put any value up to 255 into the enum: 5 would read past both tables, so it yields
  // an empty span.
  if (i >= kSoundEffectCount) return {};
  return {starts[i], sizes[i]};
}

void play_sound_effect(SoundEffect effect) {
  const auto clip = sound_effect_clip(effect);
  // Also guards the kNames lookup below, which has no range check of its own.
  if (clip.empty()) return;
  try {
    threads::start("sound-effect", sound_player_thread, clip,
                   std::string(kNames[static_cast<std::size_t>(effect)]))
        .detach();
  } catch (const std::system_error& e) {
    // No thread, no sound; the caller goes on either way.
    log::warn(kTarget, "无法启动音效线程: {}", e.what());
  }
}

}  // namespace brisko::capture_recording
