#include "src/lib/command_table.h"

#include <memory>

#include "libs/brisko-fs/commands.h"
#include "src/capture_recording/params/commands.h"
#include "src/models/screen/commands.h"
#include "src/models/screen/manager.h"

namespace brisko::lib {

void build_command_table(brisko::ipc::CommandTable& table) {
  // One call per subsystem, each entering the commands whose bodies it holds.
  brisko::fs::register_fs_commands(table);
  brisko::models::screen::register_screen_commands(table);
  brisko::capture_recording::register_recording_params_commands(table);
}

void register_headless_states(brisko::ipc::StateStore& states) {
  // One registration per managed state that needs no window.
  states.manage(std::make_shared<brisko::models::screen::ScreenManager>());
}

}  // namespace brisko::lib
