// The pen: a see-through drawing surface `pen-window` over one whole screen and the bar of
// drawing tools `pen-toolbar` above it, centred at the top of the selected screen.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/ipc/command_table.h"
#include "src/screens/types.h"

namespace brisko::windows {

inline constexpr std::string_view kPenWindowLabel = "pen-window";
inline constexpr std::string_view kPenToolbarLabel = "pen-toolbar";

// The toolbar's physical rectangle: 550 x 50 logical pixels times the screen's scale, centred
// horizontally, its top edge 10 logical pixels below the screen's.
struct PenToolbarGeometry {
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  bool operator==(const PenToolbarGeometry&) const = default;
};
PenToolbarGeometry pen_toolbar_geometry(const screens::ScreenInfo& screen);

void register_pen_window_commands(ipc::CommandTable& t);

}  // namespace brisko::windows
