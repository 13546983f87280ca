// Application shell: the window event loop, web-view windows showing the application's pages,
// the IPC bridge between pages and native code, events to the pages, single instance and
// process exit/restart.
//
// Threads. `run` runs the event loop on the calling (main) thread. Every function below may be
// called from any thread: window operations are carried out on the main thread (a call from
// another thread waits for it), events are posted to it. Before `run` has started the loop, or
// after it ended, window operations answer "shell is not running".
//
// Pages. The application's pages are served under `kOrigin` from the asset resolver. Only a
// top-level page of that origin gets the bridge (`window.__BRISKO__`: invoke, listen,
// unlisten, emit, emitTo, label); a window showing an outside page or about:blank gets none,
// and a message from any other page is refused. Responses carry the policy `frame-src 'self'`,
// so no foreign frame can be embedded in one of our pages.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "platform/window_system/window_styles.h"

namespace brisko::shell {

inline constexpr std::string_view kScheme = "brisko";
inline constexpr std::string_view kOrigin = "brisko://localhost";

// One page resource served under kOrigin.
struct Resource {
  std::string content_type;
  std::string bytes;
  int status = 200;
};
// Answers a path (without query), e.g. "/index.html" or "/screen-recorder".
using AssetResolver = std::function<std::optional<Resource>(std::string_view path)>;

enum class WindowEvent { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowOptions {
  std::string label;
  // A path of the application ("/screen-recorder", "/help-window?x=1"), served under kOrigin,
  // or a full address ("https://...", "about:blank") shown without the bridge.
  std::string url = "/";
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;  // outer position; centred when absent and `centered`
  bool visible = true;
  bool centered = false;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool maximizable = true;
  // The drop shadow is the window manager's or the compositor's on X11; the setting is kept for
  // the window tables and has no effect of its own.
  bool shadow = true;
  // False: the page is drawn without GPU compositing, into software surfaces updated where the
  // page changed. A full-screen transparent page that animates small parts of itself costs a
  // fraction that way (composited, the whole view is composited again every frame, in software
  // where there is no GPU), but a transparent page drawn so cannot erase: each changed part is
  // laid over what the window showed, so what the page clears stays on the screen.
  bool gpu_compositing = true;
  // Run by the page at every load, before the page's own scripts.
  std::string init_script;
  // Styles set right after the build, before the window is first shown.
  platform::window_system::WindowStyles styles;
  // Consulted with the target address before every navigation the window's view is asked to
  // make (links, scripts, redirects, frames, new-window requests); false cancels it. Runs on the
  // main thread; it must not destroy its own window (post that instead).
  std::function<bool(std::string_view url)> navigation_hook;
  // This window's own events, its destruction included (after the shell's listener), on the
  // main thread.
  std::function<void(WindowEvent)> events;
};

// Where a floating overlay (toolbar, live display, effect layer, bubble, frame) starts: no
// frame and see-through, above other windows, no taskbar entry, a fixed size, and hidden until
// its builder has placed it.
inline WindowOptions floating_overlay_options() {
  WindowOptions o;
  o.visible = false;
  o.resizable = false;
  o.decorated = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.shadow = false;
  return o;
}

// The answer to one invocation. Exactly one of ok/error takes effect, whichever comes first;
// later calls are ignored. A Reply dropped without an answer rejects the page's promise, so a
// page never waits forever. Callable from any thread.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(nlohmann::json value);
  // Success with a result that is JSON text already ("null" for none).
  void ok_text(std::string json_text);
  void error(std::string text);
  void settle(const Result<nlohmann::json>& result) {
    if (result)
      ok(*result);
    else
      error(result.error());
  }

