// Building the screen list out of the capture side's displays, the system's display
// descriptions and the shell's monitors.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "src/screens/manager.h"
#include "src/screens/types.h"

namespace brisko::screens {

// One display as the system describes it.
struct SystemDisplayInfo {
  std::optional<uint32_t> monitor;
  std::string device_name;
  std::string device_string;
  double scale = 1.0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t refresh_rate = 0;
  bool primary = false;
};

// The displays of the capture side (the RandR monitors, in the server's order).
std::vector<DisplayTarget> capture_displays();
// The system's display descriptions; never fails, may be empty.
std::vector<SystemDisplayInfo> enumerate_system_displays();
// The primary display of the capture side: the one that contains the point (0, 0).
std::optional<DisplayTarget> primary_display();

// The display name rules: a title that is empty or a device path gets a numbered generic name.
std::string screen_name(const std::string& title, std::size_t index, bool primary);

// The list from given sources (see enumerate_screens).
Result<std::vector<ScreenInfo>> build_screen_list(const std::vector<DisplayTarget>& displays,
                                                  const std::vector<SystemDisplayInfo>& system,
                                                  const std::vector<ShellMonitor>& shell);

// The screen list of the running X server, scaled by the shell's monitors where they match.
Result<std::vector<ScreenInfo>> enumerate_screens(const std::vector<ShellMonitor>& shell);

// The cached screens paired with the capture side's displays of the same id, in display order.
std::vector<std::pair<ScreenInfo, DisplayTarget>> match_screen_to_cache(
    const std::vector<ScreenInfo>& cached);
std::vector<std::pair<ScreenInfo, DisplayTarget>> match_screen_to_cache(
    const std::vector<ScreenInfo>& cached, const std::vector<DisplayTarget>& displays);

// The rectangle of the monitor whose id is `id`, fresh from the server.
struct MonitorRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<MonitorRect> monitor_rect(uint32_t id);

}  // namespace brisko::screens
