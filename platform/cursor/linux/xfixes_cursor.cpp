// The cursor through XFixes: the image (ARGB, premultiplied) is fetched when the cursor changes
// (XFixes cursor notifications), the position by QueryPointer on every reading.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/cursor/cursor.h"

namespace brisko::platform::cursor {
namespace {

// xcb hands out replies and events from malloc, so they need free rather than delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using ReplyPtr = std::unique_ptr<T, FreeDeleter>;

// One X connection with the last image read from it. The constructor subscribes to cursor changes;
// read() drains those notices, then fetches either a new image or just the position.
struct Reader {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  // The server assigns extension event numbers at run time, so notices are recognised relative to
  // this base.
  std::uint8_t notify_event = 0;
  // Starts true so that the first reading fetches an image.
  bool image_stale = true;
  CursorImage cached;
  // Never reset: after a failed setup or a lost connection, each later reading fails at once.
  bool broken = false;

  Reader() {
    conn = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even on failure, so the error has to be asked for, and the
    // destructor still disconnects it.
    if (xcb_connection_has_error(conn) != 0) {
      broken = true;
      return;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (ext == nullptr || !ext->present) {
      broken = true;
      return;
    }
    notify_event = ext->first_event;
    // XFixes expects the version exchange before its other requests. The answer itself is not
    // used, only freed.
    std::free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
    xcb_xfixes_select_cursor_input(conn, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    xcb_flush(conn);
  }
  ~Reader() {
    if (conn != nullptr) xcb_disconnect(conn);
  }

  Result<CursorImage> read() {
    if (broken) return fail("XFixes 不可用");
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      // The top bit marks events sent by another client and is masked off before comparing.
      if ((event->response_type & 0x7f) == notify_event + XCB_XFIXES_CURSOR_NOTIFY) {
        const auto* n = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(event);
        // Only ever raises the flag, so a change away and back still causes a fetch.
        if (n->cursor_serial != cached.handle) image_stale = true;
      }
      std::free(event);
    }
    // A null event means either an empty queue or a dead connection; this tells them apart.
    if (xcb_connection_has_error(conn) != 0) {
      broken = true;
      return fail("X 连接已断开");
    }
    if (image_stale) {
      auto reply = ReplyPtr<xcb_xfixes_get_cursor_image_reply_t>(
          xcb_xfixes_get_cursor_image_reply(conn, xcb_xfixes_get_cursor_image(conn), nullptr));
      // The flag stays set on failure, so the next reading tries again.
      if (!reply) return fail("无法读取鼠标图像");
      cached = from_reply(*reply);
      image_stale = false;
      // The image reply carries the position as well, so no pointer query is needed.
      return cached;
    }
    auto pointer = ReplyPtr<xcb_query_pointer_reply_t>(
        xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
    if (!pointer) return fail("无法读取鼠标位置");
    CursorImage image = cached;
    image.x = pointer->root_x;
    image.y = pointer->root_y;
    return image;
  }

  static CursorImage from_reply(const xcb_xfixes_get_cursor_image_reply_t& reply) {
    CursorImage image;
    image.handle = reply.cursor_serial;
    image.x = reply.x;
    image.y = reply.y;
    image.width = reply.width;
    image.height = reply.height;
    image.hotspot_x = reply.xhot;
    image.hotspot_y = reply.yhot;
    const std::size_t count = static_cast<std::size_t>(reply.width) * reply.height;
    if (count == 0) return image;  // no image: hidden
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(&reply);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(count * 4);
    std::uint8_t* out = pixels->data();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t p = argb[i];
      const std::uint32_t a = p >> 24;
      std::uint32_t r = (p >> 16) & 0xff;
      std::uint32_t g = (p >> 8) & 0xff;
      std::uint32_t b = p & 0xff;
      // Undo the premultiplication so the blend can weigh colour by alpha itself.
      if (a != 0 && a != 255) {
        // Adding a / 2 rounds to nearest: with alpha 128, a stored 64 becomes (16320 + 64) / 128 =
        // 128. The cap covers colours larger than their alpha.
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
      }
      out[i * 4 + 0] = static_cast<std::uint8_t>(b);
      out[i * 4 + 1] = static_cast<std::uint8_t>(g);
      out[i * 4 + 2] = static_cast<std::uint8_t>(r);
      out[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    image.pixels = std::move(pixels);
    image.visible = true;
    return image;
  }
};

}  // namespace

Result<CursorImage> capture_cursor() {
  // Built on a thread's first call and disconnected when that thread ends, so no locking is
  // needed.
  thread_local Reader reader;
  return reader.read();
}

}  // namespace brisko::platform::cursor
