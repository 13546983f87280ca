// Commands of the camera overlay's display style and status.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::models::camera {

void register_camera_style_commands(brisko::ipc::CommandTable& t);

}  // namespace brisko::models::camera
