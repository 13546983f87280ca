/*
 * Checks the choice of an icon from raw cardinal arrays and its encoding as PNG, with no X server
 * involved. Small builders lay out arrays as width, height and pixels, and the tests join them
 * into icon sets or damage them on purpose. The PNG test decodes the result with libpng itself and
 * compares pixels, so it depends on the content and not on the exact compressed bytes.
 */
#include <png.h>

#include <gtest/gtest.h>

#include "platform/window_system/window_system.h"

namespace ws = brisko::platform::window_system;

namespace {
std::vector<uint32_t> image(uint32_t w, uint32_t h, uint32_t argb) {
  std::vector<uint32_t> v = {w, h};
  v.insert(v.end(), static_cast<std::size_t>(w) * h, argb);
  return v;
}
std::vector<uint32_t> concat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
}  // namespace

TEST(ChooseIcon, PicksSmallestImageReachingTheEdgeElseTheLargest) {
  // The sizes are deliberately out of order, so a choice that relied on the list being sorted
  // would fail some of the cases.
  const auto set = concat({image(16, 16, 0xFF000001), image(48, 48, 0xFF000002),
                           image(32, 32, 0xFF000003), image(256, 256, 0xFF000004)});
  struct Case {
    uint32_t edge;
    uint32_t expected_width;
  } cases[] = {{32, 32}, {16, 16}, {33, 48}, {100, 256}, {512, 256}, {1, 16}};
  for (const auto& c : cases) {
    auto icon = ws::choose_icon(set, c.edge);
    ASSERT_TRUE(icon.has_value()) << c.edge;
    EXPECT_EQ(icon->width, c.expected_width) << c.edge;
    EXPECT_EQ(icon->rgba.size(), static_cast<std::size_t>(icon->width) * icon->height * 4);
  }
}

TEST(ChooseIcon, ConvertsArgbToRgbaBytes) {
  // The four channels differ, so any swap shows. The 1x1 image is also smaller than the requested
  // 32, which takes the fallback to the largest image.
  auto icon = ws::choose_icon(image(1, 1, 0x80112233), 32);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->rgba, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x80}));
}

TEST(ChooseIcon, MalformedOrAlphalessDataGivesNoIcon) {
  EXPECT_FALSE(ws::choose_icon({}, 32).has_value());
  EXPECT_FALSE(ws::choose_icon(std::vector<uint32_t>{16}, 32).has_value());
  // Pixel count beyond the data, and a width × height that overflows 32 bits.
  EXPECT_FALSE(ws::choose_icon(std::vector<uint32_t>{16, 16, 1, 2, 3}, 32).has_value());
  // 0x10000 × 0x10000 is 2^32, which is 0 in 32 bits; the image must still be refused.
  EXPECT_FALSE(ws::choose_icon(std::vector<uint32_t>{0x10000, 0x10000, 1}, 32).has_value());
  EXPECT_FALSE(ws::choose_icon(std::vector<uint32_t>{0, 5}, 32).has_value());
  // Every pixel fully transparent: not an icon.
  EXPECT_FALSE(ws::choose_icon(image(16, 16, 0x00FFFFFF), 16).has_value());
  // A good image followed by garbage still gives the good image.
  auto v = concat({image(8, 8, 0xFF00FF00), {99, 99, 1}});
  // The 8x8 image takes 66 cardinals; the next header claims 99 × 99 = 9801 pixels with one left,
  // which ends the list but keeps the first image.
  auto icon = ws::choose_icon(v, 32);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 8u);
}

TEST(EncodePng, DecodesBackToTheSamePixels) {
  ws::RgbaImage img;
  img.width = 3;
  img.height = 2;
  // Red rises from 0 to 200 and alpha falls from 255 to 250, so no two pixels are equal and a
  // misplaced row or pixel is noticed.
  for (int i = 0; i < 6; ++i) {
    img.rgba.insert(img.rgba.end(),
                    {static_cast<uint8_t>(i * 40), 7, 200, static_cast<uint8_t>(255 - i)});
  }
  auto png = ws::encode_png(img);
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 4),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));

  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, png->data(), png->size()));
  // The output format must be set after the header is read and before PNG_IMAGE_SIZE, which
  // computes the buffer size from it.
  decoded.format = PNG_FORMAT_RGBA;
  EXPECT_EQ(decoded.width, 3u);
  EXPECT_EQ(decoded.height, 2u);
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(pixels, img.rgba);
}

TEST(EncodePng, EmptyOrInconsistentImageIsRefused) {
  EXPECT_FALSE(ws::encode_png(ws::RgbaImage{}).has_value());
  ws::RgbaImage bad;
  bad.width = 2;
  bad.height = 2;
  // A 2x2 image needs 16 bytes; 3 must be refused before any row pointer is formed.
  bad.rgba.resize(3);
  EXPECT_FALSE(ws::encode_png(bad).has_value());
}
