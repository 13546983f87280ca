// Start of the program: configures logging, the typed events, the shell and its facilities,
// the command handler and the set-up step, then runs the window event loop until the
// application exits.
#pragma once

#include <string>
#include <vector>

namespace brisko::lib {

// Runs the application; returns the process exit code. `argv` is kept for the silent restart;
// "--automation" with the driver's WEBKIT_INSPECTOR_SERVER lets WebKitWebDriver control the
// windows; otherwise automation is off.
int run(int argc, char** argv);

// Called in the first instance each time another start of the program is refused: brings the
// main window `screen` forward. The arguments are not used.
void single_instance_callback(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace brisko::lib
