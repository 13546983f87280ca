// Pictures written as files: PNG (libpng), JPEG (libjpeg-turbo, quality 75) or BMP (24-bit),
// chosen by the path's extension as image codecs do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "foundation/result.h"

namespace brisko::capture_recording::screenshot {

// An 8-bit RGBA picture, rows packed.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// The rectangle (x, y, width, height) of the image, which must lie inside it.
RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height);

// Writes the picture; the extension (case-insensitive) chooses the encoder: jpg/jpeg, bmp, else
// png. The file appears under its name only once it is whole. The error is the codec's text.
Status write_image(const std::filesystem::path& path, const RgbaImage& image);

// JPEG bytes (quality 75, 4:2:0), as pictures of the jpg/jpeg extension are written.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image);

// PNG bytes and back, as the display-grab path makes its round trip.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
Result<RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes);

}  // namespace brisko::capture_recording::screenshot
