// The capture side's conversion of BGRA pictures into the encoder's yuv420p frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/capture_recording/encoder/ffmpeg_util.h"
#include "src/capture_recording/encoder/frames.h"
#include "src/utils/result.h"

namespace brisko::capture_recording {

// BGRA (or RGBA) rows in memory the caller owns.
struct BgraRows {
  const std::uint8_t* data = nullptr;
  std::size_t stride_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rows [top, top + rows) of a picture given from another buffer: the picture with something
// drawn over those rows (the cursor), without a copy of the rest. `top` and `rows` are even
// (a 4:2:0 chroma row covers two picture rows) unless the band ends at the picture's last row.
struct BgraBand {
  const std::uint8_t* data = nullptr;
  std::size_t stride_bytes = 0;
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
};

// Converts pictures of one size after another into yuv420p frames of that size (the context is
// made again when the size changes). Used by one thread.
class Yuv420Converter {
 public:
  explicit Yuv420Converter(bool rgba = false) : rgba_(rgba) {}

  // Fills `out` (its buffer is grown as needed; its time and pool are left alone) with `picture`
  // in yuv420p, rows of `band` standing in for the picture's own. The picture's width and height
  // must be even.
  Status convert(const BgraRows& picture, const std::optional<BgraBand>& band, VideoFrame& out);

 private:
  bool rgba_ = false;
  SwsPtr context_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The even rows [first, last) that a band must cover so that rows [top, top + rows) of a
// picture `height` rows high (even) are in it; nothing when no row of it lies in the picture.
struct RowSpan {
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
};
std::optional<RowSpan> even_rows_covering(std::int64_t top, std::int64_t rows,
                                          std::uint32_t height);

}  // namespace brisko::capture_recording
