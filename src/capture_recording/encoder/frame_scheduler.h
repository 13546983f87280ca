// Holds a recording's frame rate at its target: passes a captured frame only once the wall-clock
// time since the start has reached the next output slot. Never repeats a frame. Not thread-safe:
// the capture thread alone calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brisko::capture_recording {

struct FrameSchedulerStats {
  double input_fps = 0;
  double output_fps = 0;
  std::uint64_t input_frames = 0;
  std::uint64_t output_frames = 0;
  std::uint64_t dropped_frames = 0;
  double drop_rate = 0;
  double performance_ratio = 1.0;
  std::uint32_t target_fps = 0;
};

class FrameScheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `target_fps` must be above 0. `clock` replaces the wall clock (tests).
  explicit FrameScheduler(std::uint32_t target_fps, Clock clock = {});

  bool should_output();
  FrameSchedulerStats stats() const;

  std::uint64_t frame_interval_ns() const { return frame_interval_ns_; }
  // Output slots that have ended since the start (the one under way not counted): with
  // `stats().output_frames`, how many slots passed without a frame.
  std::uint64_t ended_slots() const;

 private:
  std::chrono::system_clock::time_point now() const;
  // Nanoseconds since the start; 0 when the clock lies before it.
  std::uint64_t elapsed_ns(std::chrono::system_clock::time_point t) const;

  Clock clock_;
  std::chrono::system_clock::time_point start_time_;
  std::uint64_t input_frames_ = 0;
  std::uint64_t output_frames_ = 0;
  std::uint64_t frame_interval_ns_ = 0;
  std::uint64_t next_output_ns_ = 0;
  std::uint64_t dropped_frames_ = 0;
  std::uint32_t target_fps_ = 0;
};

}  // namespace brisko::capture_recording
