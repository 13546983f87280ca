// Commands of the system version.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::windows {

void register_windows_commands(brisko::ipc::CommandTable& t);

}  // namespace brisko::windows
