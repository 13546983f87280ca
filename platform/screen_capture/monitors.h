// Monitors of the X screen, as the screen list and the capture engines see them.
//
// A monitor is a RandR monitor: a named rectangle of the root window. Monitors made by the
// server for each active output and monitors defined by hand (`xrandr --setmonitor`, also
// without an output) are both listed. GDK sees only the first kind, so this is the one source
// of truth for the screens of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::screen_capture {

struct Monitor {
  // The atom of the monitor's name. It stays the same while the server keeps a monitor of that
  // name, across refreshes and mode changes, which makes it the screen id.
  uint32_t id = 0;
  // The monitor's name ("DP-1", "HDMI-A-0", or the name given to `xrandr --setmonitor`).
  std::string name;
  // What the server says about the display adapter: the RandR provider name, else the vendor.
  std::string adapter;
  // Position in the root window and size, in physical pixels.
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t width_mm = 0;
  uint32_t height_mm = 0;
  // The primary monitor. When the server names none, the monitor at the origin of the root
  // window (else the first) is the primary one, so that exactly one monitor is primary.
  bool primary = false;
  // Refresh rate of the current mode of the monitor's first output, in hertz.
  uint32_t refresh_rate_hz = 0;
  // Logical density relative to 96 dots per inch (1.0 = 100 %), from the `Xft.dpi` resource
  // that desktops set for scaling; 1.0 when it is not set.
  double scale = 1.0;
  // Names of the outputs that drive the monitor; empty for a monitor without an output.
  std::vector<std::string> outputs;
};

// A monitor without an output (or whose output has no mode) has no refresh rate of its own:
// it is listed with 60 Hz, the rate of nearly every desktop display and the default the capture
// side paces by.
inline constexpr uint32_t kDefaultRefreshRateHz = 60;

// The monitors of the default screen of `display` (empty: $DISPLAY), in the server's order.
// Fails with a text when the display cannot be opened or has no RandR 1.5.
Result<std::vector<Monitor>> list_monitors(std::string_view display = {});

// Parses the `Xft.dpi` value out of the text of the RESOURCE_MANAGER property.
std::optional<double> xft_dpi_from_resources(std::string_view resources);

}  // namespace brisko::platform::screen_capture
