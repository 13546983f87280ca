// The screen commands of the command table.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::screens {

void register_screen_commands(brisko::ipc::CommandTable& t);

}  // namespace brisko::screens