 private:
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string window_label;  // the calling window
  std::string command;
  nlohmann::json args;  // always an object
  Reply reply;
};

// The application's command handler. Runs on the main thread; it may answer later, from any
// thread. Commands that begin with "plugin:" never reach it: the shell's facilities answer them.
using CommandHandler = std::function<void(Invocation)>;

using WindowEventListener = std::function<void(std::string_view label, WindowEvent)>;

struct Config {
  std::string app_id = "io.brisko.Ravo";  // D-Bus name of the single-instance guard
  std::string product_name = "brisko";
  std::string version = "0.1.0";
  std::vector<WindowOptions> windows;  // built when the loop is ready, before `setup`
  AssetResolver assets;
  std::string web_data_folder;  // local storage and other web data; empty: ephemeral
  std::string web_cache_folder;
  // Started by WebKitWebDriver: allow automation and let the driver's views be windows.
  bool automation = false;
  CommandHandler commands;
  // The one-time set-up step, on the main thread, after the windows exist. An error ends the
  // program with "Failed to setup app: " and the error.
  std::function<Result<void>()> setup;
  // In the first instance, each time another start is refused (its arguments, working folder).
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  WindowEventListener window_events;
  // Names of the application's commands (answered to "plugin:app|commands").
  std::function<std::vector<std::string>()> command_names;
  // On the main thread when the program is about to end, while its windows still exist.
  std::function<void()> before_exit;
  // Print the pages' console to standard output (for tests).
  bool console_to_stdout = false;
};

// Runs the shell until the application exits; returns the exit code. A second instance hands
// its arguments to the first one and returns 0.
int run(Config config, int argc, char** argv);

bool is_running();
// From the configuration of the running shell (empty before `run`).
std::string product_name();
std::string product_version();
std::vector<std::string> application_command_names();
bool on_main_thread();
// Runs `task` on the main thread (queued; never inline).
void post(std::function<void()> task);

// The program runs on while no window is open (the tray lets the user come back); only exit()
// ends it, except under the driver, where closing the last window ends the program.
// Ends the event loop; `run` returns `code` after the shell's clean-up.
void exit(int code);
// Ends the event loop and starts the program again, as the same executable with the same
// arguments, once the single-instance name has been given up.
void restart();

// Windows, addressed by label.
Result<void> create_window(const WindowOptions& options);
bool window_exists(std::string_view label);
std::vector<std::string> window_labels();
Result<void> show_window(std::string_view label);
Result<void> hide_window(std::string_view label);
Result<void> focus_window(std::string_view label);
Result<void> minimize_window(std::string_view label);
Result<void> unminimize_window(std::string_view label);
Result<void> maximize_window(std::string_view label);
Result<void> unmaximize_window(std::string_view label);
Result<void> close_window(std::string_view label);  // as if the user closed it
Result<void> destroy_window(std::string_view label);
Result<void> set_window_title(std::string_view label, std::string_view title);
Result<void> set_window_size(std::string_view label, int width, int height);
Result<void> set_window_position(std::string_view label, int x, int y);
Result<void> set_always_on_top(std::string_view label, bool on_top);
// Puts a shown window at the top of its layer (above the other top-most windows, for one that
// is top-most itself).
Result<void> raise_window(std::string_view label);
// Makes the window a transient of `parent`: the window manager keeps it above the parent (in
// the parent's layer at least). An empty parent ends that.
Result<void> set_transient_for(std::string_view label, std::string_view parent);
// Whether the window may take the keyboard focus (a window built not to be activated refuses it
// until this is switched on).
Result<void> set_focusable(std::string_view label, bool focusable);
Result<void> set_zoom(std::string_view label, double zoom);
// Lets pointer input pass through the window to whatever lies below it (an empty input shape),
// or takes it again. Applies to a window that is shown.
Result<void> set_ignore_cursor_events(std::string_view label, bool ignore);
Result<void> navigate(std::string_view label, std::string_view url);
// The address the window's view shows now.
Result<std::string> window_url(std::string_view label);

// Adds the styles to the window's native window (X properties and hints; see window_styles.h).
// Styles that are false are left as they are. The window need not be shown.
Result<void> set_window_styles(std::string_view label,
                               const platform::window_system::WindowStyles& styles);
// The native window (the X window id of the toplevel); the window is realized when it was not.
Result<uint64_t> native_handle(std::string_view label);
// Shows the window without giving it the focus.
Result<void> show_window_without_focus(std::string_view label);
// Inner size and outer position in physical pixels (the toolkit's units times its scale).
Result<void> set_window_physical_size(std::string_view label, int width, int height);
Result<void> set_window_physical_position(std::string_view label, int x, int y);
// Without a compositing manager a see-through window shows black where it is transparent:
// true when one runs on the window's screen.
bool compositing();
// Cuts the window's visible part to a frame `thickness` pixels wide along its edges (the
// SHAPE bounding region), so that the inside shows what lies below even without a compositing
// manager. A thickness of 0 or less gives the whole window back.
Result<void> set_frame_shape(std::string_view label, int thickness);

struct WindowGeometry {
  int x = 0, y = 0;           // outer position
  int width = 0, height = 0;  // inner size
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
};
Result<WindowGeometry> window_geometry(std::string_view label);

// The monitors as the toolkit sees them: physical position and size and its scale factor.
struct MonitorInfo {
  int x = 0, y = 0;
  int width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;
};
Result<std::vector<MonitorInfo>> monitors();
// The primary monitor (the toolkit's, else its first); nothing when there is no monitor.
Result<std::optional<MonitorInfo>> primary_monitor();

// Runs a script in the window's page (fire and forget).
Result<void> eval(std::string_view label, std::string script);
// The application's resource at `path` as its pages are served it (a path that is no file is
// answered, like a page's route, with the entry page).
Result<Resource> app_resource(std::string_view path);

// True when `name` may be used as an event name: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);
// Sends an event to every window showing one of our pages, or to the window `label` only.
Result<void> emit(std::string_view event, const nlohmann::json& payload);
Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
// Sends an event to the window `label` and keeps it as that window's latest value of the event:
// a listener its page registers later gets it too (once, on registering), and so does the page
// of every later load of the window. For what a window is told when it is built, before its
// page can listen. Fails when the window does not exist.
Result<void> emit_retained(std::string_view label, std::string_view event,
                           const nlohmann::json& payload);

}  // namespace brisko::shell
