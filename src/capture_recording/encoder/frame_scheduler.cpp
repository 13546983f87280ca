/*
 * Thins incoming frames to a target rate by comparing the time since construction with a due time.
 * Each call to should_output() decides on one frame and updates the counters, from which stats()
 * later derives rates. Due times are computed from the number of frames passed, not from the last
 * arrival, so jitter does not add up. The clock can be injected; without one the system clock is
 * used.
 */
#include "src/capture_recording/encoder/frame_scheduler.h"

#include "foundation/log.h"

namespace brisko::capture_recording {
namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";
double ms(std::uint64_t ns) {
  return static_cast<double>(ns) / 1'000'000.0;
}
}  // namespace

FrameScheduler::FrameScheduler(std::uint32_t target_fps, Clock clock)
    : clock_(std::move(clock)), target_fps_(target_fps) {
  start_time_ = now();
  // Whole nanoseconds, rounded down: 30 fps gives 33333333. A target of 0 gives interval 0, which
  // stands for no pacing and is checked before dividing in ended_slots().
  frame_interval_ns_ = target_fps == 0 ? 0 : std::uint32_t{1'000'000'000} / target_fps;
  log::debug(kTarget, "🎯 [FrameScheduler] 初始化: 目标帧率={}fps, 帧间隔={}ns ({:.2f}ms)",
             target_fps_, frame_interval_ns_, ms(frame_interval_ns_));
}

std::chrono::system_clock::time_point FrameScheduler::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::uint64_t FrameScheduler::elapsed_ns(std::chrono::system_clock::time_point t) const {
  // The system clock can be set back; a negative difference would turn into a huge unsigned value.
  if (t < start_time_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_time_).count());
}

bool FrameScheduler::should_output() {
  ++input_frames_;
  const std::uint64_t elapsed = elapsed_ns(now());
  const bool pass = elapsed >= next_output_ns_;
  if (pass) {
    ++output_frames_;
    // At 30 fps, after two passed frames the next is due at 66666666 ns. After a stall the due
    // time lies in the past, so successive frames pass until the count has caught up.
    next_output_ns_ = output_frames_ * frame_interval_ns_;
  } else {
    ++dropped_frames_;
  }
  // Only the first ten frames are logged, to keep the per-frame path quiet.
  if (input_frames_ <= 10) {
    if (pass) {
      log::debug(kTarget,
                 "🎯 [帧调度] 输入帧#{}: 输出 - 当前时间={}ms, 输出帧数={}, 下一帧时间={}ms",
                 input_frames_, ms(elapsed), output_frames_, ms(next_output_ns_));
    } else {
      log::debug(kTarget,
                 "🎯 [帧调度] 输入帧#{}: 丢弃 - 当前时间={}ms, 下一帧时间={}ms, 还需等待={}ms",
                 input_frames_, ms(elapsed), ms(next_output_ns_), ms(next_output_ns_ - elapsed));
    }
  }
  return pass;
}

// Counts intervals that have fully elapsed, whether or not a frame passed in them: 100 ms at 30
// fps gives 3.
std::uint64_t FrameScheduler::ended_slots() const {
  return frame_interval_ns_ == 0 ? 0 : elapsed_ns(now()) / frame_interval_ns_;
}

FrameSchedulerStats FrameScheduler::stats() const {
  FrameSchedulerStats s;
  // Averages over the whole run, not a recent window. Zero elapsed time yields 0 instead of a
  // division by zero.
  auto rate = [&](std::uint64_t count) {
    if (count == 0) return 0.0;
    double seconds = static_cast<double>(elapsed_ns(now())) / 1e9;
    return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
  };
  s.input_fps = rate(input_frames_);
  s.output_fps = rate(output_frames_);
  s.input_frames = input_frames_;
  s.output_frames = output_frames_;
  s.dropped_frames = dropped_frames_;
  // A fraction, not a percentage: 30 dropped of 120 gives 0.25.
  s.drop_rate = input_frames_ > 0
                    ? static_cast<double>(dropped_frames_) / static_cast<double>(input_frames_)
                    : 0.0;
  s.performance_ratio = 1.0;
  s.target_fps = target_fps_;
  return s;
}

}  // namespace brisko::capture_recording
