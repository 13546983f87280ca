#include "src/capture_recording/encoder/yuv_converter.h"

#include <algorithm>
#include <string>

namespace brisko::capture_recording {

Status Yuv420Converter::convert(const BgraRows& picture, const std::optional<BgraBand>& band,
                                VideoFrame& out) {
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) {
    return fail("yuv420p needs an even picture size, not " + std::to_string(w) + "x" +
                std::to_string(h));
  }
  if (picture.stride_bytes < std::size_t{w} * 4) return fail("picture rows shorter than its width");
  if (!context_ || w != width_ || h != height_) {
    // The encoder's own converter's settings, so the encoder sees the same pictures. (Full
    // horizontal chroma input converts faster, but its sharper chroma costs libx264 more than
    // the conversion saves.)
    context_.reset(sws_getContext(static_cast<int>(w), static_cast<int>(h),
                                  rgba_ ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, static_cast<int>(w),
                                  static_cast<int>(h), AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                  nullptr, nullptr, nullptr));
    if (!context_) return fail("creating the yuv420p converter failed");
    width_ = w;
    height_ = h;
  }
  out.width = w;
  out.height = h;
  out.format = FrameFormat::Yuv420p;
  out.stride_bytes = w;
  out.pixels.resize(yuv420p_size(w, h));

  std::uint8_t* dst[4] = {out.plane(0), out.plane(1), out.plane(2), nullptr};
  const int dst_stride[4] = {static_cast<int>(out.plane_stride(0)),
                             static_cast<int>(out.plane_stride(1)),
                             static_cast<int>(out.plane_stride(2)), 0};
  // Slices go in top to bottom; the converter carries the rows a chroma row needs across them.
  auto slice = [&](const std::uint8_t* rows, std::size_t stride, std::uint32_t y,
                   std::uint32_t count) {
    if (count == 0) return;
    const std::uint8_t* src[4] = {rows, nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(stride), 0, 0, 0};
    sws_scale(context_.get(), src, src_stride, static_cast<int>(y), static_cast<int>(count), dst,
              dst_stride);
  };
  if (!band || band->rows == 0) {
    slice(picture.data, picture.stride_bytes, 0, h);
    return ok();
  }
  const std::uint32_t top = std::min(band->top, h);
  const std::uint32_t end = std::min(h, top + band->rows);
  slice(picture.data, picture.stride_bytes, 0, top);
  slice(band->data, band->stride_bytes, top, end - top);
  slice(picture.data + picture.stride_bytes * end, picture.stride_bytes, end, h - end);
  return ok();
}

std::optional<RowSpan> even_rows_covering(std::int64_t top, std::int64_t rows,
                                          std::uint32_t height) {
  const std::int64_t first = std::max<std::int64_t>(0, top);
  const std::int64_t last = std::min<std::int64_t>(height, top + rows);
  if (rows <= 0 || last <= first) return std::nullopt;
  const std::int64_t even_first = first / 2 * 2;
  const std::int64_t even_last = std::min<std::int64_t>(height, (last + 1) / 2 * 2);
  return RowSpan{static_cast<std::uint32_t>(even_first),
                 static_cast<std::uint32_t>(even_last - even_first)};
}

}  // namespace brisko::capture_recording
