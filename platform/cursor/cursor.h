// Cursor layer: the current mouse cursor's image and position as the system shows them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::cursor {

// One reading of the cursor.
struct CursorImage {
  // The system's identifier of the cursor image (it changes when the image changes).
  std::uint64_t handle = 0;
  // width × height × 4 bytes, top row first, each pixel B, G, R, A with straight (not
  // premultiplied) alpha; null when the cursor is hidden. Shared and never changed: readings of
  // the same image share one buffer.
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  // The hot spot's position on the desktop (root window), in pixels.
  double x = 0;
  double y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  bool visible = false;
  // The image came from a monochrome cursor: an opaque white pixel (255, 255, 255, 255) then
  // means "invert what is under it".
  bool from_mask = false;
};

// Reads the cursor. Each thread keeps its own connection and a copy of the last image, fetched
// again only when the system reports another cursor; the position is read on every call.
Result<CursorImage> capture_cursor();

}  // namespace brisko::platform::cursor
