/*
 * Opens the help window and the settings dialog, brings existing windows forward, and reacts to
 * window events. Opening goes through `open_page_window`, which builds the window only when its
 * label is not in use and then shows and focuses it. Closing comes back through `on_window_event`,
 * which tells the pages or starts the installed camera stop. That callback is the only state kept
 * here, under its own mutex.
 */
#include "src/windows/main_windows.h"

#include <mutex>

#include "foundation/events.h"
#include "foundation/log.h"
#include "libs/brisko-textscale/window_ext.h"
#include "src/windows/catalogue.h"
#include "src/windows/text_image_displays.h"

namespace brisko::windows {
namespace {

std::mutex g_camera_stop_mutex;
std::function<void()> g_camera_stop;

// Shows, then focuses; failures are ignored (the bring-forward commands).
Status bring_forward(std::string_view label, std::string_view missing) {
  // A window that does not exist is the one failure reported; this path never builds one.
  if (!shell::window_exists(label)) return fail(std::string(missing));
  (void)shell::show_window(label);
  (void)shell::focus_window(label);
  return ok();
}

runtime::awaitable<Status> show_screen_window() {
  co_return bring_forward(kScreenLabel, "Screen window not found");
}
// Acts on the same window as `show_screen_window`; only the error text differs.
runtime::awaitable<Status> show_screen_recorder_window() {
  co_return bring_forward(kScreenLabel, "Screen recorder window not found");
}
runtime::awaitable<Status> show_main_window() {
  co_return bring_forward(kCatalogueMainLabel, "Main window not found");
}
runtime::awaitable<Status> show_help_window() {
  auto job = [] { return open_help_window(); };
  // Opening blocks on the main thread's answers, so it runs as a blocking job and the coroutine
  // waits without holding up its own thread.
  co_return co_await runtime::run_blocking(job);
}
runtime::awaitable<Status> show_settings_window() {
  auto job = [] { return open_settings_window(); };
  co_return co_await runtime::run_blocking(job);
}

// Unlike `bring_forward`, reports a failed show or focus, each with its own prefix. Focus is not
// tried when showing fails.
Status show_and_focus(std::string_view label, std::string_view show_error,
                      std::string_view focus_error) {
  if (auto r = shell::show_window(label); !r) return fail(std::string(show_error) + r.error());
  if (auto r = shell::focus_window(label); !r) return fail(std::string(focus_error) + r.error());
  return ok();
}

// A page window centred on the screen, at least `width` x `height`.
shell::WindowOptions centred_page_window(std::string_view label, std::string url, std::string title,
                                         int width, int height) {
  shell::WindowOptions o;
  o.label = std::string(label);
  o.url = std::move(url);
  o.title = std::move(title);
  o.width = width;
  o.height = height;
  // The starting size is also the minimum, so the user can enlarge such a window but not shrink it
  // below its layout.
  o.min_width = width;
  o.min_height = height;
  o.visible = false;
  o.centered = true;
  return o;
}

// Shows and focuses the window when it is open; otherwise builds it hidden first.
Status open_page_window(const shell::WindowOptions& o, std::string_view create_error,
                        std::string_view show_error, std::string_view focus_error) {
  if (!shell::window_exists(o.label)) {
    if (auto r = shell::create_window(o); !r) return fail(std::string(create_error) + r.error());
    // Applied once, right after the build and before the window is first shown. A window that is
    // already open skips this step.
    textscale::apply_text_scale_to_window(o.label);
  }
  return show_and_focus(o.label, show_error, focus_error);
}

}  // namespace

Status open_help_window() {
  const shell::WindowOptions o =
      centred_page_window(kHelpWindowLabel, "/help-window", "帮助", 1080, 720);
  return open_page_window(o, "创建帮助窗口失败: ", "显示帮助窗口失败: ", "设置帮助窗口焦点失败: ");
}

Status open_settings_window() {
  shell::WindowOptions o =
      centred_page_window(kSettingsLabel, "/settings-window", "录制设置", 700, 540);
  // Equal to the minimum set by `centred_page_window`, which fixes the dialog at 700 x 540.
  o.max_width = 700;
  o.max_height = 540;
  o.resizable = false;
  o.decorated = false;
  return open_page_window(o, "创建设置窗口失败: ", "显示设置窗口失败: ", "设置窗口焦点失败: ");
}

// Replaces the earlier callback; an empty function removes it.
void set_main_close_camera_stop(std::function<void()> stop) {
  std::lock_guard lock(g_camera_stop_mutex);
  g_camera_stop = std::move(stop);
}

// Every event goes to the overlay handler first, then at most one of the branches here applies.
// The two destruction branches do nothing once the `screen` window is gone, as there is no window
// left to return to.
void on_window_event(std::string_view label, shell::WindowEvent event) {
  on_overlay_window_event(label, event);
  if (event == shell::WindowEvent::Destroyed && label == kHelpWindowLabel) {
    if (!shell::window_exists(kScreenLabel)) return;
    events::emit("help-window-closed", nullptr);
    // On the main thread the shell answers at once; these are requests, not waits.
    (void)shell::show_window(kScreenLabel);
    (void)shell::focus_window(kScreenLabel);
    return;
  }
  // The page is told that the dialog closed, but `screen` is not raised as it is after the help
  // window.
  if (event == shell::WindowEvent::Destroyed && label == kSettingsLabel) {
    if (!shell::window_exists(kScreenLabel)) return;
    events::emit("settings-window-closed", nullptr);
    return;
  }
  if (event == shell::WindowEvent::CloseRequested && label == kCatalogueMainLabel) {
    std::function<void()> stop;
    {
      // Copies the callback under the lock and calls it after the lock is released, so a slow stop
      // does not block `set_main_close_camera_stop`.
      std::lock_guard lock(g_camera_stop_mutex);
      stop = g_camera_stop;
    }
    // The handler does no work itself; the close goes on as usual.
    if (stop) {
      // The callback is passed as a parameter, not captured: parameters are moved into the
      // coroutine's own frame, while captures would die with the temporary lambda before the
      // coroutine ran.
      runtime::spawn([](std::function<void()> f) -> runtime::awaitable<void> {
        f();
        co_return;
      }(std::move(stop)));
    }
  }
}

void register_main_window_commands(ipc::CommandTable& t) {
  t.add_async("show_screen_window", &show_screen_window);
  t.add_async("show_screen_recorder_window", &show_screen_recorder_window);
  t.add_async("show_main_window", &show_main_window);
  t.add_async("show_help_window", &show_help_window);
  t.add_async("show_settings_window", &show_settings_window);
}

}  // namespace brisko::windows
