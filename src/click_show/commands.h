// The click-show commands: settings, the effect switch, the overlay, the trail and the sound.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::click_show {

void register_click_show_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::click_show
