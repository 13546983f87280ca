// EWMH window list over xcb and xcb-ewmh.
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/processes/processes.h"
#include "platform/window_system/window_system.h"

namespace brisko::platform::window_system {

namespace {
// xcb hands out replies, errors and events as malloc'ed blocks, so they must go back through free
// and not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// _NET_WM_ICON of a large icon set (16 to 512 pixels) is about 350,000 cardinals; 4 MiB bounds
// what one hostile client can make us read.
constexpr uint32_t kMaxIconCardinals = 1u << 20;
// Titles longer than this are not titles.
constexpr uint32_t kMaxTitleLongs = 1024;
}  // namespace

// Each byte from 0x80 up becomes two. For 0xE9, the top two bits give 0xC0 | 3 = 0xC3 and the low
// six give 0x80 | 0x29 = 0xA9, the UTF-8 form of é. The loop reads unsigned chars so that such
// bytes do not turn negative and pass as ASCII.
std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Owns the connection and the EWMH atoms, and holds the blocking property reads that the
// Connection methods are built on. Each helper sends a request and waits for its reply at once, so
// every call costs at least one round trip to the server.
struct Connection::State {
  xcb_connection_t* conn = nullptr;
  xcb_ewmh_connection_t ewmh{};
  // Set only once the atom replies have arrived; until then the destructor must not wipe `ewmh`.
  bool ewmh_ready = false;
  xcb_window_t root = XCB_NONE;
  int screen = 0;

  ~State() {
    if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    if (conn != nullptr) xcb_disconnect(conn);
  }

