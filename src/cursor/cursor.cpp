/*
 * Draws a captured cursor image into a BGRA frame held in memory. A caller first shifts the image
 * from desktop to frame coordinates with `offset`, then blends it, which clips it to the frame and
 * mixes it in pixel by pixel. The cache part only prepares a folder and remembers its path.
 */
#include "src/cursor/cursor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "foundation/log.h"
#include "foundation/numeric.h"

namespace brisko::cursor {
namespace {

constexpr const char* kTarget = "recorder_lib::cursor";

}  // namespace

// The `error_code` overload reports failure without throwing, so the cache is returned with its
// path even when the folder does not exist.
CursorCache CursorCache::create(std::filesystem::path folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) log::warn(kTarget, "创建鼠标缓存目录失败: {}", ec.message());
  return CursorCache(std::move(folder));
}

CursorImage offset(CursorImage image, std::int32_t origin_x, std::int32_t origin_y) {
  image.x -= origin_x;
  image.y -= origin_y;
  return image;
}

void blend_cursor_onto_frame(std::span<std::uint8_t> frame, std::uint32_t width,
                             std::uint32_t height, const CursorImage& image,
                             std::size_t stride_bytes) {
  if (!image.visible || !image.pixels) return;
  // The hot spot, not the image corner, sits at the pointer position. 64-bit values leave room for
  // sums such as x0 + w.
  const std::int64_t x0 = saturating_i32(image.x - image.hotspot_x);
  const std::int64_t y0 = saturating_i32(image.y - image.hotspot_y);
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  const std::int64_t fw = width;
  const std::int64_t fh = height;
  if (y0 + h <= 0 || x0 + w <= 0 || x0 >= fw || y0 >= fh) return;
  // Clipping example: x0 = -2, w = 4 and fw = 8 give frame_col 0, image_col 2 and copy_w 2.
  const std::int64_t frame_col = std::max<std::int64_t>(x0, 0);
  const std::int64_t frame_row = std::max<std::int64_t>(y0, 0);
  const std::int64_t image_col = std::max<std::int64_t>(-x0, 0);
  const std::int64_t image_row = std::max<std::int64_t>(-y0, 0);
  const std::int64_t copy_w = std::max<std::int64_t>(0, std::min(fw - frame_col, w - image_col));
  const std::int64_t copy_h = std::max<std::int64_t>(0, std::min(fh - frame_row, h - image_row));
  if (copy_w == 0 || copy_h == 0) return;
  const std::vector<std::uint8_t>& src = *image.pixels;
  const std::int64_t stride = stride_bytes == 0 ? fw * 4 : static_cast<std::int64_t>(stride_bytes);
  for (std::int64_t r = 0; r < copy_h; ++r) {
    for (std::int64_t c = 0; c < copy_w; ++c) {
      // Image rows are packed at w * 4 bytes; only the frame uses `stride`.
      const std::size_t s = static_cast<std::size_t>(((image_row + r) * w + image_col + c) * 4);
      const std::size_t d =
          static_cast<std::size_t>((frame_row + r) * stride + (frame_col + c) * 4);
      // A buffer shorter than its stated dimensions loses pixels here instead of being read or
      // written past its end.
      if (s + 4 > src.size() || d + 4 > frame.size()) continue;
      const std::uint8_t alpha = src[s + 3];
      if (alpha == 0) continue;
      // Only fully opaque pure white in a mask cursor inverts the frame; its other pixels blend
      // normally.
      if (image.from_mask && src[s] == 255 && src[s + 1] == 255 && src[s + 2] == 255 &&
          alpha == 255) {
        for (int k = 0; k < 3; ++k) frame[d + k] = static_cast<std::uint8_t>(255 - frame[d + k]);
        continue;
      }
      // Colours are expected not to be premultiplied, as they are multiplied by alpha here. Alpha
      // 64 with black over 200 gives 149.8, stored as 149.
      const float a = static_cast<float>(alpha) / 255.0f;
      for (int k = 0; k < 3; ++k) {
        const float v =
            static_cast<float>(frame[d + k]) * (1.0f - a) + static_cast<float>(src[s + k]) * a;
        frame[d + k] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
}

}  // namespace brisko::cursor
