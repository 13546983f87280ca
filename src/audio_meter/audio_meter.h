// The microphone level meter: turns every buffer of the microphone the pages picked into the
// highest level of about the last 0.2 s, in dB, and sends it to every window as
// "audio-input-level-change". Runs on its own thread from set-up to the end of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "libs/media/audio_input.h"
#include "libs/media/channel_ends.h"

namespace brisko::audio_meter {

inline constexpr std::size_t kSampleChannelCapacity = 60;

std::pair<media::Sender<media::AudioInputSamples>, media::Receiver<media::AudioInputSamples>>
audio_sample_channel();

// Starts the meter thread (detached); it ends when every sender of the channel is gone.
void spawn_audio_meter(media::Receiver<media::AudioInputSamples> receiver);

// One sample's value: integers scaled to about -1..1 (unsigned ones not re-centred).
double read_sample_f64(media::DeviceSampleFormat format, std::span<const std::uint8_t> bytes);
// The peak of a buffer in dB, -96..0.
double buffer_level(const media::AudioInputSamples& samples);

// The levels of the last 0.2 s keyed by capture instant.
class PeakWindow {
 public:
  // 0.2 s as a single-precision number: 200,000,003 ns.
  static constexpr std::chrono::nanoseconds kWindow{200'000'003};
  void push(media::Instant at, double level);
  // The highest level in the window; -96 when empty.
  double max() const;
  std::size_t size() const { return levels_.size(); }

 private:
  std::map<media::Instant, double> levels_;
  std::multiset<double> by_level_;
  std::deque<media::Instant> times_;
};

// Meter loop; returns when the channel is closed.
void run_audio_meter(media::Receiver<media::AudioInputSamples> receiver, PeakWindow window);

}  // namespace brisko::audio_meter
