// The recording commands: start, the stops, the state, the microphone's mute, the start sound
// and segment joining.
#pragma once

#include <optional>
#include <string>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "src/capture_recording/params/recording_params.h"
#include "src/screens/manager.h"

namespace brisko::capture_recording::recorder {

void register_capture_recording_commands(brisko::ipc::CommandTable& t);

// The body of `start_recording` (blocks for the start's handshake, about 0.6 s).
Status start_recording(screens::ScreenManager& manager, const StartRecordingInputs& inputs,
                       const std::string& output_path,
                       const std::optional<std::string>& recording_id);

}  // namespace brisko::capture_recording::recorder
