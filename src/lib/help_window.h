// The help window (label `help-window`), opened by the set-up step after the first-launch
// restart.
#pragma once

#include <string_view>

#include "foundation/result.h"

namespace brisko::lib {

inline constexpr std::string_view kHelpWindowLabel = "help-window";

// Shows and focuses the help window, building it first when it is not open.
Status open_help_window();

// When the help window has gone: tells the pages and brings the main window forward.
void on_help_window_closed();

}  // namespace brisko::lib
