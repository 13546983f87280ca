// The windows a recording is run and framed with: the recording toolbar on the chosen screen,
// the capture-area window over one screen, and the click-through border around the recorded
// area. Each window is addressed by its fixed label; the native side keeps no other state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "src/screens/types.h"

namespace brisko::windows {

inline constexpr std::string_view kToolbarLabel = "recording-toolbar";
inline constexpr std::string_view kCaptureAreaLabel = "capture-area";
inline constexpr std::string_view kBorderLabel = "recording-area-border";

// Tells the toolbar whether a recording runs. A toolbar window that is still open on its last
// recording's result panel while no recording runs is loaded afresh when it is shown for the
// next one, so its page starts the new recording instead of showing the old panel.
void set_recording_running_probe(std::function<bool()> probe);

// Takes the picture of the screen the capture-area window is about to cover, as an address its
// page can show (a data: URL). Called on a blocking worker before the window is built, so the
// window is not in the picture. Without one, or when it fails, the page shows no picture and
// the see-through window shows what lies below it (black without a compositing manager).
using CaptureBackgroundSource = std::function<Result<std::string>(const screens::ScreenInfo&)>;
void set_capture_background_source(CaptureBackgroundSource source);

// The toolbar's physical rectangle on the virtual desktop: `width_px` by `height_px` (the
// logical 40-pixel bar times the screen's scale), centred horizontally, its bottom edge 80
// logical pixels above the screen's.
struct ToolbarGeometry {
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  double x = 0;
  double y = 0;
};
ToolbarGeometry toolbar_geometry(const screens::ScreenInfo& screen, double width_logical);

// The selected screen (its id in decimal equals the selection), else the first primary one.
std::optional<screens::ScreenInfo> toolbar_screen(const screens::ScreenState& state);
// The screen with this id, else the first primary one (capture area).
std::optional<screens::ScreenInfo> screen_or_primary(
    const std::vector<screens::ScreenInfo>& screens, std::optional<uint32_t> id);

// The border's frame around an area given relative to its screen.
struct BorderGeometry {
  int32_t border_px = 0;  // bw
  int32_t offset_px = 0;  // off
  int32_t x = 0, y = 0;   // physical, virtual desktop
  uint32_t width = 0, height = 0;
  double logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
};
BorderGeometry border_geometry(int32_t x, int32_t y, uint32_t width, uint32_t height,
                               int32_t screen_x, int32_t screen_y, double scale);

// The style sheet the border's empty page gets: a dashed blue line just inside its edge.
extern const std::string_view kBorderStyleScript;

void register_overlay_window_commands(ipc::CommandTable& t);

}  // namespace brisko::windows