  // Reads a property of 32-bit items from its start, cut off at `max_longs` items. Nothing comes
  // back when the request fails, the property is absent or its items are not 32 bits wide. A
  // property of another type than asked for yields an empty vector, since the server then sends no
  // value, so callers must check for empty before taking an element.
  std::optional<std::vector<uint32_t>> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                                 uint32_t max_longs) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, w, prop, type, 0, max_longs), nullptr));
    if (!r || r->format != 32 || r->type == XCB_NONE) return std::nullopt;
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes; 12 bytes are 3 items.
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / 4;
    return std::vector<uint32_t>(data, data + n);
  }

  // Returns an empty string for a failed request, an absent property or one that is not made of
  // bytes, so callers cannot tell these from an empty title. The type in the reply, not the one
  // asked for, decides whether the text is converted.
  std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, w, prop, type, 0, kMaxTitleLongs), nullptr));
    if (!r || r->format != 8) return {};
    std::string s(static_cast<const char*>(xcb_get_property_value(r.get())),
                  static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    // ICCCM text of type STRING is ISO 8859-1; everything above keeps UTF-8.
    if (r->type == XCB_ATOM_STRING) return latin1_to_utf8(s);
    return s;
  }

  // Atoms are numbers the server assigns at run time, so they cannot be case labels of a switch.
  WindowType type_of(xcb_atom_t a) const {
    if (a == ewmh._NET_WM_WINDOW_TYPE_NORMAL) return WindowType::Normal;
    if (a == ewmh._NET_WM_WINDOW_TYPE_DESKTOP) return WindowType::Desktop;
    if (a == ewmh._NET_WM_WINDOW_TYPE_DOCK) return WindowType::Dock;
    if (a == ewmh._NET_WM_WINDOW_TYPE_TOOLBAR) return WindowType::Toolbar;
    if (a == ewmh._NET_WM_WINDOW_TYPE_MENU) return WindowType::Menu;
    if (a == ewmh._NET_WM_WINDOW_TYPE_UTILITY) return WindowType::Utility;
    if (a == ewmh._NET_WM_WINDOW_TYPE_SPLASH) return WindowType::Splash;
    if (a == ewmh._NET_WM_WINDOW_TYPE_DIALOG) return WindowType::Dialog;
    if (a == ewmh._NET_WM_WINDOW_TYPE_NOTIFICATION) return WindowType::Notification;
    return WindowType::Other;
  }

  // The 0 after the connection means the atom is created when it does not exist yet; XCB_NONE
  // therefore stands for a failed request, not for an unknown name.
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }

  // The server's time now, for requests that carry one: the time of the change that a
  // zero-length append makes to a property of a window of this connection's own. The current
  // time (0) when that window cannot be made.
  xcb_timestamp_t server_time() {
    const xcb_window_t w = xcb_generate_id(conn);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The checked request waits for the server's verdict. Without it, a refused window would never
    // produce the event that the loop below waits for.
    Reply<xcb_generic_error_t> refused(xcb_request_check(
        conn,
        xcb_create_window_checked(conn, 0, w, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                  XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events)));
    if (refused) return XCB_CURRENT_TIME;
    xcb_change_property(conn, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    // Requests sit in xcb's buffer until flushed, and the event cannot come before the server has
    // seen the change.
    xcb_flush(conn);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    // The server answers the change with its event; only a broken connection ends the wait.
    while (Reply<xcb_generic_event_t> event{xcb_wait_for_event(conn)}) {
      // The top bit marks events sent by another client and is masked off before the comparison.
      // Events other than the awaited one are taken from the queue and dropped here.
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
      if (changed->window != w) continue;
      time = changed->time;
      break;
    }
    xcb_destroy_window(conn, w);
    return time;
  }

  bool exists(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
    return attrs != nullptr;
  }

  // Only the attributes decide whether the window exists. Each later property is read on its own,
  // so one that is missing, or a window that vanishes halfway, leaves just the affected fields at
  // their defaults.
  std::optional<WindowInfo> read(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
    if (!attrs) return std::nullopt;
    WindowInfo info;
    info.id = w;
    info.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;

    info.title = text(w, ewmh._NET_WM_NAME, ewmh.UTF8_STRING);
    // Any type is accepted here, because the older property may be STRING or another text type;
    // `text` converts according to the type it gets.
    if (info.title.empty()) info.title = text(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);

    if (auto pid = cardinals(w, ewmh._NET_WM_PID, XCB_ATOM_CARDINAL, 1); pid && !pid->empty()) {
      info.pid = (*pid)[0];
      // The process may end at any moment; a vanished one leaves both empty.
      info.process_path = processes::executable(*info.pid);
      info.process_name = processes::command_name(*info.pid);
    }

    if (auto desktop = cardinals(w, ewmh._NET_WM_DESKTOP, XCB_ATOM_CARDINAL, 1);
        desktop && !desktop->empty()) {
      info.desktop = (*desktop)[0];
    }
    if (auto states = cardinals(w, ewmh._NET_WM_STATE, XCB_ATOM_ATOM, 64)) {
      for (uint32_t s : *states) {
        if (s == ewmh._NET_WM_STATE_HIDDEN) info.minimized = true;
        if (s == ewmh._NET_WM_STATE_SKIP_TASKBAR) info.skip_taskbar = true;
      }
    }
    if (auto types = cardinals(w, ewmh._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 64)) {
      // Unknown atoms become Other instead of being skipped, which keeps the positions of the
      // list.
      for (uint32_t t : *types) info.types.push_back(type_of(t));
    }
    if (auto owner = cardinals(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
        owner && !owner->empty() && (*owner)[0] != XCB_NONE) {
      info.transient_for = (*owner)[0];
    }

    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
    // The geometry reply is relative to the parent, which may be a window manager's frame.
    // Translating the client's (0, 0) to the root gives its position on the screen.
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        conn, xcb_translate_coordinates(conn, w, root, 0, 0), nullptr));
    if (geometry && origin) {
      std::array<uint32_t, 4> extents{};  // left, right, top, bottom
      if (auto e = cardinals(w, ewmh._NET_FRAME_EXTENTS, XCB_ATOM_CARDINAL, 4);
          e && e->size() == 4) {
        for (std::size_t k = 0; k < 4; ++k) extents[k] = (*e)[k];
      }
      // Frame extents are a few dozen pixels; anything beyond the X coordinate range is bogus.
      for (auto& v : extents) v = std::min<uint32_t>(v, 32767);
      // A 640x480 client at (105, 130) with extents 5, 5, 30, 5 gives a frame at (100, 100) of
      // 650x515. The cap above keeps these sums within int32_t.
      info.frame.x = origin->dst_x - static_cast<int32_t>(extents[0]);
      info.frame.y = origin->dst_y - static_cast<int32_t>(extents[2]);
      info.frame.width = geometry->width + static_cast<int32_t>(extents[0] + extents[1]);
      info.frame.height = geometry->height + static_cast<int32_t>(extents[2] + extents[3]);
      info.client = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    }
    return info;
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// State.
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

// Builds the State step by step; on an early return its destructor releases whatever has been set
// up so far. No window manager needs to be running, since only atoms are requested.
Result<Connection> Connection::open(std::string_view display) {
  auto state = std::make_unique<State>();
  std::string name(display);
  // xcb_connect returns a connection object even when it fails, so the error has to be asked for
  // separately. The screen number named by the display goes into `screen`.
  state->conn = xcb_connect(name.empty() ? nullptr : name.c_str(), &state->screen);
  if (xcb_connection_has_error(state->conn)) {
    return fail("无法连接到 X 显示服务器: " + (name.empty() ? std::string("$DISPLAY") : name));
  }
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(state->conn, &state->ewmh);
  if (cookies == nullptr || !xcb_ewmh_init_atoms_replies(&state->ewmh, cookies, nullptr)) {
    return fail("无法读取 EWMH 原子");
  }
  state->ewmh_ready = true;
  // The `screens` array is filled by the atom initialisation, so the root can only be looked up
  // after it has succeeded.
  state->root = state->ewmh.screens[state->screen]->root;
  return Connection(std::move(state));
}

std::vector<WindowInfo> Connection::list_windows() {
  auto& s = *state_;
  // 65,536 windows is beyond any desktop; the bound keeps one read small.
  auto ids = s.cardinals(s.root, s.ewmh._NET_CLIENT_LIST, XCB_ATOM_WINDOW, 1u << 16);
  std::vector<WindowInfo> result;
  if (!ids) return result;
  // The list is a snapshot: a window closed since then fails its read and is left out, while the
  // others keep their order.
  for (uint32_t id : *ids) {
    if (auto info = s.read(id)) result.push_back(std::move(*info));
  }
  return result;
}

std::optional<WindowInfo> Connection::window(uint32_t id) {
  return state_->read(id);
}

std::optional<uint32_t> Connection::current_desktop() {
  auto& s = *state_;
  auto v = s.cardinals(s.root, s.ewmh._NET_CURRENT_DESKTOP, XCB_ATOM_CARDINAL, 1);
  if (!v || v->empty()) return std::nullopt;
  return (*v)[0];
}

std::optional<RgbaImage> Connection::icon(uint32_t id, uint32_t edge_px) {
  auto& s = *state_;
  // A property longer than the cap arrives cut off. If the cut falls inside an image, choose_icon
  // ends its list there and still offers the complete images before it.
  auto data = s.cardinals(id, s.ewmh._NET_WM_ICON, XCB_ATOM_CARDINAL, kMaxIconCardinals);
  if (!data) return std::nullopt;
  return choose_icon(*data, edge_px);
}

}  // namespace brisko::platform::window_system

