// The application's commands as the shell sees them: every invocation that is not one of the
// shell's own goes through the command router, with the process's command table and managed
// states.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/ipc/command_table.h"
#include "foundation/ipc/invocation.h"
#include "foundation/ipc/state_store.h"
#include "platform/shell/shell.h"

namespace brisko::lib {

// The process's managed states (the set-up step registers them).
ipc::StateStore& managed_states();
// The process's command table, built on first use.
const ipc::CommandTable& command_table();
// The application handle the command bodies receive.
std::shared_ptr<ipc::AppHandle> app_handle();

// Hands one page invocation to route_command; unknown names are rejected with
// "Command <name> not found".
void route_page_invocation(shell::Invocation invocation);

std::vector<std::string> command_names();

}  // namespace brisko::lib
