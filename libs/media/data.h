// Audio frames and the description of an audio stream. Every piece of sound travels between
// threads as an owned FFmpeg audio frame; `AudioInfo` says what a producer delivers, and
// `TimestampedFrame` is the message of every channel that feeds the mixer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

#include "foundation/result.h"

namespace brisko::media {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
// An owned FFmpeg frame; dropping it frees the frame.
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Seconds to microseconds for frame time stamps: truncated toward zero, saturating at the
// largest signed 64-bit value, NaN giving 0.
std::int64_t seconds_to_us(double seconds);

// Sample formats of the capture devices, with their sizes.
enum class DeviceSampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view short_name(DeviceSampleFormat format);
std::size_t bytes_per_sample(DeviceSampleFormat format);
// The formats the rest of the audio path can describe as FFmpeg formats: I16, U16 and F32.
bool is_accepted(DeviceSampleFormat format);

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// The capture configuration chosen for one microphone.
struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;  // none: the device reports no range
  DeviceSampleFormat sample_format = DeviceSampleFormat::F32;
  bool operator==(const InputConfig&) const = default;
};
std::string to_string(const InputConfig& config);

// Description of one audio stream; a plain value.
struct AudioInfo {
  AVSampleFormat sample_format = AV_SAMPLE_FMT_NONE;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  AVRational time_base{1, 1'000'000};
  std::uint32_t buffer_size = 0;

  // From a device configuration: 16-bit formats become packed s16, F32 packed flt; buffer
  // size is the upper bound of the range (1024 without one); channels are clamped to 1..2.
  static AudioInfo from_stream_config(const InputConfig& config);
  // Packed 32-bit float stereo at `sample_rate`, time base 1/1000000, buffer size 1024:
  // what the loopback sources deliver to the mixer.
  static AudioInfo packed_float_stereo(std::uint32_t sample_rate);

  std::int32_t rate() const { return static_cast<std::int32_t>(sample_rate); }

  // One device buffer of interleaved samples in `sample_format` as a frame carrying `pts`.
  // A trailing partial sample frame is ignored; planar formats are de-interleaved. Fails for
  // channel counts other than 1 and 2.
  Result<FramePtr> wrap_frame(std::span<const std::uint8_t> bytes, std::int64_t pts) const;

  std::string to_string() const;
  bool operator==(const AudioInfo& other) const;
};

// One frame on its way to the mixer with its start time in seconds on its producer's
// recording clock. The owner of the message owns the frame.
struct TimestampedFrame {
  FramePtr frame;
  double time = 0.0;
};

// A silent frame: packed 32-bit float, default stereo layout, every byte zero.
FramePtr silence_frame(int samples, std::uint32_t sample_rate, std::int64_t pts);

}  // namespace brisko::media
