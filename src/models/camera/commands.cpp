/*
 * Registers synchronous commands that read the camera status and display style or set the style,
 * which arrives as JSON under "style" and is passed on to the setter by name.
 */
#include "src/models/camera/commands.h"

#include "src/models/camera/manager.h"

namespace brisko::models::camera {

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

}  // namespace brisko::models::camera
