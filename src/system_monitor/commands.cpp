/*
 * Enters the system monitor commands in the IPC table under the names callers use. Reading the
 * statistics is synchronous and takes the shared SystemMonitorState; showing, hiding and closing
 * the window are asynchronous.
 */
#include "src/system_monitor/commands.h"

#include "src/system_monitor/system_monitor.h"
#include "src/system_monitor/window.h"

namespace brisko::system_monitor {

void register_system_monitor_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("get_system_stats", &get_system_stats, State<SystemMonitorState>{"state"});
  t.add_async("show_system_monitor_window", &show_system_monitor_window, App{});
  t.add_async("hide_system_monitor_window", &hide_system_monitor_window, App{});
  t.add_async("close_system_monitor_window", &close_system_monitor_window, App{});
}

}  // namespace brisko::system_monitor
