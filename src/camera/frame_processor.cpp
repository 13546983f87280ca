/*
 * Turns a decoded camera frame into a square one and packs it for sending. Cropping and scaling
 * happen in a single pass from source to output, with no intermediate image. The message builder
 * appends the trailer that gives the receiver the dimensions.
 */
#include "src/camera/frame_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace brisko::camera {
namespace {

// Written as !(v > 0) so that NaN gives 0 as well. Large values saturate, because converting an
// out-of-range double to an integer is undefined.
uint32_t truncate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(v);
}

// Shifts fix the byte order as little-endian whatever the host uses.
void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

Result<CameraFrame> process_camera_frame(const CameraFrame& frame, uint32_t max_side) {
  const std::size_t w = frame.width, h = frame.height;
  const std::size_t expected = w * h * 4;
  const std::size_t got = frame.pixels ? frame.pixels->size() : 0;
  if (got != expected) {
    return fail("源数据长度不匹配: expected " + std::to_string(expected) + ", got " +
                std::to_string(got));
  }
  const std::size_t s = std::min(w, h);
  // An odd surplus leaves the extra column or row at the right or bottom: 641x360 gives x0 = 281 /
  // 2 = 140.
  const std::size_t x0 = (w - s) / 2, y0 = (h - s) / 2;
  const uint8_t* src = frame.pixels->data();
  // A small crop keeps its size; nothing is enlarged.
  if (s <= max_side) {
    auto crop = std::make_shared<std::vector<uint8_t>>(s * s * 4);
    for (std::size_t j = 0; j < s; ++j) {
      std::memcpy(crop->data() + j * s * 4, src + ((y0 + j) * w + x0) * 4, s * 4);
    }
    return CameraFrame{std::move(crop), static_cast<uint32_t>(s), static_cast<uint32_t>(s)};
  }
  // Nearest neighbour straight from the source: crop pixel (r, c) is source (y0 + r, x0 + c).
  const std::size_t m = max_side;
  const double scale = static_cast<double>(s) / static_cast<double>(m);
  // The column mapping is the same for every row, so it is computed once. For 1440 to 1280 the
  // scale is 1.125: k = 8 gives 9, k = 1279 gives 1438.875, cut to 1438.
  std::vector<std::size_t> cols(m);
  for (std::size_t k = 0; k < m; ++k) {
    cols[k] = std::min<std::size_t>(truncate_u32(static_cast<double>(k) * scale), s - 1);
  }
  auto out = std::make_shared<std::vector<uint8_t>>(m * m * 4);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t r =
        std::min<std::size_t>(truncate_u32(static_cast<double>(i) * scale), s - 1);
    const uint8_t* row = src + ((y0 + r) * w + x0) * 4;
    uint8_t* dst = out->data() + i * m * 4;
    for (std::size_t k = 0; k < m; ++k) std::memcpy(dst + k * 4, row + cols[k] * 4, 4);
  }
  return CameraFrame{std::move(out), max_side, max_side};
}

std::array<uint8_t, 12> frame_trailer(const CameraFrame& frame) {
  std::array<uint8_t, 12> t{};
  put_u32(t.data(), frame.width * 4);
  put_u32(t.data() + 4, frame.height);
  put_u32(t.data() + 8, frame.width);
  return t;
}

std::vector<uint8_t> frame_message(const CameraFrame& frame) {
  const std::size_t n = frame.pixels ? frame.pixels->size() : 0;
  std::vector<uint8_t> out(n + 12);
  // A frame without pixels yields the trailer alone.
  if (n != 0) std::memcpy(out.data(), frame.pixels->data(), n);
  const auto t = frame_trailer(frame);
  std::memcpy(out.data() + n, t.data(), t.size());
  return out;
}

}  // namespace brisko::camera
