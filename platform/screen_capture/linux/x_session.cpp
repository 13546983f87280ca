/*
 * Opens an X connection, checks that the server offers MIT-SHM, and copies rectangles of a
 * drawable into memory shared with the server. A caller opens the session first, sizes a segment
 * with ensure_segment, then calls grab, whose frame points into that segment instead of owning
 * pixels. The segment keeps a plain pointer to the connection and uses it on release, so the
 * connection must outlive it.
 */
#include "platform/screen_capture/linux/x_session.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace brisko::platform::screen_capture::x11 {

// A null error is a normal input: a broken connection yields neither a reply nor an error, and
// callers pass the pointer on unchecked.
std::string x_error_text(const xcb_generic_error_t* error) {
  if (error == nullptr) return "no reply from the X server";
  return fmt::format("X error {} (major {}, minor {})", error->error_code, error->major_code,
                     error->minor_code);
}

Result<XSession> XSession::open() {
  int screen_number = 0;
  // xcb_connect returns an object even on failure, so the state is tested with
  // xcb_connection_has_error; the owner also disconnects a failed one.
  ConnectionPtr conn(xcb_connect(nullptr, &screen_number));
  if (!conn || xcb_connection_has_error(conn.get()) != 0) {
    return fail("无法连接 X 服务器");
  }
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Steps to the screen chosen by the display name: number 0 takes no step, number 1 takes one. If
  // the server has fewer screens, rem reaches 0 and the open fails.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("无法连接 X 服务器");

  auto shm = ReplyPtr<xcb_shm_query_version_reply_t>(
      xcb_shm_query_version_reply(conn.get(), xcb_shm_query_version(conn.get()), nullptr));
  if (!shm) return fail(std::string(kNotSupported) + ": MIT-SHM");

  XSession session;
  session.root_ = it.data->root;
  session.root_width_ = it.data->width_in_pixels;
  session.root_height_ = it.data->height_in_pixels;
  session.conn_ = std::move(conn);
  return session;
}

// Without a reply the last known size stays in place.
void XSession::refresh_root_size() {
  auto geometry = ReplyPtr<xcb_get_geometry_reply_t>(
      xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), root_), nullptr));
  if (geometry) {
    root_width_ = geometry->width;
    root_height_ = geometry->height;
  }
}

// The members start at their defaults, so the assignment's reset finds nothing to release.
ShmSegment::ShmSegment(ShmSegment&& other) noexcept {
  *this = std::move(other);
}

ShmSegment& ShmSegment::operator=(ShmSegment&& other) noexcept {
  if (this != &other) {
    // Releases the old segment before taking the new one; the source is left empty, so its
    // destructor does nothing.
    reset();
    conn_ = std::exchange(other.conn_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    seg_ = std::exchange(other.seg_, 0);
  }
  return *this;
}

ShmSegment::~ShmSegment() {
  reset();
}

void ShmSegment::reset() {
  if (conn_ != nullptr && seg_ != 0) {
    xcb_shm_detach(conn_, seg_);
    // Nobody waits for an answer to the detach, so without the flush the request could linger in
    // xcb's output buffer.
    xcb_flush(conn_);
  }
  if (data_ != nullptr) shmdt(data_);
  conn_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  seg_ = 0;
}

Result<ShmSegment> ShmSegment::create(xcb_connection_t* conn, std::size_t size_bytes) {
  const int id = shmget(IPC_PRIVATE, size_bytes, IPC_CREAT | 0600);
  if (id < 0) return fail(fmt::format("shmget: {}", std::strerror(errno)));
  // Attached read-only on this side, because it is the server that writes the pixels.
  void* address = shmat(id, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    // Saved first, since shmctl may change errno.
    const int saved = errno;
    shmctl(id, IPC_RMID, nullptr);
    return fail(fmt::format("shmat: {}", std::strerror(saved)));
  }
  ShmSegment segment;
  segment.conn_ = conn;
  segment.data_ = static_cast<std::uint8_t*>(address);
  segment.size_ = size_bytes;
  segment.seg_ = xcb_generate_id(conn);
  // Waits until the server has handled the attach. Only then may the id be marked for removal
  // below, which covers both the success and the failure path.
  xcb_generic_error_t* error = xcb_request_check(
      conn, xcb_shm_attach_checked(conn, segment.seg_, static_cast<std::uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);
  if (error != nullptr) {
    std::string text = x_error_text(error);
    std::free(error);
    // The server never attached, so the zero id makes the destructor skip the detach while it
    // still unmaps the local address.
    segment.seg_ = 0;
    return fail(std::string(kPermissionNotGranted) + ": MIT-SHM attach failed, " + text);
  }
  return segment;
}

Status ensure_segment(xcb_connection_t* conn, ShmSegment& segment, std::int32_t width,
                      std::int32_t height) {
  // Four bytes per pixel: 1920 × 1080 needs 8,294,400 bytes. A larger segment is kept, so it grows
  // but does not shrink.
  const std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (segment.size() >= needed && segment.seg() != 0) return ok();
  // shmget refuses size 0, hence the 4-byte minimum. The old segment is replaced only after the
  // new one exists, so a failure leaves it usable.
  auto created = ShmSegment::create(conn, needed == 0 ? 4 : needed);
  if (!created) return fail(created.error());
  segment = std::move(*created);
  return ok();
}

Result<BgraFrame> grab(xcb_connection_t* conn, xcb_drawable_t drawable, const ShmSegment& segment,
                       std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  xcb_generic_error_t* error = nullptr;
  // Started before the request, so grab_time covers the whole round trip to the server.
  const auto asked = std::chrono::steady_clock::now();
  auto reply = ReplyPtr<xcb_shm_get_image_reply_t>(xcb_shm_get_image_reply(
      conn,
      xcb_shm_get_image(conn, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment.seg(), 0),
      &error));
  if (!reply) {
    std::string text = x_error_text(error);
    std::free(error);
    return fail(text);
  }
  BgraFrame frame;
  frame.display_time = std::chrono::system_clock::now();
  frame.grab_time = std::chrono::steady_clock::now() - asked;
  frame.width = width;
  frame.height = height;
  frame.stride_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t bytes = frame.stride_bytes * static_cast<std::size_t>(height);
  // The pixels lie at offset 0 of the segment. The next grab into it overwrites them, and
  // replacing or destroying the segment invalidates the view.
  frame.data = std::span<const std::uint8_t>(segment.data(), bytes);
  return frame;
}

}  // namespace brisko::platform::screen_capture::x11
