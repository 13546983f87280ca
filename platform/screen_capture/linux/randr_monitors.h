// The RandR monitor list of one X connection, shared by the screen list (monitors.cpp) and the
// whole-monitor capturer (damage_capturer.cpp). Private to the Linux backend.
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/screen_capture/capture.h"

namespace brisko::platform::screen_capture::x11 {

struct RandrMonitor {
  // The atom of the monitor's name, and the name itself.
  xcb_atom_t name_atom = 0;
  std::string name;
  Rect bounds;
  std::uint32_t width_mm = 0;
  std::uint32_t height_mm = 0;
  bool primary = false;
  std::vector<xcb_randr_output_t> outputs;
};

// One GetMonitors request and one atom-name lookup per monitor, in the server's order. Fails
// with a text when the server gives no list.
Result<std::vector<RandrMonitor>> randr_monitors(xcb_connection_t* c, xcb_window_t root);

}  // namespace brisko::platform::screen_capture::x11
