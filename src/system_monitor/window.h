// The system-monitor window: a small borderless strip at the top right of the primary monitor.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/ipc/invocation.h"
#include "foundation/result.h"
#include "foundation/runtime.h"

namespace brisko::system_monitor {

inline constexpr std::string_view kWindowLabel = "system-monitor";

// Top-left corner, in physical pixels, of the window on a monitor at (x, y) of the given width
// and scale: its right edge 30 x scale pixels left of the monitor's right edge. Each coordinate
// is truncated toward zero and limited to the 32-bit range; not a number gives 0.
std::pair<std::int32_t, std::int32_t> window_position(double monitor_x, double monitor_y,
                                                      double monitor_width, double scale);

runtime::awaitable<Status> show_system_monitor_window(ipc::AppHandle& app);
runtime::awaitable<Status> hide_system_monitor_window(ipc::AppHandle& app);
runtime::awaitable<Status> close_system_monitor_window(ipc::AppHandle& app);

}  // namespace brisko::system_monitor
