// Commands of the camera overlay: the display style and status, the camera list, the preview
// windows and the port of the frame service.
#pragma once

#include "foundation/ipc/command_table.h"
#include "foundation/ipc/state_store.h"

namespace brisko::camera {

void register_camera_style_commands(brisko::ipc::CommandTable& t);
void register_camera_commands(brisko::ipc::CommandTable& t);

// Registers CameraPreviewManager, GlobalWebSocketManager and CameraLegacyState (kept when
// already registered), reading screens from the ScreenManager registered before them.
void register_camera_states(brisko::ipc::StateStore& states);
// Starts the frame service on its port (19191, or BRISKO_CAMERA_WS_PORT) once per process.
void start_camera_ws_service(brisko::ipc::StateStore& states);
// The same on `port` (0: any free port).
void start_camera_ws_service(brisko::ipc::StateStore& states, uint16_t port);
// The tray's quit and the main window's close: stops the camera window's feed unless its
// manager is busy.
void try_stop_camera(brisko::ipc::StateStore& states);

}  // namespace brisko::camera
