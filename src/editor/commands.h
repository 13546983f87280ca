// The editor's IPC commands: export, hand-over, probes and file reading.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::editor {

void register_editor_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::editor
