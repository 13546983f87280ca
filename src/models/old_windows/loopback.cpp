/*
 * Converts a captured packet of interleaved floats to a stereo FFmpeg frame, and places a packet's
 * capture time on the wall clock relative to a start. Both functions keep no state between calls.
 */
#include "src/models/old_windows/loopback.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace brisko::models::old_windows {

media::FramePtr stereo_frame_from_float(std::span<const float> samples, int channels,
                                        std::uint32_t rate, std::int64_t pts, bool silent) {
  if (channels <= 0) return nullptr;
  // Counts whole sample frames: 7 samples of 2 channels give 3, and the odd one is ignored. A
  // silent packet also takes its length from here.
  const int count = static_cast<int>(samples.size() / static_cast<std::size_t>(channels));
  media::FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->nb_samples = count;
  av_channel_layout_default(&frame->ch_layout, 2);
  frame->sample_rate = static_cast<int>(rate);
  frame->pts = pts;
  // FFmpeg refuses to allocate a buffer for zero samples, so an empty packet gives a frame without
  // data.
  if (count == 0) return frame;
  // The buffer size follows from the format, sample count and layout set above.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  auto* out = reinterpret_cast<float*>(frame->data[0]);
  if (silent) {
    // Eight bytes are one stereo pair of 4-byte floats.
    std::memset(out, 0, static_cast<std::size_t>(count) * 8);
    return frame;
  }
  if (channels == 2) {
    std::memcpy(out, samples.data(), static_cast<std::size_t>(count) * 8);
  } else if (channels == 1) {
    for (int i = 0; i < count; ++i) out[2 * i] = out[2 * i + 1] = samples[static_cast<std::size_t>(i)];
  } else {
    const float k = 0.707f;
    for (int i = 0; i < count; ++i) {
      const float* s = samples.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels);
      // With s[0] = 0.8, s[2] = 0.4 and s[4] = 0.3 the sum is about 1.29, which is limited to 1.
      float left = s[0] + k * s[2] + (channels >= 5 ? k * s[4] : 0.0f);
      float right = s[1] + k * s[2] + (channels >= 6 ? k * s[5] : 0.0f);
      out[2 * i] = std::min(std::max(left, -1.0f), 1.0f);
      out[2 * i + 1] = std::min(std::max(right, -1.0f), 1.0f);
    }
  }
  return frame;
}

double seconds_since(std::chrono::system_clock::time_point start, std::chrono::nanoseconds capture_time) {
  // The packet's age on the monotonic clock, taken off the wall clock now.
  const auto age = std::chrono::steady_clock::now().time_since_epoch() - capture_time;
  const auto wall = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  return std::chrono::duration<double>(wall - start).count();
}

}  // namespace brisko::models::old_windows
