// The IPC commands of file information and folder choice.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::file_info {

// get_file_info (sync; inputPath), select_directory (async; no arguments).
void register_file_info_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::file_info
