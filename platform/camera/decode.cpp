/*
 * Turns a grabbed camera frame into tightly packed RGBA with opaque alpha. decode_to_rgba rejects
 * frames without a size and picks a decoder by source format; each decoder checks the byte count
 * or the JPEG header before it allocates and writes pixels. YUYV and NV12 share one colour
 * conversion, while the packed formats only reorder bytes. Failures come back as a Result with a
 * text, and no state is kept between frames.
 */
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "platform/camera/camera.h"

namespace brisko::platform::camera {
namespace {

inline uint8_t clip(int v) {
  // Clamping comes before the cast, which alone would wrap 256 round to 0.
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// BT.601 studio range, integer form.
inline void yuv_to_rgba(int y, int u, int v, uint8_t* out) {
  // Black is y = 16 and white y = 235: with u = v = 128, white gives (298 * 219 + 128) >> 8 = 255.
  // Inputs outside that range overshoot, e.g. y = 255 gives 278, so each channel is clipped. The
  // 128 rounds to nearest.
  const int c = y - 16;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = clip((298 * c + 409 * e + 128) >> 8);
  out[1] = clip((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clip((298 * c + 516 * d + 128) >> 8);
  out[3] = 255;
}

std::string size_text(const RawFrame& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height);
}

Result<RgbaImage> decode_mjpeg(const RawFrame& f) {
  if (f.bytes.empty()) return fail("empty JPEG frame");
  // The deleter frees the decoder on every return path below.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), &tjDestroy);
  if (!tj) return fail("cannot start the JPEG decoder");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), f.bytes.data(), static_cast<unsigned long>(f.bytes.size()), &w,
                          &h, &subsamp, &colorspace) != 0) {
    return fail(std::string("JPEG header: ") + tjGetErrorStr2(tj.get()));
  }
  // The picture's size comes from the JPEG header, not from the frame's fields. The limit caps the
  // buffer at 16384 * 16384 * 4 bytes, 1 GiB.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return fail("JPEG size out of range");
  RgbaImage img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  if (tjDecompress2(tj.get(), f.bytes.data(), static_cast<unsigned long>(f.bytes.size()),
                    img.pixels.data(), w, 0, h, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0) {
    // A warning (a truncated or slightly damaged frame) still leaves a picture.
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING) {
      return fail(std::string("JPEG data: ") + tjGetErrorStr2(tj.get()));
    }
  }
  return img;
}

Result<RgbaImage> decode_yuyv(const RawFrame& f) {
  if (f.bytes.size() % 4 != 0) {
    return fail("YUYV data of " + std::to_string(f.bytes.size()) +
                " bytes is not whole pixel pairs");
  }
  const std::size_t pixels = static_cast<std::size_t>(f.width) * f.height;
  // An odd width would make a pixel pair straddle two rows. Surplus bytes are accepted and
  // ignored: 640x480 needs 614400.
  if (f.width % 2 != 0 || f.bytes.size() < pixels * 2) {
    return fail("YUYV data of " + std::to_string(f.bytes.size()) + " bytes is short for " +
                size_text(f));
  }
  RgbaImage img{std::vector<uint8_t>(pixels * 4), f.width, f.height};
  const uint8_t* in = f.bytes.data();
  uint8_t* out = img.pixels.data();
  // Four bytes hold Y0 U Y1 V, two pixels sharing one colour sample, and become eight bytes of
  // RGBA.
  for (std::size_t i = 0; i < pixels / 2; ++i, in += 4, out += 8) {
    yuv_to_rgba(in[0], in[1], in[3], out);
    yuv_to_rgba(in[2], in[1], in[3], out + 4);
  }
  return img;
}

Result<RgbaImage> decode_nv12(const RawFrame& f) {
  const std::size_t w = f.width, h = f.height;
  if (w % 2 != 0 || h % 2 != 0)
    return fail("NV12 needs an even width and height, got " + size_text(f));
  // The size must match exactly, unlike YUYV: 640x480 takes 307200 luma bytes plus 153600 chroma
  // bytes, 460800 in all. The chroma plane is found from w * h, so row padding would shift it.
  if (f.bytes.size() != w * h * 3 / 2) {
    return fail("NV12 data of " + std::to_string(f.bytes.size()) + " bytes does not fit " +
                size_text(f));
  }
  RgbaImage img{std::vector<uint8_t>(w * h * 4), f.width, f.height};
  const uint8_t* luma = f.bytes.data();
  const uint8_t* chroma = luma + w * h;
  for (std::size_t y = 0; y < h; ++y) {
    // One chroma row serves two luma rows and is also w bytes long, as w / 2 pairs of U and V.
    const uint8_t* uv = chroma + (y / 2) * w;
    uint8_t* out = img.pixels.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      // Rounding x down to even finds the pair: x = 4 and x = 5 both use bytes 4 (U) and 5 (V).
      yuv_to_rgba(luma[y * w + x], uv[(x / 2) * 2], uv[(x / 2) * 2 + 1], out + x * 4);
    }
  }
  return img;
}

// Expects 1 byte per pixel for gray or 3 for colour; `bgr` has no effect on gray. Bytes beyond the
// last pixel are ignored.
Result<RgbaImage> decode_packed(const RawFrame& f, std::size_t bytes_per_pixel, bool bgr) {
  const std::size_t pixels = static_cast<std::size_t>(f.width) * f.height;
  if (f.bytes.size() < pixels * bytes_per_pixel) {
    return fail(std::string(format_name(f.format)) + " data of " + std::to_string(f.bytes.size()) +
                " bytes is short for " + size_text(f));
  }
  RgbaImage img{std::vector<uint8_t>(pixels * 4), f.width, f.height};
  const uint8_t* in = f.bytes.data();
  uint8_t* out = img.pixels.data();
  for (std::size_t i = 0; i < pixels; ++i, in += bytes_per_pixel, out += 4) {
    if (bytes_per_pixel == 1) {
      out[0] = out[1] = out[2] = in[0];
    } else if (bgr) {
      out[0] = in[2], out[1] = in[1], out[2] = in[0];
    } else {
      out[0] = in[0], out[1] = in[1], out[2] = in[2];
    }
    out[3] = 255;
  }
  return img;
}

}  // namespace

std::string_view format_name(FrameFormat format) {
  switch (format) {
    case FrameFormat::Mjpeg:
      return "MJPEG";
    case FrameFormat::Yuyv:
      return "YUYV";
    case FrameFormat::Nv12:
      return "NV12";
    case FrameFormat::Gray:
      return "GRAY";
    case FrameFormat::Rgb:
      return "RGB";
    case FrameFormat::Bgr:
      return "BGR";
  }
  // Reached only by a value outside the enum.
  return "?";
}

Result<RgbaImage> decode_to_rgba(const RawFrame& frame) {
  // Applies to MJPEG as well, although its decoder takes the size from the JPEG header.
  if (frame.width == 0 || frame.height == 0) return fail("frame has no size");
  switch (frame.format) {
    case FrameFormat::Mjpeg:
      return decode_mjpeg(frame);
    case FrameFormat::Yuyv:
      return decode_yuyv(frame);
    case FrameFormat::Nv12:
      return decode_nv12(frame);
    case FrameFormat::Gray:
      return decode_packed(frame, 1, false);
    case FrameFormat::Rgb:
      return decode_packed(frame, 3, false);
    case FrameFormat::Bgr:
      return decode_packed(frame, 3, true);
  }
  return fail("unknown frame format");
}

}  // namespace brisko::platform::camera
