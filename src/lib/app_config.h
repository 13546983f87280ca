// The application configuration handed to the shell: product name, the main window, the
// packed pages, the web data folders and the command handler.
#pragma once

#include <string_view>

#include "foundation/result.h"
#include "platform/shell/shell.h"

namespace brisko::lib {

inline constexpr std::string_view kProductName = "brisko";
inline constexpr std::string_view kMainWindowLabel = "screen";
inline constexpr std::string_view kMainWindowRoute = "/screen-recorder";
inline constexpr int kMainWindowWidth = 370;
inline constexpr int kMainWindowHeight = 546;

// True when the program was started by WebKitWebDriver: the arguments hold "--automation" and
// the driver named its inspector server (`inspector_server`, the value of
// WEBKIT_INSPECTOR_SERVER; null when unset).
bool automation_requested(int argc, char** argv, const char* inspector_server);

Result<shell::Config> build_shell_config(int argc, char** argv);

// The main window as the start creates it (hidden; the set-up step shows it).
shell::WindowOptions main_window_options();

// On the main thread: shows and focuses the main window, creating it again (at its saved
// place) when it was closed. What the tray's "打开主窗口" and a second start do.
Status bring_back_main_window();

// The handler of the application's commands (everything but the shell's "plugin:" ones).
shell::CommandHandler make_command_handler();

}  // namespace brisko::lib
