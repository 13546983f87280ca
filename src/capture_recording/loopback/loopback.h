// What the two loopback capturers share: their stop condition and the conversion of captured
// float packets to stereo frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/media/channel_ends.h"
#include "libs/media/data.h"

namespace brisko::capture_recording::loopback {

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

// What the two loopback capturers share once a frame is made: sending it, counting, the
// statistics every five seconds and the closing summary, each line in the capturer's own words
// (`label` "WASAPI" or "WASAPI 应用音频", `icon` of its statistics line). One capturer thread
// only.
class LoopbackDelivery {
 public:
  LoopbackDelivery(media::Sender<media::TimestampedFrame>& sender, std::string_view target,
                   std::string_view label, std::string_view icon);

  void start_loop();
  // False (logged) when the channel's receiver is gone. `sample_rate` is the frame's.
  bool send(media::FramePtr frame, double timestamp, std::uint32_t sample_rate);
  // A packet stamped before the recording's start instant is dropped with this line.
  void clock_behind(double timestamp) const;
  void finish(bool stopped, std::uint32_t sample_rate) const;
  // The end of the sound sent so far, in seconds since the start instant.
  std::optional<double> sent_until() const { return sent_until_; }

 private:
  media::Sender<media::TimestampedFrame>& sender_;
  std::string_view target_;
  std::string label_;
  std::string icon_;
  std::chrono::steady_clock::time_point stats_timer_{};
  std::uint64_t packets_ = 0;
  std::uint64_t sample_frames_ = 0;
  double last_timestamp_ = 0;
  std::optional<double> sent_until_;
};

}  // namespace brisko::capture_recording::loopback