namespace brisko::platform::window_system {

// Combines several properties into one set of styles. A property that is absent or cannot be read
// leaves its style false; only a window that does not exist gives nothing.
std::optional<WindowStyles> Connection::read_styles(uint32_t id) {
  auto& s = *state_;
  if (!s.exists(id)) return std::nullopt;
  WindowStyles out;
  // WM_HINTS: flags, input, ... (ICCCM 4.1.2.4); InputHint is bit 0.
  if (auto hints = s.cardinals(id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 9);
      hints && hints->size() >= 2) {
    // The input field counts only when its flag bit is set: flags 1 with input 0 means no
    // activation, while flags 0 with input 0 says nothing about focus.
    out.no_activate = ((*hints)[0] & 1u) != 0 && (*hints)[1] == 0;
  }
  bool above = false, sticky = false, skip_taskbar = false, skip_pager = false;
  if (auto states = s.cardinals(id, s.ewmh._NET_WM_STATE, XCB_ATOM_ATOM, 64)) {
    for (uint32_t a : *states) {
      above = above || a == s.ewmh._NET_WM_STATE_ABOVE;
      sticky = sticky || a == s.ewmh._NET_WM_STATE_STICKY;
      skip_taskbar = skip_taskbar || a == s.ewmh._NET_WM_STATE_SKIP_TASKBAR;
      skip_pager = skip_pager || a == s.ewmh._NET_WM_STATE_SKIP_PAGER;
    }
  }
  // Either the sticky state or the all-desktops number is enough for `all_workspaces`.
  if (auto desktop = s.cardinals(id, s.ewmh._NET_WM_DESKTOP, XCB_ATOM_CARDINAL, 1);
      desktop && !desktop->empty() && (*desktop)[0] == kAllDesktops) {
    sticky = true;
  }
  bool utility = false;
  if (auto types = s.cardinals(id, s.ewmh._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 64)) {
    // Only the first type counts, as it is the client's preferred one; a utility type listed as a
    // fallback does not make a tool window.
    utility = !types->empty() && (*types)[0] == s.ewmh._NET_WM_WINDOW_TYPE_UTILITY;
  }
  out.tool_window = utility && skip_taskbar && skip_pager;
  out.top_most = above;
  out.all_workspaces = sticky;
  Reply<xcb_shape_get_rectangles_reply_t> input(xcb_shape_get_rectangles_reply(
      s.conn, xcb_shape_get_rectangles(s.conn, id, XCB_SHAPE_SK_INPUT), nullptr));
  // A window whose input shape was never set reports its default rectangle, so zero rectangles
  // means the region was made empty. A failed request counts as not click-through.
  out.click_through = input && input->rectangles_len == 0;
  const xcb_atom_t exclude = s.atom("_BRISKO_EXCLUDE_FROM_CAPTURE");
  if (auto v = s.cardinals(id, exclude, XCB_ATOM_CARDINAL, 1); v && !v->empty()) {
    out.exclude_from_capture = (*v)[0] != 0;
  }
  return out;
}

// Success means the request was sent, not that the window has the focus: the window manager acts
// on it later and may decline.
Status Connection::activate(uint32_t id) {
  auto& s = *state_;
  if (!s.exists(id)) return fail("window " + std::to_string(id) + " does not exist");
  // Source indication 2: a pager, which window managers obey without a focus-stealing check. A
  // pager's request carries the time of the user's action, here the server's time now: window
  // managers take a request without one for a client's bug.
  xcb_ewmh_request_change_active_window(&s.ewmh, s.screen, id, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                        s.server_time(), XCB_NONE);
  xcb_flush(s.conn);
  return ok();
}

Status Connection::set_mapped(uint32_t id, bool mapped) {
  auto& s = *state_;
  if (!s.exists(id)) return fail("window " + std::to_string(id) + " does not exist");
  // The checked variants let xcb_request_check wait for the outcome, which also catches a window
  // destroyed after the existence test.
  xcb_void_cookie_t c =
      mapped ? xcb_map_window_checked(s.conn, id) : xcb_unmap_window_checked(s.conn, id);
  Reply<xcb_generic_error_t> error(xcb_request_check(s.conn, c));
  if (error) return fail("X error " + std::to_string(error->error_code));
  return ok();
}

// Compares the first type only, so a window listing dock second is not a dock here. Windows
// without the type property are left out, even when Normal is asked for.
std::vector<uint32_t> Connection::windows_of_type(WindowType type) {
  auto& s = *state_;
  std::vector<uint32_t> out;
  // Managed windows only: window managers keep unmapped helper windows of such types of their
  // own (openbox has a 1x1 dock for dock apps).
  auto ids = s.cardinals(s.root, s.ewmh._NET_CLIENT_LIST, XCB_ATOM_WINDOW, 1u << 16);
  if (!ids) return out;
  for (uint32_t w : *ids) {
    if (auto types = s.cardinals(w, s.ewmh._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 64);
        types && !types->empty() && s.type_of((*types)[0]) == type) {
      out.push_back(w);
    }
  }
  return out;
}

}  // namespace brisko::platform::window_system
