/*
 * Crops RGBA pictures, encodes them as JPEG, PNG or BMP, and reads PNG back. Pixels are tightly
 * packed, four bytes each, top row first, and the offsets and strides here rely on that. Writing
 * picks the encoder by the file's extension, encodes in memory, then goes through a temporary file
 * that is renamed into place.
 */
#include "src/capture_recording/screenshot/image_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

#include "foundation/fd_write.h"
#include "foundation/text.h"

namespace brisko::capture_recording::screenshot {
namespace {

namespace fs = std::filesystem;

std::string lower_extension(const fs::path& path) {
  return text::lower(path.extension().string());
}

// BMP fields are little-endian: 0x0102 is stored as 02 01.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

// A 24-bit bottom-up BMP with a BITMAPINFOHEADER.
std::vector<std::uint8_t> encode_bmp(const RgbaImage& image) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes, and (15 + 3) &
  // ~3 gives 16.
  const std::uint32_t row = (image.width * 3 + 3) & ~3u;
  const std::uint32_t data_size = row * image.height;
  std::vector<std::uint8_t> b;
  b.reserve(54 + data_size);
  b.push_back('B');
  b.push_back('M');
  // The pixels start at byte 54: 14 bytes of file header plus the 40-byte info header.
  put32(b, 54 + data_size);
  put32(b, 0);
  put32(b, 54);
  put32(b, 40);
  put32(b, image.width);
  put32(b, image.height);
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);  // no compression
  put32(b, data_size);
  put32(b, 2835);  // 72 dots per inch
  put32(b, 2835);
  put32(b, 0);
  put32(b, 0);
  // A positive height in the header means the bottom row comes first. The unsigned counter is
  // tested before it is decremented, so the loop runs from height - 1 down to 0 and then ends.
  for (std::uint32_t y = image.height; y-- > 0;) {
    const std::uint8_t* p = image.pixels.data() + std::size_t(y) * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
      // BMP stores blue, green, red; alpha is dropped.
      b.push_back(p[2]);
      b.push_back(p[1]);
      b.push_back(p[0]);
    }
    for (std::uint32_t pad = image.width * 3; pad < row; ++pad) b.push_back(0);
  }
  return b;
}

}  // namespace

// The rectangle must lie inside the image, as nothing here clips it: x + width may not pass the
// image's width, nor y + height its height.
RgbaImage crop(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(out.pixels.data() + std::size_t(row) * width * 4,
                image.pixels.data() + (std::size_t(y + row) * image.width + x) * 4,
                std::size_t(width) * 4);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return fail(std::string(tjGetErrorStr2(nullptr)));
  // Starting from null lets TurboJPEG allocate the buffer itself, so it has to be released with
  // tjFree on both paths below.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means rows without padding. TJPF_RGBA skips alpha, which JPEG cannot hold;
  // colour is stored at half resolution both ways, at quality 75.
  const int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBA, &out, &size, TJSAMP_420, 75,
                             TJFLAG_ACCURATEDCT);
  // Copied before tjDestroy, because the message lives inside the handle.
  std::string error = rc != 0 ? tjGetErrorStr2(handle) : "";
  tjDestroy(handle);
  if (rc != 0) {
    tjFree(out);
    return fail(error);
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, this first pass only works out the encoded size; the second writes into a
  // vector of that size.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return fail(std::string(png.message));
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return fail(std::string(png.message));
  }
  bytes.resize(size);
  return bytes;
}

Result<RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail(std::string(png.message));
  }
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it; libpng then converts
  // grey, palette or 16-bit input to 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string error = png.message;
    png_image_free(&png);
    return fail(error);
  }
  return image;
}

Status write_image(const fs::path& path, const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return fail("image has no pixels");
  // Case does not matter, and an unknown or absent extension gets PNG data under the name as
  // given.
  const std::string ext = lower_extension(path);
  Result<std::vector<std::uint8_t>> bytes =
      ext == ".jpg" || ext == ".jpeg" ? encode_jpeg(image)
      : ext == ".bmp"                 ? Result<std::vector<std::uint8_t>>(encode_bmp(image))
                                      : encode_png(image);
  if (!bytes) return fail(bytes.error());
  // "shot.png" is first written as "shot.png.part" in the same directory, so the rename stays on
  // one file system and a failed write leaves an existing target as it was.
  fs::path part = path;
  part += ".part";
  if (!write_whole_file(
          part, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    // errno is read first, since removing the partial file could overwrite it.
    const std::string error = std::error_code(errno, std::generic_category()).message();
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail(error);
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return fail(ec.message());
  }
  return {};
}

}  // namespace brisko::capture_recording::screenshot
