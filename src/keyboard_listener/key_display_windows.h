// The two keyboard display windows: `keyboard-display`, a strip that shows the last key or key
// combination, and `full-keyboard-display`, a whole keyboard whose keys light up while held.
// Both sit 20 logical pixels from the left edge of the chosen screen, their bottom edge 50
// logical pixels above its bottom edge, and are fed by the keyboard listener.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "foundation/runtime.h"

namespace brisko::screens {
class ScreenManager;
struct ScreenInfo;
}  // namespace brisko::screens

namespace brisko::keyboard_listener {

enum class DisplayKind { Strip, FullKeyboard };

// Where a display window goes on a screen and how big it is, in physical pixels.
struct DisplayPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayPlacement&) const = default;
};
DisplayPlacement display_placement(DisplayKind kind, const screens::ScreenInfo& screen);

runtime::awaitable<Status> create_display_window(DisplayKind kind,
                                                 const screens::ScreenManager& screens);
runtime::awaitable<Status> close_display_window(DisplayKind kind);

void register_keyboard_display_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::keyboard_listener
