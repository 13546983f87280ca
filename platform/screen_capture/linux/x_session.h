// Private helpers of the Linux capture backends: one X connection and one MIT-SHM segment, both
// owned, plus the grab into the segment.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/result.h"
#include "platform/screen_capture/capture.h"

namespace brisko::platform::screen_capture::x11 {

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// Reply pointers from xcb are malloc'd.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using ReplyPtr = std::unique_ptr<T, FreeDeleter>;

class XSession {
 public:
  // Opens $DISPLAY and checks MIT-SHM; "NotSupported ..." when it is missing.
  static Result<XSession> open();

  xcb_connection_t* conn() const { return conn_.get(); }
  xcb_window_t root() const { return root_; }
  std::int32_t root_width() const { return root_width_; }
  std::int32_t root_height() const { return root_height_; }
  void refresh_root_size();

 private:
  ConnectionPtr conn_;
  xcb_window_t root_ = 0;
  std::int32_t root_width_ = 0;
  std::int32_t root_height_ = 0;
};

// A System V shared-memory segment attached to the X server. The segment is marked for removal
// right after both sides attached, so it cannot outlive the process.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(ShmSegment&&) noexcept;
  ShmSegment& operator=(ShmSegment&&) noexcept;
  ~ShmSegment();

  static Result<ShmSegment> create(xcb_connection_t* conn, std::size_t size_bytes);

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  void reset();
  xcb_connection_t* conn_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
};

// Grabs the rectangle (x, y, width, height) of `drawable` into `segment` (which must hold
// width × height × 4 bytes); the frame views the segment. The error names the X error.
Result<BgraFrame> grab(xcb_connection_t* conn, xcb_drawable_t drawable, const ShmSegment& segment,
                       std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// Grows the segment when it is too small for width × height pixels.
Status ensure_segment(xcb_connection_t* conn, ShmSegment& segment, std::int32_t width,
                      std::int32_t height);

std::string x_error_text(const xcb_generic_error_t* error);

}  // namespace brisko::platform::screen_capture::x11
