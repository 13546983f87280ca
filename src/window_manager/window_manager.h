// The top-level windows of other applications that the user can pick (for recording one window
// or one application's sound) and bring forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ipc/command_table.h"
#include "foundation/json_record.h"
#include "foundation/result.h"
#include "platform/window_system/window_system.h"

namespace brisko::window_manager {

inline constexpr std::string_view kTarget = "recorder_lib::window_manager";

struct ApplicationWindowInfo {
  uint64_t handle = 0;  // the X window id
  std::string title;
  uint32_t process_id = 0;
  std::optional<std::string> executable_path;
  std::optional<std::string> app_name;
  bool is_visible = true;
  bool is_minimized = false;
  std::optional<std::string> class_name;
};

struct WindowHandleInfo {
  uint64_t handle = 0;
  std::string title;
  uint32_t process_id = 0;
  std::string process_name;
  bool is_visible = true;
  bool is_valid = true;
};

// Whether one window of the window manager's list is offered, and as what: a shown (or
// minimised) top-level window with a title, of another process, that is not a tool, dock,
// desktop or owned window. `own_pid` is this program's process id.
std::optional<ApplicationWindowInfo> to_application_window(
    const platform::window_system::WindowInfo& w, uint32_t own_pid);
// Sorted: with an app name before without; by app name, then title, byte by byte.
void sort_windows(std::vector<ApplicationWindowInfo>& windows);

Result<std::vector<ApplicationWindowInfo>> list_windows();
Result<ApplicationWindowInfo> get_window_info_by_handle(uint64_t handle);
Result<std::vector<ApplicationWindowInfo>> get_windows_for_process(uint32_t pid);
// Brings a listed window forward; any other handle does nothing.
void activate_window(uint64_t handle);

void register_window_manager_commands(ipc::CommandTable& t);

}  // namespace brisko::window_manager

template <>
struct brisko::json::Record<brisko::window_manager::ApplicationWindowInfo> {
  using T = brisko::window_manager::ApplicationWindowInfo;
  static constexpr auto fields = std::make_tuple(
      field("handle", &T::handle), field("title", &T::title), field("process_id", &T::process_id),
      field("executable_path", &T::executable_path), field("app_name", &T::app_name),
      field("is_visible", &T::is_visible), field("is_minimized", &T::is_minimized),
      field("class_name", &T::class_name));
};

template <>
struct brisko::json::Record<brisko::window_manager::WindowHandleInfo> {
  using T = brisko::window_manager::WindowHandleInfo;
  static constexpr auto fields =
      std::make_tuple(field("handle", &T::handle), field("title", &T::title),
                      field("process_id", &T::process_id), field("process_name", &T::process_name),
                      field("is_visible", &T::is_visible), field("is_valid", &T::is_valid));
};
