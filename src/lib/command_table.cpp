#include "src/lib/command_table.h"

#include <memory>

#include "libs/brisko-hw/commands.h"
#include "libs/brisko-hw/hw.h"
#include "src/file_info/commands.h"
#include "src/system_monitor/commands.h"
#include "src/system_monitor/system_monitor.h"

namespace brisko::lib {

void build_command_table(brisko::ipc::CommandTable& table) {
  // One call per subsystem, each entering the commands whose bodies it holds.
  brisko::file_info::register_file_info_commands(table);
  brisko::system_monitor::register_system_monitor_commands(table);
  brisko::hw::register_hw_commands(table);
}

void register_headless_states(brisko::ipc::StateStore& states) {
  // One registration per managed state that needs no window. A state the program's set-up
  // has already registered is kept.
  states.manage(std::make_shared<brisko::system_monitor::SystemMonitorState>());
  if (states.get<brisko::hw::HardwareManager>() == nullptr) {
    // Filled before any command can read it (this enumerates the adapters once per process).
    auto hardware = std::make_shared<brisko::hw::HardwareManager>();
    brisko::hw::refresh_hardware_info(*hardware);
    states.manage<brisko::hw::HardwareManager>(std::move(hardware));
  }
}

}  // namespace brisko::lib
