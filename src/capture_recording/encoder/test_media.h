// Synthetic pictures and sound for the encoder's tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "libs/media/data.h"
#include "src/capture_recording/encoder/frames.h"

namespace brisko::capture_recording::testing {

// A BGRA picture: a gradient with a bright square that moves with `index`; `gray`, when given,
// makes the whole picture that one level instead (to recognise frames after decoding).
inline VideoFrame make_video_frame(std::uint32_t width, std::uint32_t height, int index,
                                   double time_s, int gray = -1) {
  VideoFrame f;
  f.width = width;
  f.height = height;
  f.stride_bytes = width * 4 + 16;  // rows padded like a capture's
  f.pixels.assign(std::size_t{f.stride_bytes} * height, 0);
  f.time_s = time_s;
  const std::uint32_t box = std::max<std::uint32_t>(8, width / 8);
  const std::uint32_t bx =
      (static_cast<std::uint32_t>(index) * 7) % std::max<std::uint32_t>(1, width - box);
  const std::uint32_t by =
      (static_cast<std::uint32_t>(index) * 3) % std::max<std::uint32_t>(1, height - box);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = f.pixels.data() + std::size_t{y} * f.stride_bytes;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + x * 4;
      if (gray >= 0) {
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(gray);
      } else {
        const bool in_box = x >= bx && x < bx + box && y >= by && y < by + box;
        p[0] = in_box ? 255 : static_cast<std::uint8_t>(x * 255 / width);
        p[1] = in_box ? 255 : static_cast<std::uint8_t>(y * 255 / height);
        p[2] = in_box ? 255 : static_cast<std::uint8_t>((x + y + index) & 0xFF);
      }
      p[3] = 255;
    }
  }
  return f;
}

// Packed float stereo sine at 440 Hz, half scale; `first_sample` continues the wave.
inline media::FramePtr make_audio_frame(int sample_rate, int samples, std::int64_t first_sample) {
  media::FramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->sample_rate = sample_rate;
  frame->nb_samples = samples;
  av_channel_layout_default(&frame->ch_layout, 2);
  av_frame_get_buffer(frame.get(), 0);
  auto* data = reinterpret_cast<float*>(frame->data[0]);
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(first_sample + i) / sample_rate;
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * t));
    data[2 * i] = v;
    data[2 * i + 1] = v;
  }
  const double time = static_cast<double>(first_sample) / sample_rate;
  frame->pts = static_cast<std::int64_t>(time * 1e6);
  return frame;
}

// A frame's picture as packed BGRA rows (a yuv420p frame converted back), to look at colours.
inline std::vector<std::uint8_t> to_packed_bgra(const VideoFrame& f) {
  std::vector<std::uint8_t> out(std::size_t{f.width} * f.height * 4);
  if (!f.is_complete()) return {};
  if (f.format == FrameFormat::Bgra) {
    for (std::uint32_t y = 0; y < f.height; ++y) {
      std::copy_n(f.pixels.data() + std::size_t{y} * f.stride_bytes, std::size_t{f.width} * 4,
                  out.data() + std::size_t{y} * f.width * 4);
    }
    return out;
  }
  SwsContext* back =
      sws_getContext(static_cast<int>(f.width), static_cast<int>(f.height), AV_PIX_FMT_YUV420P,
                     static_cast<int>(f.width), static_cast<int>(f.height), AV_PIX_FMT_BGRA,
                     SWS_POINT, nullptr, nullptr, nullptr);
  const std::uint8_t* src[4] = {f.plane(0), f.plane(1), f.plane(2), nullptr};
  const int src_stride[4] = {static_cast<int>(f.plane_stride(0)),
                             static_cast<int>(f.plane_stride(1)),
                             static_cast<int>(f.plane_stride(2)), 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(f.width * 4), 0, 0, 0};
  sws_scale(back, src, src_stride, 0, static_cast<int>(f.height), dst, dst_stride);
  sws_freeContext(back);
  return out;
}

// Whether two 0xRRGGBB colours differ by at most `tolerance` in each channel: a colour that has
// been through yuv420p and back comes out a few levels off.
inline bool colour_near(std::uint32_t a, std::uint32_t b, int tolerance = 4) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (std::abs(d) > tolerance) return false;
  }
  return true;
}

}  // namespace brisko::capture_recording::testing
