// The description of an audio stream and the message that carries one audio frame between the
// capturers, the mixer and the encoders.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

namespace brisko::media {

struct AvFrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;

struct AudioInfo {
  AVSampleFormat sample_format = AV_SAMPLE_FMT_NONE;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  AVRational time_base{1, 1'000'000};
  std::uint32_t buffer_size = 0;

  std::int32_t rate() const { return static_cast<std::int32_t>(sample_rate); }
};

// One audio frame (pts in microseconds) and its start time in seconds on the producer's clock.
// Whoever drops the message frees the frame.
struct TimestampedFrame {
  FramePtr frame;
  double time = 0.0;
};

}  // namespace brisko::media
