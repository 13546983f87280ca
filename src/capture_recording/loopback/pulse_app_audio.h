// Loopback capture of one application through PulseAudio (monitor streams of its sink inputs):
// every stream that the process (and, when asked, its descendants) plays, mixed, as packed float
// stereo frames at 48000 Hz time-stamped in seconds since the recording's start instant. Streams
// the application opens later are picked up; nothing of any other application is heard. While the
// application has no stream, silence is delivered in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/result.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "src/capture_recording/loopback/loopback.h"

namespace brisko::platform::audio_devices {
class CaptureStream;
class ChangeWatch;
}  // namespace brisko::platform::audio_devices

namespace brisko::capture_recording::loopback {

class PulseAppAudioCapturer {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr int kChannels = 2;

  static Result<PulseAppAudioCapturer> create(media::Sender<media::TimestampedFrame> sender,
                                              std::chrono::system_clock::time_point start_time,
                                              CaptureStop stop, std::uint32_t process_id,
                                              bool include_tree);
  PulseAppAudioCapturer(PulseAppAudioCapturer&&) noexcept;
  PulseAppAudioCapturer& operator=(PulseAppAudioCapturer&&) noexcept;
  ~PulseAppAudioCapturer();

  void run() &&;

 private:
  PulseAppAudioCapturer() = default;
  void rescan();

  media::Sender<media::TimestampedFrame> sender_;
  CaptureStop stop_;
  std::chrono::system_clock::time_point start_time_;
  std::uint32_t process_id_ = 0;
  bool include_tree_ = false;
  std::unique_ptr<platform::audio_devices::ChangeWatch> watch_;
  // Open captures by stream index, with samples read but not yet sent.
  struct Capture {
    std::unique_ptr<platform::audio_devices::CaptureStream> stream;
    std::vector<float> pending;
    std::chrono::nanoseconds first_capture_time{0};
  };
  std::map<std::uint32_t, Capture> captures_;
};

}  // namespace brisko::capture_recording::loopback
