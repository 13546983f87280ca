/*
 * Maps five command names to the hardware functions, each bound to HardwareManager state under the
 * name "manager", so what refresh_hardware_info stores there is what the four reading commands
 * answer from.
 */
#include "libs/brisko-hw/commands.h"

#include "libs/brisko-hw/hw.h"

namespace brisko::hw {

void register_hw_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("detect_hardware_info", &detect_hardware_info, State<HardwareManager>{"manager"});
  t.add_sync("get_available_h264_encoders", &get_available_h264_encoders,
             State<HardwareManager>{"manager"});
  t.add_sync("get_recommended_h264_encoder", &get_recommended_h264_encoder,
             State<HardwareManager>{"manager"});
  t.add_sync("get_available_encoders", &get_available_encoders, State<HardwareManager>{"manager"});
  t.add_sync("refresh_hardware_info", &refresh_hardware_info, State<HardwareManager>{"manager"});
}

}  // namespace brisko::hw
