#include "src/lib/command_table.h"

#include <memory>

#include "libs/brisko-auth/commands.h"
#include "libs/brisko-config/config.h"
#include "libs/brisko-device/device.h"
#include "libs/brisko-fs/commands.h"
#include "libs/brisko-hw/commands.h"
#include "libs/brisko-hw/hw.h"
#include "src/audio/commands.h"
#include "src/camera/commands.h"
#include "src/capture_recording/audio/microphone_thread.h"
#include "src/capture_recording/params/commands.h"
#include "src/capture_recording/recorder/commands.h"
#include "src/capture_recording/screenshot/commands.h"
#include "src/click_show/commands.h"
#include "src/click_show/manager.h"
#include "src/editor/commands.h"
#include "src/file_info/commands.h"
#include "src/keyboard_listener/key_display_windows.h"
#include "src/lib/typed_events/typed_events.h"
#include "src/live_recording/commands.h"
#include "src/media_tools/mp4_repair/mp4_repair_untrunc.h"
#include "src/permissions/permissions.h"
#include "src/scheduler/commands.h"
#include "src/screens/commands.h"
#include "src/screens/manager.h"
#include "src/system_monitor/commands.h"
#include "src/system_monitor/system_monitor.h"
#include "src/window_manager/window_manager.h"
#include "src/windows/commands.h"

namespace brisko::lib {

void build_command_table(brisko::ipc::CommandTable& table) {
  // One call per subsystem, each entering the commands whose bodies it holds.
  brisko::file_info::register_file_info_commands(table);
  brisko::system_monitor::register_system_monitor_commands(table);
  brisko::hw::register_hw_commands(table);
  brisko::fs::register_fs_commands(table);
  brisko::config::register_config_commands(table);
  brisko::device::register_device_commands(table);
  brisko::auth::register_auth_commands(table);
  brisko::screens::register_screen_commands(table);
  brisko::capture_recording::register_recording_params_commands(table);
  brisko::capture_recording::recorder::register_capture_recording_commands(table);
  brisko::windows::register_windows_commands(table);
  brisko::window_manager::register_window_manager_commands(table);
  brisko::permissions::register_permission_commands(table);
  brisko::audio::register_audio_commands(table);
  brisko::camera::register_camera_style_commands(table);
  brisko::editor::register_editor_commands(table);
  brisko::capture_recording::screenshot::register_screenshot_commands(table);
  brisko::click_show::register_click_show_commands(table);
  brisko::keyboard_listener::register_keyboard_display_commands(table);
  brisko::media_tools::mp4_repair::register_mp4_repair_commands(table);
  brisko::scheduler::register_scheduler_commands(table);
  brisko::camera::register_camera_commands(table);
  brisko::live_recording::register_live_recording_commands(table);
  // Held by the table itself: the mute flag of the microphone during a recording.
  table.add_sync("is_microphone_muted",
                 [] { return brisko::capture_recording::is_microphone_muted(); });
}

void register_headless_states(brisko::ipc::StateStore& states) {
  // One registration per managed state that needs no window. A state the program's set-up
  // has already registered is kept.
  if (mounted_table() == nullptr) states.manage(mount_events(build_event_collection()));
  if (states.get<screens::ScreenManager>() == nullptr) {
    auto screens = std::make_shared<screens::ScreenManager>();
    // The screen cache that the start-up fills; a failure leaves it empty (logged by callers).
    (void)screens::refresh_screens_from_monitors(*screens);
    states.manage(std::move(screens));
  }
  states.manage(std::make_shared<brisko::system_monitor::SystemMonitorState>());
  if (states.get<brisko::hw::HardwareManager>() == nullptr) {
    // Filled before any command can read it (this enumerates the adapters once per process).
    auto hardware = std::make_shared<brisko::hw::HardwareManager>();
    brisko::hw::refresh_hardware_info(*hardware);
    states.manage<brisko::hw::HardwareManager>(std::move(hardware));
  }
  states.manage(std::make_shared<brisko::click_show::ClickShowManager>());
  brisko::audio::register_audio_states(states);
  brisko::camera::register_camera_states(states);
}

}  // namespace brisko::lib
