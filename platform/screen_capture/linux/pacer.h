// The capture threads' pace: pictures are taken 20% faster than the recording's frame rate, so
// that a grab that comes late (a busy machine) is made up for within a few frames instead of
// leaving the frame scheduler's next slots without a picture; the scheduler drops the extra ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace brisko::platform::screen_capture {

class Pacer {
 public:
  static constexpr double kHeadroom = 1.2;

  explicit Pacer(std::uint32_t frame_rate)
      : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / (std::max(frame_rate, 1u) * kHeadroom)))) {}

  void start() { next_ = std::chrono::steady_clock::now(); }

  // Sleeps until the next slot and answers how long it slept. A late caller is not made to
  // catch up with a burst.
  std::chrono::steady_clock::duration wait() {
    const auto now = std::chrono::steady_clock::now();
    if (next_ > now) std::this_thread::sleep_until(next_);
    const auto woken = std::chrono::steady_clock::now();
    next_ = std::max(next_ + interval_, woken - interval_);
    return woken - now;
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace brisko::platform::screen_capture
