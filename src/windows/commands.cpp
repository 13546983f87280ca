/*
 * Binds the window commands to the command table: two are added here, and the other modules add
 * their own to the same table.
 */
#include "src/windows/commands.h"

#include "src/windows/capture_engine_gate.h"
#include "src/windows/catalogue.h"
#include "src/windows/desktop.h"
#include "src/windows/main_windows.h"
#include "src/windows/overlay_windows.h"
#include "src/windows/pen_windows.h"
#include "src/windows/text_image_displays.h"

namespace brisko::windows {
namespace {

// Takes the argument as raw JSON and reads it here, so a refusal carries the reader's own text,
// wrapped as an invalid `window` argument, and no window is touched.
runtime::awaitable<Status> show_window_command(nlohmann::json window) {
  auto kind = read_show_ravo_window(window);
  if (!kind) co_return fail(ipc::detail::invalid_args("window", "show_window", kind.error()));
  co_return co_await show_window(std::move(*kind));
}

}  // namespace

void register_windows_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("get_windows_version", [] { return to_json(get_windows_version()); });
  t.add_async("show_window", &show_window_command, Json<nlohmann::json>{"window"});
  register_main_window_commands(t);
  register_overlay_window_commands(t);
  register_desktop_commands(t);
  register_display_window_commands(t);
  register_pen_window_commands(t);
}

}  // namespace brisko::windows
