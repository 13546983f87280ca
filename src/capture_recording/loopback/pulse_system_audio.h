// Loopback capture of everything one output device plays, from its PulseAudio sink monitor:
// packed float stereo frames at the device's own rate, time-stamped in seconds since the
// recording's start instant.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "foundation/result.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "src/capture_recording/loopback/loopback.h"

namespace brisko::platform::audio_devices {
class CaptureStream;
}

namespace brisko::capture_recording::loopback {

class PulseSystemAudioCapturer {
 public:
  // No device id: the default output. An id that names no device falls back to the default
  // output with a warning.
  static Result<PulseSystemAudioCapturer> create(media::Sender<media::TimestampedFrame> sender,
                                                 std::chrono::system_clock::time_point start_time,
                                                 CaptureStop stop,
                                                 const std::optional<std::string>& device_id);
  PulseSystemAudioCapturer(PulseSystemAudioCapturer&&) noexcept;
  PulseSystemAudioCapturer& operator=(PulseSystemAudioCapturer&&) noexcept;
  ~PulseSystemAudioCapturer();

  // Captures until the stop condition holds, the channel's receiver is gone or the device
  // goes away; releases the device before it returns.
  void run() &&;

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  PulseSystemAudioCapturer() = default;
  media::Sender<media::TimestampedFrame> sender_;
  CaptureStop stop_;
  std::unique_ptr<platform::audio_devices::CaptureStream> stream_;
  std::chrono::system_clock::time_point start_time_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

}  // namespace brisko::capture_recording::loopback
