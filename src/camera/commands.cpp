/*
 * Binds the camera functions to command names and puts the state they work on into the store. The
 * states must be registered before the frame service is started or a camera is stopped, because
 * both look their manager up and do nothing when it is absent. The preview and the legacy state
 * share one way of reading the screens, and the legacy state also points to the frame service's
 * manager.
 */
#include "src/camera/commands.h"

#include "src/camera/feed.h"
#include "src/camera/manager.h"
#include "src/camera/preview.h"
#include "src/camera/websocket.h"
#include "src/screens/manager.h"

namespace brisko::camera {

void register_camera_style_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("get_camera_status", [] { return get_camera_status(); });
  t.add_sync(
      "set_camera_display_style",
      [](ipc::AppHandle&, CameraDisplayStyle style) {
        return set_camera_display_style_impl(style_name(style));
      },
      App{}, Json<CameraDisplayStyle>{"style"});
  t.add_sync("get_camera_display_style", [] { return get_camera_display_style(); });
}

// Apart from the camera list, each command hands its work to run_blocking. The tasks hold the
// state by reference, so it must outlive them.
void register_camera_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  using runtime::run_blocking;
  t.add_sync("list_cameras", [] { return list_cameras_impl(); });
  t.add_async(
      "get_camera_ws_port",
      [](CameraLegacyState& s) { return run_blocking([&s] { return get_camera_ws_port(s); }); },
      State<CameraLegacyState>{"state"});
  t.add_async(
      "get_camera_ws_token",
      [](CameraLegacyState& s) { return run_blocking([&s] { return get_camera_ws_token(s); }); },
      State<CameraLegacyState>{"state"});
  t.add_async(
      "set_camera_input",
      [](CameraPreviewManager& m, std::optional<std::string> label) {
        // The label moves into the task, because the handler's parameter may be gone by the time
        // the task runs.
        return run_blocking([&m, label = std::move(label)] { return set_camera_input(m, label); });
      },
      State<CameraPreviewManager>{"state"}, OptionalJson<std::string>{"label"});
  t.add_async(
      "show_camera_window",
      [](CameraPreviewManager& m) { return run_blocking([&m] { return show_camera_window(m); }); },
      State<CameraPreviewManager>{"state"});
  t.add_async(
      "stop_camera",
      [](CameraPreviewManager& m) { return run_blocking([&m] { return stop_camera(m); }); },
      State<CameraPreviewManager>{"state"});
  t.add_async(
      "open_camera_legacy_window",
      [](CameraLegacyState& s, std::string name) {
        return run_blocking(
            [&s, name = std::move(name)] { return open_camera_legacy_window(s, s.service, name); });
      },
      State<CameraLegacyState>{"state"}, Json<std::string>{"cameraName"});
  t.add_async(
      "close_camera_legacy_window",
      [](CameraLegacyState& s) {
        return run_blocking([&s] { return close_camera_legacy_window(s); });
      },
      State<CameraLegacyState>{"state"});
}

void register_camera_states(brisko::ipc::StateStore& states) {
  // Looked up once, here. If the screen manager is registered only later, the pointer stays null
  // and each read of the screens fails.
  auto* screens = states.get<screens::ScreenManager>();
  ScreenSource source = [screens]() -> Result<screens::ScreenState> {
    if (screens == nullptr) return fail("屏幕管理器未注册");
    return screens->get_state();
  };
  auto preview = std::make_shared<CameraPreviewManager>();
  preview->screens = source;
  states.manage(std::move(preview));
  states.manage(std::make_shared<GlobalWebSocketManager>());
  auto legacy = std::make_shared<CameraLegacyState>();
  legacy->screens = source;
  // Works only after the manager was put into the store above; asked for earlier, it could be
  // null.
  legacy->service = states.get<GlobalWebSocketManager>();
  states.manage(std::move(legacy));
}

void start_camera_ws_service(brisko::ipc::StateStore& states) {
  start_camera_ws_service(states, camera_ws_port_setting());
}

void start_camera_ws_service(brisko::ipc::StateStore& states, uint16_t port) {
  // The result is dropped, so a failed start is not passed on to the caller.
  if (auto* m = states.get<GlobalWebSocketManager>()) (void)start_camera_ws_service(*m, port);
}

void try_stop_camera(brisko::ipc::StateStore& states) {
  if (auto* m = states.get<CameraPreviewManager>()) (void)try_stop_camera(*m);
}

}  // namespace brisko::camera
