// The mouse cursor in recorded frames: one `CursorCache` per capture, `capture_cursor` for the
// current image and position, and `blend_cursor_onto_frame` to draw it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "foundation/result.h"
#include "platform/cursor/cursor.h"

namespace brisko::cursor {

using platform::cursor::CursorImage;

class CursorCache {
 public:
  // Creates the folder with its parents; a failure is only logged.
  static CursorCache create(std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit CursorCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

inline Result<CursorImage> capture_cursor() {
  return platform::cursor::capture_cursor();
}

// Draws `image` into a BGRA frame whose rows are `stride_bytes` apart (0: exactly width × 4
// bytes). The image's position is taken in frame pixels: a caller whose frame does not start at
// the desktop origin moves the image first (see `offset`). Frame alpha bytes are never changed.
// Never fails.
void blend_cursor_onto_frame(std::span<std::uint8_t> frame, std::uint32_t width,
                             std::uint32_t height, const CursorImage& image,
                             std::size_t stride_bytes = 0);

// The image as seen from a frame whose top-left pixel lies at (origin_x, origin_y) on the desktop.
CursorImage offset(CursorImage image, std::int32_t origin_x, std::int32_t origin_y);

}  // namespace brisko::cursor
