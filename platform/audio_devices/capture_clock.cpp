#include "platform/audio_devices/capture_clock.h"

namespace brisko::platform::audio_devices {

std::chrono::nanoseconds CaptureClock::duration_of(std::uint64_t samples) const {
  const std::uint64_t secs = samples / rate_;
  const std::uint64_t rest = samples % rate_;
  return std::chrono::seconds(static_cast<std::int64_t>(secs)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(rest * 1'000'000'000ull / rate_));
}

void CaptureClock::arrived(std::chrono::nanoseconds now, std::uint64_t received) {
  const Bound b{now, now - duration_of(received)};
  // A later arrival with a lower (or equal) bound makes the earlier ones useless for good.
  while (!bounds_.empty() && bounds_.back().origin >= b.origin) bounds_.pop_back();
  bounds_.push_back(b);
  // Bounds older than the window go, so the origin can rise with a slow device clock; the
  // newest always stays.
  while (bounds_.size() > 1 && now - bounds_.front().at > window_) bounds_.pop_front();
}

std::optional<std::chrono::nanoseconds> CaptureClock::time_of(std::uint64_t index) const {
  if (bounds_.empty()) return std::nullopt;
  return bounds_.front().origin + duration_of(index);
}

}  // namespace brisko::platform::audio_devices
