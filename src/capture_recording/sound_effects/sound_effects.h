// The five built-in sound effects and their player.
#pragma once

#include <cstdint>
#include <span>

namespace brisko::capture_recording {

// Index of a built-in clip.
enum class SoundEffect : std::uint8_t {
  RecordingStarted = 0,
  RecordingStopped = 1,
  Screenshot = 2,
  Spare = 3,
  MouseClick = 4,
};
inline constexpr std::size_t kSoundEffectCount = 5;

// The clip's Ogg Vorbis bytes (built into the program, alive for the whole process).
std::span<const std::uint8_t> sound_effect_clip(SoundEffect effect);

// Plays the clip on a detached thread of its own and returns at once; failures are logged by
// the player and never reach the caller. Sounds started close together overlap.
void play_sound_effect(SoundEffect effect);

}  // namespace brisko::capture_recording
