// The shell's own commands, invoked by the pages as "plugin:<facility>|<command>".
#pragma once

#include "platform/shell/shell.h"

namespace brisko::shell {

// Answers one "plugin:..." invocation; unknown ones with "Command <name> not found".
void handle_plugin(Invocation invocation);

}  // namespace brisko::shell
