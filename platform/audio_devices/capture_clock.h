// When the samples of a capture stream were captured, from when they arrived.
//
// A sound server hands a stream's sound over late, by a varying amount, and sometimes in bursts:
// a source that works in blocks delivers a whole block at once, split into many small pieces
// that arrive within a millisecond. Stamping each piece back from its own arrival would put a
// burst's pieces on top of each other. Instead every arrival gives an upper bound on the moment
// the stream's first sample was captured (the arrival less everything received so far): the
// capture clock takes the least bound seen over the last few seconds as the stream's origin and
// counts samples from it. The latest arrivals of a burst give the tightest bound, so pieces are
// stamped once their burst has come (see `settle`); the window lets the origin follow a device
// clock that runs slow against the monotonic clock, and a new least bound at once follows one
// that runs fast.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace brisko::platform::audio_devices {

class CaptureClock {
 public:
  // How long a piece waits after its arrival before it is stamped: the rest of its burst comes
  // within this.
  static constexpr std::chrono::milliseconds kSettle{20};
  static constexpr std::chrono::seconds kWindow{5};

  explicit CaptureClock(std::uint32_t rate, std::chrono::nanoseconds window = kWindow)
      : rate_(rate == 0 ? 1 : rate), window_(window) {}

  // The stream had delivered `received` samples in all when sound arrived at `now` (monotonic).
  void arrived(std::chrono::nanoseconds now, std::uint64_t received);
  // The monotonic instant at which sample `index` (counted from the stream's first) was
  // captured; none before the first arrival.
  std::optional<std::chrono::nanoseconds> time_of(std::uint64_t index) const;

 private:
  struct Bound {
    std::chrono::nanoseconds at;      // the arrival
    std::chrono::nanoseconds origin;  // the first sample was captured no later than this
  };
  std::chrono::nanoseconds duration_of(std::uint64_t samples) const;

  std::uint32_t rate_;
  std::chrono::nanoseconds window_;
  std::deque<Bound> bounds_;  // origins increasing, arrivals increasing: the front is the least
};

}  // namespace brisko::platform::audio_devices
