// Operating-system permissions as the pages model them. Linux asks for none of them (screen
// recording, camera, microphone and accessibility are open to a desktop program), so every
// kind is "notNeeded"; the one working request opens the desktop's settings page for the kind.
#pragma once

#include <string>
#include <string_view>

#include "foundation/ipc/command_table.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

namespace brisko::permissions {

enum class OSPermission { ScreenRecording, Camera, Microphone, Accessibility };
enum class OSPermissionStatus { NotNeeded, Empty, Granted, Denied };

struct OSPermissionsCheck {
  OSPermissionStatus screen_recording = OSPermissionStatus::NotNeeded;
  OSPermissionStatus microphone = OSPermissionStatus::NotNeeded;
  OSPermissionStatus camera = OSPermissionStatus::NotNeeded;
  OSPermissionStatus accessibility = OSPermissionStatus::NotNeeded;
};

// The error text's beginning for a kind ("Failed to open Camera settings").
std::string failure_text(OSPermission p);
// The page of GNOME's control centre for a kind.
std::string settings_panel(OSPermission p);
// Opens that page with gnome-control-center and does not wait for it; fails when the desktop
// has no such program.
Status open_permission_settings(OSPermission p);

void register_permission_commands(ipc::CommandTable& t);

}  // namespace brisko::permissions

template <>
struct brisko::json::Enum<brisko::permissions::OSPermission> {
  using P = brisko::permissions::OSPermission;
  static constexpr auto variants =
      std::to_array<brisko::json::Variant<P>>({{"screenRecording", P::ScreenRecording},
                                               {"camera", P::Camera},
                                               {"microphone", P::Microphone},
                                               {"accessibility", P::Accessibility}});
};

template <>
struct brisko::json::Enum<brisko::permissions::OSPermissionStatus> {
  using S = brisko::permissions::OSPermissionStatus;
  static constexpr auto variants =
      std::to_array<brisko::json::Variant<S>>({{"notNeeded", S::NotNeeded},
                                               {"empty", S::Empty},
                                               {"granted", S::Granted},
                                               {"denied", S::Denied}});
};

template <>
struct brisko::json::Record<brisko::permissions::OSPermissionsCheck> {
  using T = brisko::permissions::OSPermissionsCheck;
  static constexpr auto fields = std::make_tuple(
      field("screenRecording", &T::screen_recording), field("microphone", &T::microphone),
      field("camera", &T::camera), field("accessibility", &T::accessibility));
};
