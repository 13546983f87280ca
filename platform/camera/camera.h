// Camera layer: the cameras of the machine (V4L2 capture devices, and the test-pattern camera
// when it is asked for), opening one with a requested format, memory-mapped streaming with a
// bounded wait for each frame, and decoding a grabbed frame to RGBA.
//
// A device is used by one thread at a time (the feed thread that opened it). Releasing the
// device (destroying it) stops its stream and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::camera {

enum class FrameFormat { Mjpeg, Yuyv, Nv12, Gray, Rgb, Bgr };

std::string_view format_name(FrameFormat format);

struct CameraInfo {
  std::string name;         // what the pages show and select by
  std::string description;  // the driver
  std::string misc;         // where it is attached (bus)
  std::string index;        // what opens it: a device node, or "generator:<n>"
};

// One capture format: size, source format and frames per second.
struct FormatChoice {
  uint32_t width = 0;
  uint32_t height = 0;
  FrameFormat format = FrameFormat::Yuyv;
  uint32_t frame_rate = 0;
  bool operator==(const FormatChoice&) const = default;
};

struct Request {
  enum class Kind { HighestFrameRate, Exact };
  Kind kind = Kind::HighestFrameRate;
  FormatChoice exact;                   // for Kind::Exact
  std::vector<FrameFormat> acceptable;  // source formats the caller can decode
};

// One grabbed frame as the camera delivered it.
struct RawFrame {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  FrameFormat format = FrameFormat::Yuyv;
};

struct GrabError {
  enum class Kind {
    TimedOut,  // no frame within the wait; the device is still there
    Failed,    // this frame is bad; the next may be good
    Lost,      // the device has gone (unplugged); no frame will come again
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class Device {
 public:
  virtual ~Device() = default;
  // Every (source format, size, rate) the device offers among the acceptable formats, in the
  // device's own order.
  virtual Result<std::vector<FormatChoice>> compatible_formats() = 0;
  // The format the device was opened with.
  virtual FormatChoice format() const = 0;
  virtual Status open_stream() = 0;
  // Waits at most `timeout` for the next frame.
  virtual std::expected<RawFrame, GrabError> grab(std::chrono::milliseconds timeout) = 0;
};

// The cameras in a stable order: the V4L2 capture devices by node number, then the
// test-pattern cameras when they are enabled (see generator.h).
Result<std::vector<CameraInfo>> enumerate();

Result<std::unique_ptr<Device>> open(const CameraInfo& camera, const Request& request);

struct RgbaImage {
  std::vector<uint8_t> pixels;  // width * height * 4, rows from the top, alpha 255
  uint32_t width = 0;
  uint32_t height = 0;
};

// MJPEG by libjpeg-turbo; YUYV and NV12 by the integer BT.601 studio-range formula
// (R = (298C + 409E + 128) >> 8, ...); GRAY, RGB and BGR by copying.
Result<RgbaImage> decode_to_rgba(const RawFrame& frame);

}  // namespace brisko::platform::camera
