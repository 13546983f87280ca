// Window system layer: the top-level windows of other programs as the window manager lists them
// (EWMH), with their titles, owning processes, frame rectangles, states and icons.
//
// Every query reads the server's current state; nothing is cached. A window that disappears
// while it is being read is left out or read with empty fields, never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "platform/window_system/window_styles.h"

namespace brisko::platform::window_system {

enum class WindowType {
  Normal,
  Desktop,
  Dock,
  Toolbar,
  Menu,
  Utility,
  Splash,
  Dialog,
  Notification,
  Other
};

// A rectangle of the root window; width and height may be 0.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct WindowInfo {
  // The X window id of the client window.
  uint32_t id = 0;
  // _NET_WM_NAME, else WM_NAME, as UTF-8; empty when the window has neither.
  std::string title;
  // _NET_WM_PID, when the client set it.
  std::optional<uint32_t> pid;
  // The executable of that process (/proc/<pid>/exe); empty when it cannot be read.
  std::string process_path;
  // The process's command name (/proc/<pid>/comm); empty when it cannot be read.
  std::string process_name;
  // The frame: the client's rectangle in root coordinates grown by _NET_FRAME_EXTENTS.
  // All zero when the geometry cannot be read.
  Rect frame;
  // The client window itself in root coordinates: what a capture of the window shows.
  Rect client;
  // Mapped and viewable on the screen.
  bool viewable = false;
  // _NET_WM_STATE_HIDDEN: minimised.
  bool minimized = false;
  // _NET_WM_STATE_SKIP_TASKBAR.
  bool skip_taskbar = false;
  // _NET_WM_DESKTOP; 0xFFFFFFFF means all desktops.
  std::optional<uint32_t> desktop;
  // _NET_WM_WINDOW_TYPE, in the client's order of preference; empty means normal.
  std::vector<WindowType> types;
  // WM_TRANSIENT_FOR: the window it belongs to (a dialog's owner).
  std::optional<uint32_t> transient_for;
};

inline constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// An RGBA image, rows top to bottom, 4 bytes a pixel, straight alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// A connection to one X display.
class Connection {
 public:
  // Opens `display` (empty: $DISPLAY); fails with a text when it cannot be opened or has no
  // EWMH support at all.
  static Result<Connection> open(std::string_view display = {});
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // The managed client windows in the window manager's order (_NET_CLIENT_LIST, oldest first).
  // Empty when no EWMH window manager runs.
  std::vector<WindowInfo> list_windows();
  // One window by id; nothing when it does not exist.
  std::optional<WindowInfo> window(uint32_t id);
  // _NET_CURRENT_DESKTOP.
  std::optional<uint32_t> current_desktop();
  // The window's _NET_WM_ICON image closest to `edge_px` (see choose_icon); nothing when the
  // window has no icon or only images without any alpha.
  std::optional<RgbaImage> icon(uint32_t id, uint32_t edge_px = 32);

  // The styles the window carries, read back from its properties (window_styles.h); nothing
  // when the window does not exist.
  std::optional<WindowStyles> read_styles(uint32_t id);
  // Asks the window manager to bring the window forward and give it the focus, restoring it
  // when it is minimised (_NET_ACTIVE_WINDOW, sent as a pager would).
  Status activate(uint32_t id);
  // Maps or unmaps another client's window (a desktop or dock window); fails with a text when
  // the window does not exist.
  Status set_mapped(uint32_t id, bool mapped);
  // The managed windows (_NET_CLIENT_LIST) whose first window type is `type`.
  std::vector<uint32_t> windows_of_type(WindowType type);

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Picks one image out of the CARDINAL array of _NET_WM_ICON (width, height, then width × height
// ARGB pixels, repeated): the smallest image whose larger edge is at least `edge_px`, else the
// largest. Malformed trailing data ends the list. Pixels become RGBA bytes; an image whose alpha
// is zero everywhere is not an icon.
std::optional<RgbaImage> choose_icon(std::span<const uint32_t> cardinals, uint32_t edge_px);

// ISO 8859-1 text (the ICCCM STRING type of WM_NAME) as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

// Encodes an RGBA image as PNG; nothing when libpng fails or the image is empty.
std::optional<std::vector<uint8_t>> encode_png(const RgbaImage& image);

}  // namespace brisko::platform::window_system
