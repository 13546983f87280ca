// Window icons: choosing one image of _NET_WM_ICON and encoding it as PNG.
#include <png.h>

#include <csetjmp>
#include <limits>

#include "platform/window_system/window_system.h"

namespace brisko::platform::window_system {

// A first pass records where each well-formed image starts, a second picks one by its larger edge,
// and only the winner's pixels are converted. Equal edges keep the earlier image, because the
// comparisons are strict.
std::optional<RgbaImage> choose_icon(std::span<const uint32_t> cardinals, uint32_t edge_px) {
  struct Candidate {
    uint32_t width, height;
    std::size_t offset;
  };
  std::vector<Candidate> candidates;
  std::size_t i = 0;
  // `i` never passes the end, so the unsigned subtraction cannot wrap. At least two cardinals must
  // remain to hold a width and a height.
  while (cardinals.size() - i >= 2) {
    const uint32_t w = cardinals[i];
    const uint32_t h = cardinals[i + 1];
    if (w == 0 || h == 0) break;
    // The product is taken in 64 bits: 0x10000 × 0x10000 would be 0 in 32 bits and pass the size
    // check below.
    const uint64_t pixels = static_cast<uint64_t>(w) * h;
    if (pixels > cardinals.size() - i - 2) break;
    candidates.push_back({w, h, i + 2});
    i += 2 + static_cast<std::size_t>(pixels);
  }
  const Candidate* best = nullptr;
  for (const auto& c : candidates) {
    const uint32_t edge = std::max(c.width, c.height);
    if (best == nullptr) {
      best = &c;
      continue;
    }
    const uint32_t best_edge = std::max(best->width, best->height);
    const bool fits = edge >= edge_px;
    const bool best_fits = best_edge >= edge_px;
    // With edges 16, 48, 32, 256 and `edge_px` 33, 16 is taken first, 48 replaces it because it
    // fits, 32 is too small and 256 is larger than needed, so 48 wins.
    if (fits && (!best_fits || edge < best_edge)) best = &c;
    if (!fits && !best_fits && edge > best_edge) best = &c;
  }
  if (best == nullptr) return std::nullopt;

  RgbaImage image;
  image.width = best->width;
  image.height = best->height;
  const std::size_t n = static_cast<std::size_t>(best->width) * best->height;
  image.rgba.resize(n * 4);
  bool any_alpha = false;
  for (std::size_t p = 0; p < n; ++p) {
    const uint32_t argb = cardinals[best->offset + p];
    image.rgba[p * 4 + 0] = static_cast<uint8_t>(argb >> 16);
    image.rgba[p * 4 + 1] = static_cast<uint8_t>(argb >> 8);
    image.rgba[p * 4 + 2] = static_cast<uint8_t>(argb);
    image.rgba[p * 4 + 3] = static_cast<uint8_t>(argb >> 24);
    any_alpha = any_alpha || (argb >> 24) != 0;
  }
  if (!any_alpha) return std::nullopt;
  return image;
}

namespace {
// The io pointer is the output vector that encode_png hands to png_set_write_fn; libpng calls this
// repeatedly, so the bytes must be appended.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void no_flush(png_structp) {}
}  // namespace

std::optional<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  // The row pointers below are computed from width and height alone, so the buffer must have
  // exactly that many bytes.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] =
        const_cast<png_bytep>(image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4);
  }
  // libpng reports errors by longjmp; nothing with a destructor is created between here and the
  // calls below.
  if (setjmp(png_jmpbuf(png))) {
    // A failing libpng call below lands here; the partly written output is dropped with the
    // structs.
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace brisko::platform::window_system
