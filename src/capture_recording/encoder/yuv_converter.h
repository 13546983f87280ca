// The capture side's conversion of BGRA pictures into the encoder's yuv420p frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/result.h"
#include "src/capture_recording/encoder/frames.h"

namespace brisko::capture_recording {

// BGRA rows in memory the caller owns.
struct BgraRows {
  const std::uint8_t* data = nullptr;
  std::size_t stride_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rows [top, top + rows) of a picture given from another buffer: the picture with something
// drawn over those rows (the cursor), without a copy of the rest. `top` and `rows` are even: a
// 4:2:0 chroma row covers two picture rows.
struct BgraBand {
  const std::uint8_t* data = nullptr;
  std::size_t stride_bytes = 0;
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
};

// Converts BGRA pictures into yuv420p frames of the same size (BT.601 studio range, chroma the
// mean of each 2x2 block).
class Yuv420Converter {
 public:
  // Fills `out` (its buffer is grown as needed; its time and pool are left alone) with `picture`
  // in yuv420p, rows of `band` standing in for the picture's own. The picture's width and height
  // must be even.
  Status convert(const BgraRows& picture, const std::optional<BgraBand>& band, VideoFrame& out);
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
