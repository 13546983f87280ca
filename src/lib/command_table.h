// The program's command table and the managed states that need no window.
#pragma once

#include "foundation/ipc/command_table.h"
#include "foundation/ipc/state_store.h"

namespace brisko::lib {

// Enters every command of the program: calls each subsystem's register_<x>_commands.
void build_command_table(brisko::ipc::CommandTable& table);

// Registers the managed states that can be built without a window (the set-up step adds the
// rest once the shell runs). brisko-invoke uses this alone.
void register_headless_states(brisko::ipc::StateStore& states);

}  // namespace brisko::lib
