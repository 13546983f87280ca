// The IPC commands of the system monitor.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::system_monitor {

// get_system_stats (sync; state SystemMonitorState), show_/hide_/close_system_monitor_window
// (async; the application handle).
void register_system_monitor_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::system_monitor
