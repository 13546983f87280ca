// A top-level test window on $DISPLAY made with xcb, with the EWMH properties a window list
// reads: title, process id and icon. Link the test with PkgConfig::XCB.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace brisko::testing {

// A `sleep` process that lives as long as the object: an outside program to own test windows.
class OwnerProcess {
 public:
  OwnerProcess() {
    char arg0[] = "sleep";
    char arg1[] = "120";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~OwnerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

class XTestWindow {
 public:
  struct Options {
    std::string title = "brisko test window";
    uint32_t pid = 0;  // 0: no _NET_WM_PID
    int16_t x = 100;
    int16_t y = 50;
    uint16_t width = 640;
    uint16_t height = 480;
    bool with_icon = true;
    std::string window_type;  // e.g. "_NET_WM_WINDOW_TYPE_DOCK"; empty: none
    // When set: no _NET_WM_NAME, and these bytes (ISO 8859-1, as ICCCM has it) as WM_NAME.
    std::optional<std::string> legacy_name;
    // The window's colour (0xRRGGBB on a 24-bit visual); none: the screen's white.
    std::optional<uint32_t> background;
  };

  explicit XTestWindow(const Options& o) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    id_ = xcb_generate_id(conn_);
    uint32_t values[] = {o.background.value_or(screen->white_pixel)};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, root_, o.x, o.y, o.width, o.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    if (o.legacy_name) {
      set8(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *o.legacy_name);
    } else {
      set8(atom("_NET_WM_NAME"), atom("UTF8_STRING"), o.title);
      set8(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, o.title);
    }
    if (o.pid != 0) set32(atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {o.pid});
    if (o.with_icon) set32(atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, icon_cardinals());
    if (!o.window_type.empty())
      set32(atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, {atom(o.window_type)});
    // The test services start the window manager beside the X server; a window mapped before
    // it runs is not always adopted, so wait for it first.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!has_property(root_, atom("_NET_SUPPORTING_WM_CHECK")) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_map_window(conn_, id_);
    xcb_flush(conn_);
  }
  ~XTestWindow() {
    if (conn_ != nullptr) {
      if (id_ != 0) xcb_destroy_window(conn_, id_);
      xcb_flush(conn_);
      xcb_disconnect(conn_);
    }
  }
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  bool ok() const { return conn_ != nullptr && !xcb_connection_has_error(conn_) && id_ != 0; }
  uint32_t id() const { return id_; }

  // Waits until the window manager lists the window in _NET_CLIENT_LIST and has set its frame
  // extents (openbox does both within milliseconds of the map).
  bool wait_managed(std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    auto start = std::chrono::steady_clock::now();
    auto until = start + timeout;
    auto next_remap = start + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      if (listed() && has_property(atom("_NET_FRAME_EXTENTS"))) return true;
      // A window mapped while the window manager was still starting can be missed by it; a new
      // map request makes it look again.
      if (std::chrono::steady_clock::now() > next_remap) {
        xcb_unmap_window(conn_, id_);
        xcb_map_window(conn_, id_);
        xcb_flush(conn_);
        next_remap += std::chrono::milliseconds(500);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Asks the window manager to iconify the window (ICCCM WM_CHANGE_STATE to IconicState).
  void minimize() {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = id_;
    ev.type = atom("WM_CHANGE_STATE");
    ev.data.data32[0] = 3;  // IconicState
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }

  // Two icon images: 16x16 all blue, 32x32 red with half-transparent alpha.
  static std::vector<uint32_t> icon_cardinals() {
    std::vector<uint32_t> v = {16, 16};
    v.insert(v.end(), 16 * 16, 0xFF0000FFu);
    v.push_back(32);
    v.push_back(32);
    v.insert(v.end(), 32 * 32, 0x80FF0000u);
    return v;
  }

 private:
  xcb_atom_t atom(std::string_view name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  void set8(xcb_atom_t prop, xcb_atom_t type, const std::string& s) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, prop, type, 8,
                        static_cast<uint32_t>(s.size()), s.data());
  }
  void set32(xcb_atom_t prop, xcb_atom_t type, const std::vector<uint32_t>& v) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, prop, type, 32,
                        static_cast<uint32_t>(v.size()), v.data());
  }
  bool has_property(xcb_atom_t prop) { return has_property(id_, prop); }
  bool has_property(xcb_window_t w, xcb_atom_t prop) {
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 4), nullptr);
    bool has = r != nullptr && r->type != XCB_NONE;
    std::free(r);
    return has;
  }
  bool listed() {
    auto* r = xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 0, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 65536),
        nullptr);
    bool found = false;
    if (r != nullptr && r->format == 32) {
      const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(r));
      int n = xcb_get_property_value_length(r) / 4;
      for (int i = 0; i < n; ++i) found = found || ids[i] == id_;
    }
    std::free(r);
    return found;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t id_ = 0;
};

// An unmanaged window of one colour, above the managed ones, where it is put.
}  // namespace brisko::testing
