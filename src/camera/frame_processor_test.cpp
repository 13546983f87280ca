/*
 * Checks cropping and scaling by tracing pixels back to where they came from. The source frames
 * encode their own coordinates in the colour bytes, so an output pixel can be decoded into the
 * source position it was copied from. The remaining tests cover the length check and the exact
 * bytes of the message.
 */
#include "src/camera/frame_processor.h"

#include <gtest/gtest.h>

namespace c = brisko::camera;

namespace {

// A frame whose every pixel names its own column and row: R, G = column (low, high byte),
// B = row low byte, A = row high byte.
c::CameraFrame coordinate_frame(uint32_t w, uint32_t h) {
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = px->data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // Two bytes per coordinate are needed because the widest frame here, 1920, exceeds 255.
      p[0] = x & 0xff, p[1] = x >> 8, p[2] = y & 0xff, p[3] = y >> 8;
    }
  }
  return {px, w, h};
}

// The inverse of the encoding above, valid only while pixels are copied whole; blended colours
// would decode to meaningless positions.
std::pair<uint32_t, uint32_t> source_of(const c::CameraFrame& f, uint32_t row, uint32_t col) {
  const uint8_t* p = f.pixels->data() + (static_cast<std::size_t>(row) * f.width + col) * 4;
  return {p[0] | (p[1] << 8), p[2] | (p[3] << 8)};  // (x, y)
}

}  // namespace

TEST(FrameProcessor, CropsTheCentreSquareAndScalesItDownToTheMaximumSide) {
  struct Case {
    uint32_t w, h, side;
    // (output row, column) -> source (x, y)
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> points;
  };
  // The first four squares are at most 1280 wide, so they are only cropped. 1920x1080 leaves 840
  // columns over, hence x starts at 420. The last has a 1440 square starting at x = 240 and is
  // scaled, so its final pixel comes from crop position 1438, not 1439.
  for (const Case& k : {
           Case{640, 360, 360, {{0, 0, 140, 0}, {359, 359, 499, 359}}},
           Case{641, 360, 360, {{0, 0, 140, 0}, {0, 359, 499, 0}}},
           Case{360, 640, 360, {{0, 0, 0, 140}, {359, 0, 0, 499}}},
           Case{1920, 1080, 1080, {{0, 0, 420, 0}, {1079, 1079, 1499, 1079}}},
           // scale 1.125: output (1, 1) is crop (1, 1), output (8, 8) is crop (9, 9)
           Case{1920, 1440, 1280, {{1, 1, 241, 1}, {8, 8, 249, 9}, {1279, 1279, 240 + 1438, 1438}}},
       }) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    auto out = c::process_camera_frame(coordinate_frame(k.w, k.h), 1280);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->width, k.side);
    EXPECT_EQ(out->height, k.side);
    ASSERT_EQ(out->pixels->size(), std::size_t(k.side) * k.side * 4);
    for (auto [row, col, x, y] : k.points) {
      EXPECT_EQ(source_of(*out, row, col), std::make_pair(x, y)) << row << "," << col;
    }
  }
}

TEST(FrameProcessor, ABufferOfTheWrongLengthIsRefused) {
  auto f = coordinate_frame(4, 2);
  auto shorter = std::make_shared<std::vector<uint8_t>>(*f.pixels);
  // 4 x 2 pixels need 32 bytes; this leaves 31.
  shorter->pop_back();
  auto r = c::process_camera_frame({shorter, 4, 2}, 1280);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "源数据长度不匹配: expected 32, got 31");
  // One byte too many is refused as well: the length must match exactly.
  shorter->resize(33);
  EXPECT_FALSE(c::process_camera_frame({shorter, 4, 2}, 1280));
}

TEST(FrameProcessor, TheMessageIsThePixelsAndATwelveByteTrailer) {
  auto square = c::process_camera_frame(coordinate_frame(640, 360), 1280);
  ASSERT_TRUE(square);
  const auto m = c::frame_message(*square);
  // 360 x 360 x 4 = 518,400 bytes of pixels plus 12.
  ASSERT_EQ(m.size(), 518'412u);
  EXPECT_TRUE(std::equal(square->pixels->begin(), square->pixels->end(), m.begin()));
  const std::vector<uint8_t> trailer(m.end() - 12, m.end());
  EXPECT_EQ(trailer, (std::vector<uint8_t>{0xA0, 0x05, 0, 0, 0x68, 0x01, 0, 0, 0x68, 0x01, 0, 0}))
      << "1440, 360, 360 little-endian";
}
