// The per-target capturer (the recording's "Graphics Capture" path): MIT-SHM grabs of a root-window
// rectangle (screens and areas, cropped by the server) and Composite grabs of one window.
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <thread>

#include "foundation/log.h"
#include "platform/screen_capture/capture.h"
#include "platform/screen_capture/linux/backends.h"
#include "platform/screen_capture/linux/pacer.h"
#include "platform/screen_capture/linux/x_session.h"

namespace brisko::platform::screen_capture {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

// Screens and areas: one rectangle of the root window, cut out by the server.
class RectCapturer final : public Capturer {
 public:
  RectCapturer(x11::XSession session, Rect rect, std::uint32_t frame_rate)
      : session_(std::move(session)), rect_(rect), pacer_(frame_rate) {}

  // The rectangle never changes, so the shared segment is sized once here and next_frame() need
  // not check it. A failure leaves started_ false, and next_frame() then refuses to grab.
  Status start() override {
    if (auto status = x11::ensure_segment(session_.conn(), segment_, rect_.width, rect_.height);
        !status) {
      return status;
    }
    pacer_.start();
    started_ = true;
    return ok();
  }

  Result<BgraFrame> next_frame() override {
    if (!started_) return fail("capturer is not started");
    // Waits for the slot before grabbing, so the picture shows the screen at the slot's time. The
    // origin set below is in root window coordinates.
    const auto waited = pacer_.wait();
    auto frame = x11::grab(session_.conn(), session_.root(), segment_, rect_.x, rect_.y,
                           rect_.width, rect_.height);
    if (!frame) return fail("screen grab failed: " + frame.error());
    frame->origin_x = rect_.x;
    frame->origin_y = rect_.y;
    frame->slot_wait = waited;
    return frame;
  }

  void stop() override { started_ = false; }

 private:
  x11::XSession session_;
  Rect rect_;
  Pacer pacer_;
  x11::ShmSegment segment_;
  bool started_ = false;
};

// One window through Composite: its contents are kept in an off-screen pixmap by the server,
// whatever covers it. The pixmap is named again when the window is resized or mapped again.
class WindowCapturer final : public Capturer {
 public:
  WindowCapturer(x11::XSession session, xcb_window_t window, std::uint32_t frame_rate)
      : session_(std::move(session)), window_(window), pacer_(frame_rate) {}

  // The body runs while session_ is still alive, so the connection can be used. release() may
  // already have run through stop(); a second run finds nothing left to free.
  ~WindowCapturer() override { release(); }

  Status start() override {
    xcb_connection_t* c = session_.conn();
    // Asks the server for the window's resize, map and destroy events, which next_frame() reads to
    // learn when its pixmap is out of date.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &mask);
    // The checked form waits for the server's verdict, so a refusal is reported here and not at
    // the first frame. Automatic redirection lets the server go on painting the window on the
    // screen.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (error != nullptr) {
      std::string text = x11::x_error_text(error);
      std::free(error);
      return fail("无法重定向窗口: " + text);
    }
    redirected_ = true;
    // Needed for a start after stop(), which has freed the pixmap.
    pixmap_dirty_ = true;
    pacer_.start();
    started_ = true;
    return ok();
  }

