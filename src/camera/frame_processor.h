// Square camera frames for the WebSocket service: a centre crop, scaled down by nearest
// neighbour to a maximum side, and the binary message that carries one to a page.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "src/camera/feed.h"

namespace brisko::camera {

// Fails with "源数据长度不匹配: expected W*H*4, got N" when the buffer does not hold exactly the
// frame's pixels.
Result<CameraFrame> process_camera_frame(const CameraFrame& frame, uint32_t max_side);

// The pixels followed by the 12-byte trailer: bytes per row, height, width (u32 little-endian).
std::vector<uint8_t> frame_message(const CameraFrame& frame);
// The trailer alone.
std::array<uint8_t, 12> frame_trailer(const CameraFrame& frame);

}  // namespace brisko::camera
