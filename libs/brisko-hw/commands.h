// The IPC commands of the hardware detection.
#pragma once

#include "foundation/ipc/command_table.h"

namespace brisko::hw {

// detect_hardware_info, get_available_h264_encoders, get_recommended_h264_encoder,
// get_available_encoders, refresh_hardware_info (all sync; state HardwareManager).
void register_hw_commands(brisko::ipc::CommandTable& table);

}  // namespace brisko::hw
