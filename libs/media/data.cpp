/*
 * Translates between the capture devices' description of sound and FFmpeg's. A device
 * configuration becomes an AudioInfo, and wrap_frame() uses that description to turn raw
 * interleaved bytes into an owned frame. The samples are copied, so a frame does not depend on the
 * caller's buffer afterwards. No state is kept between calls. wrap_frame() reports failure as an
 * error with text, while silence_frame() returns a null pointer.
 */
#include "libs/media/data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace brisko::media {

std::int64_t seconds_to_us(double seconds) {
  const double us = seconds * 1'000'000.0;
  // NaN has to be caught first: it fails both range comparisons below, and converting it to an
  // integer is undefined.
  if (std::isnan(us)) return 0;
  // 9.223372036854775e18 is the largest double below 2^63 that still converts exactly.
  if (us >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  // The negative side saturates too, at the smallest 64-bit value, so the cast below only sees
  // values that fit.
  if (us <= -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

std::string_view short_name(DeviceSampleFormat format) {
  switch (format) {
    case DeviceSampleFormat::I8:
      return "I8";
    case DeviceSampleFormat::I16:
      return "I16";
    case DeviceSampleFormat::I32:
      return "I32";
    case DeviceSampleFormat::I64:
      return "I64";
    case DeviceSampleFormat::U8:
      return "U8";
    case DeviceSampleFormat::U16:
      return "U16";
    case DeviceSampleFormat::U32:
      return "U32";
    case DeviceSampleFormat::U64:
      return "U64";
    case DeviceSampleFormat::F32:
      return "F32";
    case DeviceSampleFormat::F64:
      return "F64";
  }
  // Reached only by a value outside the enum, since the switch covers each enumerator.
  return "?";
}

std::size_t bytes_per_sample(DeviceSampleFormat format) {
  switch (format) {
    case DeviceSampleFormat::I8:
    case DeviceSampleFormat::U8:
      return 1;
    case DeviceSampleFormat::I16:
    case DeviceSampleFormat::U16:
      return 2;
    case DeviceSampleFormat::I32:
    case DeviceSampleFormat::U32:
    case DeviceSampleFormat::F32:
      return 4;
    case DeviceSampleFormat::I64:
    case DeviceSampleFormat::U64:
    case DeviceSampleFormat::F64:
      return 8;
  }
  return 1;
}

bool is_accepted(DeviceSampleFormat format) {
  return format == DeviceSampleFormat::I16 || format == DeviceSampleFormat::U16 ||
         format == DeviceSampleFormat::F32;
}

std::string to_string(const InputConfig& config) {
  // Doubled braces print as single ones, so a range of 256 to 4096 reads "Range { min: 256, max:
  // 4096 }".
  std::string buffer = config.buffer_size
                           ? fmt::format("Range {{ min: {}, max: {} }}", config.buffer_size->min,
                                         config.buffer_size->max)
                           : std::string("Unknown");
  return fmt::format(
      "InputConfig {{ channels: {}, sample_rate: {}, buffer_size: {}, sample_format: {} }}",
      config.channels, config.sample_rate, buffer, short_name(config.sample_format));
}

AudioInfo AudioInfo::from_stream_config(const InputConfig& config) {
  AudioInfo info;
  info.sample_format =
      config.sample_format == DeviceSampleFormat::F32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
  info.buffer_size = config.buffer_size ? config.buffer_size->max : 1024;
  // Six channels become 2 and zero becomes 1, which keeps the result within what wrap_frame()
  // accepts.
  info.channels = std::clamp<std::uint16_t>(config.channels, 1, 2);
  info.sample_rate = config.sample_rate;
  info.time_base = AVRational{1, 1'000'000};
  return info;
}

AudioInfo AudioInfo::packed_float_stereo(std::uint32_t sample_rate) {
  AudioInfo info;
  info.sample_format = AV_SAMPLE_FMT_FLT;
  info.sample_rate = sample_rate;
  info.channels = 2;
  info.time_base = AVRational{1, 1'000'000};
  info.buffer_size = 1024;
  return info;
}

Result<FramePtr> AudioInfo::wrap_frame(std::span<const std::uint8_t> bytes,
                                       std::int64_t pts) const {
  // Checked before any arithmetic, because zero channels would make frame_size zero and the
  // division below invalid.
  if (channels != 1 && channels != 2) {
    return fail(fmt::format("unsupported channel count {}", channels));
  }
  // FFmpeg returns 0 for an unknown format, which would also end in a division by zero.
  const int bps = av_get_bytes_per_sample(sample_format);
  if (bps <= 0) return fail("unsupported sample format");
  const std::size_t frame_size = static_cast<std::size_t>(bps) * channels;
  // Integer division drops an incomplete tail: 4099 bytes of s16 stereo at 4 bytes per sample
  // frame give 1024 samples and leave 3 bytes unused.
  const std::size_t samples = bytes.size() / frame_size;

  FramePtr frame(av_frame_alloc());
  if (!frame) return fail("out of memory");
  frame->format = sample_format;
  frame->nb_samples = static_cast<int>(samples);
  av_channel_layout_default(&frame->ch_layout, channels);
  frame->sample_rate = static_cast<int>(sample_rate);
  frame->pts = pts;
  // av_frame_get_buffer() rejects a frame without samples, so empty input returns here with its
  // format and pts set but no data buffer.
  if (samples == 0) return frame;
  // Format, sample count and layout must be set by now, since FFmpeg sizes the buffers from them.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("out of memory");

  if (!av_sample_fmt_is_planar(sample_format)) {
    std::memcpy(frame->data[0], bytes.data(), samples * frame_size);
  } else {
    // Each sample moves from its interleaved place to its channel's plane. For float stereo, k = 1
    // and c = 1 read at byte 1 * 8 + 1 * 4 = 12 and write at byte 4 of plane 1.
    for (std::size_t k = 0; k < samples; ++k) {
      for (std::size_t c = 0; c < channels; ++c) {
        std::memcpy(frame->extended_data[c] + k * bps, bytes.data() + k * frame_size + c * bps,
                    bps);
      }
    }
  }
  return frame;
}

std::string AudioInfo::to_string() const {
  const char* name = av_get_sample_fmt_name(sample_format);
  return fmt::format(
      "AudioInfo {{ sample_format: {} ({}), sample_rate: {}, channels: {}, time_base: {}/{}, "
      "buffer_size: {} }}",
      name ? name : "none", av_sample_fmt_is_planar(sample_format) ? "planar" : "packed",
      sample_rate, channels, time_base.num, time_base.den, buffer_size);
}

bool AudioInfo::operator==(const AudioInfo& other) const {
  // AVRational is a C struct without operator==, so its parts are compared directly; 1/2 and 2/4
  // count as different.
  return sample_format == other.sample_format && sample_rate == other.sample_rate &&
         channels == other.channels && time_base.num == other.time_base.num &&
         time_base.den == other.time_base.den && buffer_size == other.buffer_size;
}

FramePtr silence_frame(int samples, std::uint32_t sample_rate, std::int64_t pts) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return frame;
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->nb_samples = samples;
  av_channel_layout_default(&frame->ch_layout, 2);
  frame->sample_rate = static_cast<int>(sample_rate);
  frame->pts = pts;
  if (samples > 0) {
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    // Clears the whole of each allocated buffer, including any padding past the last sample. The
    // loop stops at the first empty slot; packed audio uses just one buffer.
    for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->buf[p]; ++p) {
      std::memset(frame->buf[p]->data, 0, frame->buf[p]->size);
    }
  }
  return frame;
}

}  // namespace brisko::media
