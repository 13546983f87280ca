// The audio commands in the command table.
#pragma once

#include "foundation/ipc/command_table.h"
#include "foundation/ipc/state_store.h"

namespace brisko::audio {

void register_audio_commands(brisko::ipc::CommandTable& table);
// Registers AudioInputState and starts the level meter that reads its sample channel.
void register_audio_states(brisko::ipc::StateStore& states);

}  // namespace brisko::audio
