// Microphone noise reduction: every buffer is cleaned in place, 10 ms at a time, by a noise
// suppressor that works on 480-sample mono frames at 48 kHz (one per channel); other rates
// are converted to 48 kHz and back around it. Never fails; what cannot be processed is left
// as it was. The state is process-wide and carries its history from buffer to buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "libs/media/data.h"

namespace brisko::capture_recording {

// One mono channel's suppressor: 480 samples in, 480 out, both in the 16-bit range (±32768).
class NoiseSuppressor {
 public:
  static constexpr int kFrameSamples = 480;
  virtual ~NoiseSuppressor() = default;
  virtual void process_frame(const float* input, float* output) = 0;
};
// The suppressor of this platform (webrtc-audio-processing's noise suppression).
std::unique_ptr<NoiseSuppressor> make_noise_suppressor();

// Interleaved samples of `channels` channels at `sample_rate`, 32-bit float or 16-bit.
void denoise_microphone_buffer(std::span<std::uint8_t> bytes, media::DeviceSampleFormat format,
                               std::uint32_t sample_rate, std::uint16_t channels);

// Forgets the process-wide state (tests).
void reset_noise_reduction();

}  // namespace brisko::capture_recording
