// The application's main window `screen`, the catalogue's window `main`, the help window and
// the recording-settings dialog: the commands that bring them forward or open them, and the
// window-event handlers that report their closing to the pages.
#pragma once

#include <functional>
#include <string_view>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "foundation/runtime.h"
#include "platform/shell/shell.h"

namespace brisko::windows {

inline constexpr std::string_view kScreenLabel = "screen";
inline constexpr std::string_view kHelpWindowLabel = "help-window";
inline constexpr std::string_view kSettingsLabel = "settings";

// Shows and focuses the help window, building it first when it is not open. Blocks on the
// main thread's answers: run it off the main thread (or before the loop is busy).
Status open_help_window();
// Shows and focuses the settings dialog, building it first when it is not open.
Status open_settings_window();

// The window-event handlers, for the application's window-event listener (every window, every
// event): the help window's and the settings dialog's destruction, and the close request of
// the catalogue's window `main`.
void on_window_event(std::string_view label, shell::WindowEvent event);

// The camera stop that a close request of `main` starts (it tries the camera preview state's
// lock and does nothing when it is busy). The camera subsystem installs it; without one the
// close only closes.
void set_main_close_camera_stop(std::function<void()> stop);

void register_main_window_commands(ipc::CommandTable& t);

}  // namespace brisko::windows
