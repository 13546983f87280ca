/*
 * Opens the help window on demand and hands the screen back to the main window afterwards. A
 * window that is already open is reused, so repeated calls only show and focus it.
 */
#include "src/lib/help_window.h"

#include "foundation/events.h"
#include "platform/shell/shell.h"
#include "src/lib/app_config.h"

namespace brisko::lib {

Status open_help_window() {
  if (!shell::window_exists(kHelpWindowLabel)) {
    shell::WindowOptions o;
    o.label = std::string(kHelpWindowLabel);
    o.url = "/help-window";
    o.title = "帮助";
    o.width = 1080;
    o.height = 720;
    o.min_width = 1080;
    o.min_height = 720;
    // Created hidden; the show step below serves new and existing windows alike.
    o.visible = false;
    o.centered = true;
    if (auto r = shell::create_window(o); !r) return fail("创建帮助窗口失败: " + r.error());
  }
  if (auto r = shell::show_window(kHelpWindowLabel); !r) {
    return fail("显示帮助窗口失败: " + r.error());
  }
  if (auto r = shell::focus_window(kHelpWindowLabel); !r) {
    return fail("设置帮助窗口焦点失败: " + r.error());
  }
  return {};
}

void on_help_window_closed() {
  // Without a main window the event is not sent either.
  if (!shell::window_exists(kMainWindowLabel)) return;
  events::emit("help-window-closed", nullptr);
  (void)shell::show_window(kMainWindowLabel);
  (void)shell::focus_window(kMainWindowLabel);
}

}  // namespace brisko::lib
