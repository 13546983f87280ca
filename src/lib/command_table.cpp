#include "src/lib/command_table.h"

#include <memory>

#include "src/capture_recording/recorder/commands.h"
#include "src/models/screen/manager.h"
#include "src/windows/commands.h"

namespace brisko::lib {

void build_command_table(brisko::ipc::CommandTable& table) {
  // One call per subsystem, each entering the commands whose bodies it holds.
  capture_recording::recorder::register_capture_recording_commands(table);
  windows::register_windows_commands(table);
}

void register_headless_states(brisko::ipc::StateStore& states) {
  // One registration per managed state that needs no window.
  if (states.get<models::screen::ScreenManager>() == nullptr) {
    auto screens = std::make_shared<models::screen::ScreenManager>();
    // The screen cache that the start-up fills; a failure leaves it empty (logged by callers).
    (void)models::screen::refresh_screens_from_monitors(*screens);
    states.manage(std::move(screens));
  }
}

}  // namespace brisko::lib
