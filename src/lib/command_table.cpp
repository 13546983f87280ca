#include "src/lib/command_table.h"

namespace brisko::lib {

void build_command_table(brisko::ipc::CommandTable& table) {
  // One call per subsystem, each entering the commands whose bodies it holds.
  (void)table;
}

void register_headless_states(brisko::ipc::StateStore& states) {
  // One registration per managed state that needs no window.
  (void)states;
}

}  // namespace brisko::lib
