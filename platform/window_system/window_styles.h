// Window styles: what the native side adds to one of the program's own windows beyond the
// builder's settings. On X11 each style is a window property or hint that the window manager
// and the server read; the shell sets them on the main thread (see shell::set_window_styles),
// and `read_styles` below reads them back from the server.
#pragma once

namespace brisko::platform::window_system {

struct WindowStyles {
  // Never takes the keyboard focus: the WM_HINTS input field is false and the window is not
  // focused when it is mapped.
  bool no_activate = false;
  // A tool window: window type _NET_WM_WINDOW_TYPE_UTILITY, kept out of the taskbar and the
  // pager (_NET_WM_STATE_SKIP_TASKBAR, _NET_WM_STATE_SKIP_PAGER).
  bool tool_window = false;
  // Pointer input passes through to what lies below: an empty SHAPE input region. Such a
  // window is not managed by the window manager (override-redirect), whose frame around it
  // would take the clicks; it stays where it is put and above the windows mapped before it.
  bool click_through = false;
  // Above other windows (_NET_WM_STATE_ABOVE).
  bool top_most = false;
  // On every workspace (_NET_WM_STATE_STICKY, _NET_WM_DESKTOP 0xFFFFFFFF).
  bool all_workspaces = false;
  // Left out of the program's own screen grabs. The grabs read the root window, which holds
  // every window as the server composes it, so on X11 this only marks the window
  // (_BRISKO_EXCLUDE_FROM_CAPTURE); window recordings of other windows never contain it.
  bool exclude_from_capture = false;

  bool operator==(const WindowStyles&) const = default;
};

}  // namespace brisko::platform::window_system
