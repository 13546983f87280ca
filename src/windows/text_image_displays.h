// The overlay windows a recorder page floats over the desktop: one text display
// (`text-display-{id}`) or image display (`image-display-{id}`) per id, frameless, see-through and
// above every other window, so that a recording of the screen shows what they hold; and the two
// single watermark windows `text-watermark` and `image-watermark`. The page keeps what a display
// shows in its local storage under the id; the native side hands the page nothing but the id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "foundation/runtime.h"
#include "platform/shell/shell.h"
#include "src/screens/types.h"

namespace brisko::screens {
class ScreenManager;
}

namespace brisko::windows {

enum class DisplayKind { Text, Image };
enum class WatermarkKind { Text, Image };

// An id may hold only letters, digits, "-" and "_" (it becomes part of a window label and of the
// page's address); empty is refused too.
Status check_overlay_id(std::string_view id);
// The page address of a display or watermark window: the route and the id, percent-encoded.
std::string display_url(DisplayKind kind, std::string_view id);
std::string watermark_url(WatermarkKind kind, std::string_view id);

// The size a new display window is built with, in logical pixels: the kind's default for a size
// not given, then kept inside the kind's minimum and maximum.
struct DisplaySize {
  double width = 0, height = 0;
};
DisplaySize display_size(DisplayKind kind, std::optional<double> width,
                         std::optional<double> height);
// The logical top-left corner of a new display window: 100 logical pixels right of and below the
// primary screen's corner.
struct LogicalPoint {
  double x = 0, y = 0;
};
LogicalPoint display_position(const screens::ScreenInfo& primary);

runtime::awaitable<Status> show_display_window(DisplayKind kind,
                                               const screens::ScreenManager& screens,
                                               std::string id, std::optional<double> width,
                                               std::optional<double> height);
runtime::awaitable<Status> show_watermark_window(WatermarkKind kind, std::string id);

// The window-event handler of the display and watermark windows: reports their close request
// and their destruction on the standard output.
void on_overlay_window_event(std::string_view label, shell::WindowEvent event);

void register_display_window_commands(ipc::CommandTable& t);

}  // namespace brisko::windows