  Result<BgraFrame> next_frame() override {
    if (!started_) return fail("capturer is not started");
    const auto waited = pacer_.wait();
    xcb_connection_t* c = session_.conn();
    // Drains the whole queue, so several resizes since the last frame cost one new pixmap. The
    // mask removes the bit that marks events sent by other clients.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_) closed_ = true;
      } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY) {
        pixmap_dirty_ = true;
      }
      std::free(event);
    }
    if (closed_) return fail(kWindowClosed);

    auto geometry = x11::ReplyPtr<xcb_get_geometry_reply_t>(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
    // No geometry means that the window no longer exists, even if its destroy event has not been
    // seen. closed_ is never reset, so later calls fail the same way.
    if (!geometry) {
      closed_ = true;
      return fail(kWindowClosed);
    }
    const std::int32_t width = geometry->width;
    const std::int32_t height = geometry->height;
    const std::int32_t border = geometry->border_width;
    // Catches a resize whose event has not been read yet. The sizes start at 0, which no real
    // window has.
    if (width != width_ || height != height_) pixmap_dirty_ = true;
    if (pixmap_dirty_) {
      // The new size is stored only after the naming succeeded; after a failure pixmap_dirty_ is
      // still true and the next frame tries again.
      if (auto status = name_pixmap(); !status) return fail(status.error());
      width_ = width;
      height_ = height;
    }
    if (auto status = x11::ensure_segment(c, segment_, width, height); !status) {
      return fail(status.error());
    }
    // The pixmap includes the window's border, while the geometry's size does not. With a border
    // of 2, an 800 by 600 window has an 804 by 604 pixmap, and its contents start at (2, 2).
    auto frame = x11::grab(c, pixmap_, segment_, border, border, width, height);
    if (!frame) {
      // An unmapped (minimised) window has no contents to give: repeat its last picture and try
      // again at the next slot with a freshly named pixmap.
      pixmap_dirty_ = true;
      if (last_) {
        // The segment still holds the last picture: a failed grab writes nothing.
        BgraFrame repeat = *last_;
        // The repeat gets the current time, so display times go on advancing while the window has
        // nothing new to show.
        repeat.display_time = std::chrono::system_clock::now();
        return repeat;
      }
      return fail("窗口捕获失败: " + frame.error());
    }
    // The geometry gives a position relative to the parent, which may be a window manager's frame,
    // so the window's own (0, 0) is translated to the root instead. Without a reply the origin
    // stays as grab() set it.
    auto position =
        x11::ReplyPtr<xcb_translate_coordinates_reply_t>(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window_, session_.root(), 0, 0), nullptr));
    if (position) {
      frame->origin_x = position->dst_x;
      frame->origin_y = position->dst_y;
    }
    frame->slot_wait = waited;
    last_ = *frame;
    return frame;
  }

  void stop() override {
    started_ = false;
    release();
  }

 private:
  // A named pixmap keeps the contents and size from when it was named, so a resized window needs a
  // new one. The old one is freed first, and pixmap_ is set only on success, so it never holds an
  // id the server refused.
  Status name_pixmap() {
    xcb_connection_t* c = session_.conn();
    if (pixmap_ != 0) {
      xcb_free_pixmap(c, pixmap_);
      pixmap_ = 0;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap));
    if (error != nullptr) {
      std::string text = x11::x_error_text(error);
      // A bad-window error means that the window is gone for good and ends the capture; other
      // errors are reported as failures of this frame only.
      const bool gone = error->error_code == XCB_WINDOW;
      std::free(error);
      if (gone) closed_ = true;
      return fail(gone ? std::string(kWindowClosed) : "窗口捕获失败: " + text);
    }
    pixmap_ = pixmap;
    pixmap_dirty_ = false;
    return ok();
  }

  void release() {
    xcb_connection_t* c = session_.conn();
    if (c == nullptr) return;
    if (pixmap_ != 0) {
      xcb_free_pixmap(c, pixmap_);
      pixmap_ = 0;
    }
    // A destroyed window has no redirection left to undo, and its id would only draw an error.
    if (redirected_ && !closed_) {
      xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    redirected_ = false;
    // The requests above are only queued, and no reply is awaited that would send them.
    xcb_flush(c);
  }

  x11::XSession session_;
  xcb_window_t window_;
  Pacer pacer_;
  x11::ShmSegment segment_;
  xcb_pixmap_t pixmap_ = 0;
  std::optional<BgraFrame> last_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  bool redirected_ = false;
  bool pixmap_dirty_ = true;
  bool closed_ = false;
  bool started_ = false;
};

}  // namespace

Result<std::unique_ptr<Capturer>> build_x11_capturer(const CaptureOptions& options) {
  auto session = x11::XSession::open();
  if (!session) return fail(session.error());
  xcb_connection_t* c = session->conn();

  if (options.kind == TargetKind::Window) {
    // Composite requires the client to exchange versions before it uses the extension; no reply
    // means that it can't be used.
    auto composite = x11::ReplyPtr<xcb_composite_query_version_reply_t>(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    if (!composite) return fail(std::string(kNotSupported) + ": Composite");
    // Tests that the window exists, so a stale id fails here and not at the first frame.
    auto geometry = x11::ReplyPtr<xcb_get_geometry_reply_t>(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, options.window_id), nullptr));
    if (!geometry) return fail("窗口不存在: " + std::to_string(options.window_id));
    log::debug(kTarget, "🪟 窗口捕获器: window={} {}x{}", options.window_id, geometry->width,
               geometry->height);
    return std::make_unique<WindowCapturer>(std::move(*session), options.window_id,
                                            options.frame_rate);
  }

  // Clip the rectangle to the root window: the server refuses a grab that leaves it.
  Rect rect = options.rect;
  // A rectangle {-100, 50, 800, 600} on a 1920 by 1080 root gives x from 0 to 700 and y from 50 to
  // 650, hence {0, 50, 700, 600}: the part outside is cut off and nothing is shifted.
  const std::int32_t x0 = std::max(rect.x, 0);
  const std::int32_t y0 = std::max(rect.y, 0);
  const std::int32_t x1 = std::min(rect.x + rect.width, session->root_width());
  const std::int32_t y1 = std::min(rect.y + rect.height, session->root_height());
  // Covers rectangles wholly outside as well as empty ones: x 2000 with width 100 gives x0 2000
  // and x1 1920, and a zero width gives x1 equal to x0.
  if (x1 <= x0 || y1 <= y0) return fail("捕获区域不在屏幕内");
  rect = Rect{x0, y0, x1 - x0, y1 - y0};
  return std::make_unique<RectCapturer>(std::move(*session), rect, options.frame_rate);
}

}  // namespace brisko::platform::screen_capture
