// A budget of log lines for an event that an outside peer can repeat at will (a refused or
// failed connection): at most `lines` records per `window`; the rest are counted, and the count
// is handed to the next record let through, so the log says how many were left out.
//
// Threads: any; `take` locks briefly.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace brisko::log {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LogBudget(int lines, Clock::duration window) : lines_(lines), window_(window) {}

  // Whether a record may be written at `now`: if so, how many were held back since the last one
  // written; none when this one is held back too.
  std::optional<std::uint64_t> take(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (used_ == 0 || now - window_start_ >= window_) {
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= lines_) {
      ++held_back_;
      return std::nullopt;
    }
    ++used_;
    const std::uint64_t held = held_back_;
    held_back_ = 0;
    return held;
  }

 private:
  const int lines_;
  const Clock::duration window_;
  std::mutex mutex_;  // guards the three below
  Clock::time_point window_start_{};
  int used_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace brisko::log
