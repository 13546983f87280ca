// The recording-parameter, window-list and duration-estimate commands of the command table.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::capture_recording {

void register_recording_params_commands(brisko::ipc::CommandTable& t);

}  // namespace brisko::capture_recording
