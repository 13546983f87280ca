// The screenshot command.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::capture_recording::screenshot {

void register_screenshot_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::capture_recording::screenshot
