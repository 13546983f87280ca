#include "src/lib/command_table.h"

#include <memory>

#include "src/file_info/commands.h"
#include "src/system_monitor/commands.h"
#include "src/system_monitor/system_monitor.h"

namespace brisko::lib {

void build_command_table(brisko::ipc::CommandTable& table) {
  // One call per subsystem, each entering the commands whose bodies it holds.
  brisko::file_info::register_file_info_commands(table);
  brisko::system_monitor::register_system_monitor_commands(table);
}

void register_headless_states(brisko::ipc::StateStore& states) {
  // One registration per managed state that needs no window.
  states.manage(std::make_shared<brisko::system_monitor::SystemMonitorState>());
}

}  // namespace brisko::lib
