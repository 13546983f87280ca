/*
 * Declares the function that adds the sign-in commands to a table.
 */
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::auth {

void register_auth_commands(ipc::CommandTable& table);

}  // namespace brisko::auth
