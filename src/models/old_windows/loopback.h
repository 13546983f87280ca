// What the two loopback capturers share: their stop condition and the conversion of captured
// float packets to stereo frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "libs/media/data.h"

namespace brisko::models::old_windows {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A capturer ends when the recording stops or when its owner retires it (a restart on another
// device stops the old capturer before the new one feeds the mixer).
struct CaptureStop {
  StopFlag recording;
  StopFlag capturer = std::make_shared<std::atomic<bool>>(false);
  bool is_set() const {
    return (recording && recording->load(std::memory_order_relaxed)) ||
           (capturer && capturer->load(std::memory_order_relaxed));
  }
};

// Interleaved 32-bit float samples of `channels` channels as a packed float stereo frame:
// stereo copied, mono duplicated, more channels mixed down with 0.707 for the centre and the
// rear pair and limited to -1..1 (the low-frequency channel and anything past the sixth are
// dropped). `silent` gives zeros of the same length.
media::FramePtr stereo_frame_from_float(std::span<const float> samples, int channels,
                                        std::uint32_t rate, std::int64_t pts, bool silent = false);

// Seconds from `start` to the wall-clock moment of a packet captured at `capture_time` on the
// monotonic clock; negative when the clock reads earlier than `start`.
double seconds_since(std::chrono::system_clock::time_point start,
                     std::chrono::nanoseconds capture_time);

}  // namespace brisko::models::old_windows
