// The V4L2 backend of the camera layer. Every system call goes through V4l2Io, so the tests
// can stand a driver of their own behind the same code.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/camera/camera.h"

namespace brisko::platform::camera::v4l2 {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // The device nodes to look at ("/dev/video0", ...), in node-number order.
  virtual std::vector<std::string> nodes() = 0;
  // Each returns -1 and sets errno on failure, as the system calls do.
  virtual int open(const std::string& path) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;  // MAP_FAILED on failure
  virtual int munmap(void* address, std::size_t length) = 0;
  // poll() for input on fd; revents in *revents.
  virtual int poll(int fd, int timeout_ms, short* revents) = 0;
};

// The system's calls, on /dev/video*.
std::shared_ptr<V4l2Io> system_io();

Result<std::vector<CameraInfo>> enumerate(V4l2Io& io);
Result<std::unique_ptr<Device>> open(std::shared_ptr<V4l2Io> io, const CameraInfo& camera,
                                     const Request& request);

// The V4L2 pixel format of a frame format, and back (MJPG and JPEG both read as MJPEG).
uint32_t fourcc_of(FrameFormat format);
std::optional<FrameFormat> format_of(uint32_t fourcc);

}  // namespace brisko::platform::camera::v4l2
