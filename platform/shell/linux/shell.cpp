// GTK3 + WebKitGTK 4.1 backend of the application shell.
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/events.h"
#include "foundation/log.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/linux/bridge_script.h"
#include "platform/shell/opener.h"
#include "platform/shell/plugins.h"

namespace brisko::shell {
namespace {

constexpr std::string_view kTarget = "webhost::shell";
// Must equal the detail after "::" in the signal name that build_window connects, or messages from
// pages reach no handler.
constexpr const char* kHandlerName = "brisko";
constexpr const char* kNotRunning = "shell is not running";

// One application window with its web view. Shell::windows owns it, while the signal handlers hold
// it as a raw pointer, so on_destroy disconnects them before it is freed. The struct holds one
// reference each on view and ucm; the window widget is released through gtk_widget_destroy.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  gulong message_handler_id = 0;
  // Mirrors whether the handler is registered on ucm; set_bridge is the one place that changes it
  // after construction.
  bool bridge_registered = false;
  bool fixed_size = false;  // not resizable by the user: minimum = maximum = its size
  std::function<bool(std::string_view)> navigation_hook;
  std::function<void(WindowEvent)> events;
  // Events kept for the window's page: the script that hands each one to the bridge, by event
  // name (the latest payload only). Sent again whenever a page of ours finishes loading.
  std::map<std::string, std::string, std::less<>> retained;
};

// State of one run() call, living on that function's stack and reached through g_shell. It is
// touched on the main thread only, so its fields need no lock.
struct Shell {
  Config config;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  bool started = false;  // first command line seen
  bool restart = false;
  // Set once by end_loop, so a second request to end the program does nothing and the first exit
  // code stands.
  bool ending = false;
  int exit_code = 0;
  bool main_view_handed_to_automation = false;
  int automation_windows = 0;
  // Kept so that a restart can pass the same arguments to the new process.
  std::vector<std::string> argv;
};

// Main thread only, except where noted.
Shell* g_shell = nullptr;
// Readable from any thread.
std::atomic<bool> g_running{false};
// Set at the start of run(). Until then it holds the id of no thread, so on_main_thread() is false
// everywhere and on_main() takes the posting path, which refuses.
std::atomic<std::thread::id> g_main_thread{};
// Posting and the end of the loop exclude each other, so a task is either posted while the
// loop (or its final drain) will still run it, or refused. Guards the hand-over of posted tasks
// against the loop's end (g_running changes under it); no task runs under it.
std::mutex g_post_mutex;

// Declared ahead because the on_main template calls it; the definition follows end_loop.
bool post_if_running(std::function<void()> task);

// True for kOrigin itself or kOrigin followed by a path, query or fragment. The check on the next
// character matters: kOrigin plus "/a" passes, while kOrigin plus "x" merely shares the prefix and
// is another origin.
bool is_app_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/' ||
                                    u[kOrigin.size()] == '?' || u[kOrigin.size()] == '#');
}

// Compact JSON with non-ASCII text left as it is. Invalid UTF-8 is replaced instead of making
// dump() throw, so text from outside the program cannot break a reply or an event.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pointer stays good only until the window is destroyed, so it is used within one main-thread
// task and not stored. Null when the shell is not up or the label is unknown.
Window* find_window(std::string_view label) {
  if (g_shell == nullptr) return nullptr;
  auto it = g_shell->windows.find(label);
  return it == g_shell->windows.end() ? nullptr : it->second.get();
}

// Runs `f` on the main thread and hands back its result; from the main thread it runs at once.
template <class F>
auto on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  // Waiting on the future from the main thread would block the very loop that has to run the task.
  if (on_main_thread()) return f();
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // function passed in must return a Result, since a refused post is reported through fail().
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  if (!post_if_running([promise, f = std::move(f)]() mutable { promise->set_value(f()); })) {
    return fail(kNotRunning);
  }
  // A task posted while the loop ends is answered by the drain at the end of run().
  return future.get();
}

// Looks the window up and runs `f` on it inside one main-thread task, so no other task can destroy
// the window between the two steps. An unknown label is an error and `f` is not called.
Result<void> with_window(std::string_view label, std::function<Result<void>(Window&)> f) {
  return on_main([label = std::string(label), f = std::move(f)]() -> Result<void> {
    Window* w = find_window(label);
    if (w == nullptr) return fail("window " + label + " not found");
    return f(*w);
  });
}

// The application-wide callback comes first, then the window's own. A window already taken out of
// the map gets only the first, which is why on_destroy calls its events callback itself.
void notify(const std::string& label, WindowEvent event) {
  if (g_shell != nullptr && g_shell->config.window_events)
    g_shell->config.window_events(label, event);
  if (Window* w = find_window(label); w != nullptr && w->events) w->events(event);
}

// ---- Replies ------------------------------------------------------------------------------

// Reply values are built in one JavaScript context kept for the whole process: a context of
// its own per reply would build and tear down a JavaScript VM each time.
JSCContext* reply_context() {
  // Created at first use and kept. Replies reach it through finish(), which runs every answer on
  // the main thread, so the context is not used from two threads.
  static JSCContext* context = jsc_context_new();
  return context;
}

}  // namespace

// The answer still owed to one page call, shared by the Reply objects made from it. It holds one
// reference on the WebKit reply, and `reply` is non-null until an answer has claimed it. When the
// last owner goes without answering, the destructor rejects the call so the page's promise does
// not hang.
struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr;
  // Atomic because commands may answer from any thread; the first answer wins.
  std::atomic<bool> answered{false};
  std::string command;

  ~State() {
    if (reply != nullptr) {
      // Never answered: reject, on the main thread where WebKit objects live.
      auto* r = reply;
      auto text = "Command " + command + " ended without a reply";
      if (on_main_thread()) {
        webkit_script_message_reply_return_error_message(r, text.c_str());
        webkit_script_message_reply_unref(r);
      } else {
        // Captures the raw reply and the text, not `this`: the State is gone by the time the task
        // runs.
        post([r, text] {
          webkit_script_message_reply_return_error_message(r, text.c_str());
          webkit_script_message_reply_unref(r);
        });
      }
    }
  }

  // Every answer passes through here. The exchange lets one caller in and turns later ones into
  // no-ops, so a command that calls ok() and then error() sends only the first. The answer itself
  // runs on the main thread, at once or through post().
  void finish(std::function<void(WebKitScriptMessageReply*)> answer) {
    if (answered.exchange(true)) return;
    // Taken out of the State so that the destructor sees null and does not answer a second time.
    auto* r = std::exchange(reply, nullptr);
    if (r == nullptr) return;
    auto task = [r, answer = std::move(answer)] {
      answer(r);
      webkit_script_message_reply_unref(r);
    };
    if (on_main_thread()) {
      task();
    } else {
      post(std::move(task));
    }
  }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
Reply::~Reply() = default;

void Reply::ok(nlohmann::json value) {
  ok_text(json_text(value));
}

// Takes JSON that is already serialised and hands it to the page as a JavaScript value. Text that
// does not parse rejects the call, so the page still gets an answer. A Reply without state ignores
// the request.
void Reply::ok_text(std::string json) {
  if (!state_) return;
  state_->finish([text = std::move(json)](WebKitScriptMessageReply* r) {
    JSCValue* v = jsc_value_new_from_json(reply_context(), text.c_str());
    if (v != nullptr) {
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(r, "reply is not valid JSON");
    }
  });
}

void Reply::error(std::string text) {
  if (!state_) return;
  state_->finish([text = std::move(text)](WebKitScriptMessageReply* r) {
    webkit_script_message_reply_return_error_message(r, text.c_str());
  });
}

namespace {

// ---- IPC bridge ---------------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  // Turns one page message into an Invocation. Each path either answers the reply or hands it on,
  // and each returns TRUE to tell WebKit that the message is handled.
  auto* w = static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(w->view);
  // Checked for each message as well as at page load, so the decision rests on the address shown
  // at this moment and not only on whether the handler is registered.
  if (!is_app_origin(uri)) {
    log::warn(kTarget, "refused a message from {} in window {}", uri ? uri : "(none)", w->label);
    webkit_script_message_reply_return_error_message(
        reply, "this page may not invoke commands of the application");
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  // Parsing without exceptions gives a discarded value for bad text, which is not an object and so
  // ends as "invalid invocation" below.
  nlohmann::json message =
      text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid invocation");
    return TRUE;
  }
  // Missing and null arguments both become an empty object: {"cmd":"x"} and
  // {"cmd":"x","args":null} call the command alike, while "args":[1] is refused.
  nlohmann::json args = message.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "invocation arguments must be an object");
    return TRUE;
  }
  auto state = std::make_shared<Reply::State>();
  // An extra reference, because the command may answer long after this handler has returned.
  // finish() or the State's destructor gives it back.
  state->reply = webkit_script_message_reply_ref(reply);
  state->command = message["cmd"].get<std::string>();
  Invocation inv{w->label, state->command, std::move(args), Reply(state)};
  // Drops the local share, so the Invocation's Reply alone decides when the State ends. Otherwise
  // a command that discards its Reply would be rejected only after this function returns.
  state.reset();
  // Names with this prefix go to the built-in plugin handler and never reach the application's own
  // commands.
  if (inv.command.starts_with("plugin:")) {
    handle_plugin(std::move(inv));
  } else if (g_shell->config.commands) {
    g_shell->config.commands(std::move(inv));
  } else {
    inv.reply.error("Command " + inv.command + " not found");
  }
  return TRUE;
}

// Opens or closes the message channel of a window's pages. Repeating a state is harmless, because
// the flag keeps the handler from being registered or removed twice. The signal connection made in
// build_window stays in place meanwhile.
void set_bridge(Window& w, bool on) {
  if (on == w.bridge_registered) return;
  if (on) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, kHandlerName,
                                                                           nullptr);
  } else {
    webkit_user_content_manager_unregister_script_message_handler(w.ucm, kHandlerName);
  }
  w.bridge_registered = on;
}

// ---- Pages --------------------------------------------------------------------------------

void respond(WebKitURISchemeRequest* request, Resource res) {
  // Copies the bytes, so the stream can still be read after `res` is gone, when WebKit takes the
  // data later.
  auto* bytes = g_bytes_new(res.bytes.data(), res.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  // Any status other than 200 is sent with the reason "Not Found"; the 404 from on_scheme_request
  // is the one made here.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status),
                                        res.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  // No foreign frame inside our pages: a frame of another origin would reach the bridge.
  soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'self'");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs of the response and stream; these calls release only our own
  // references.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves every address of the custom scheme. Only those under kOrigin are looked up through the
// asset callback, with an empty path read as "/". Another host, an unknown path or a missing
// callback all end in a plain 404, so each request is answered.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Resource> res;
  if (is_app_origin(uri) && g_shell->config.assets) {
    res = g_shell->config.assets(path != nullptr && path[0] != '\0' ? path : "/");
  }
  if (!res) res = Resource{"text/plain; charset=utf-8", "not found", 404};
  respond(request, std::move(*res));
}

// ---- Windows ------------------------------------------------------------------------------

std::string full_url(std::string_view url) {
  // "/settings" becomes kOrigin plus "/settings"; full addresses such as "about:blank" pass
  // unchanged.
  if (url.starts_with("/")) return std::string(kOrigin) + std::string(url);
  return std::string(url);
}

// Decides whether a click leaves the application for the desktop's own program. It must be a
// primary-button click on a link without Alt or Meta, and either ask for a new window or be held
// with Ctrl or Shift. A plain click on an https link that stays in the window gives false, and the
// same click with Ctrl gives true.
bool opens_externally(WebKitNavigationAction* action, bool new_window) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  const guint mods = webkit_navigation_action_get_modifiers(action);
  if (mods & (GDK_MOD1_MASK | GDK_META_MASK)) return false;
  if (!new_window && !(mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) return false;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with("http:") || u.starts_with("https:") || u.starts_with("mailto:") ||
         u.starts_with("tel:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves the decision to WebKit's default handling, which is what responses and
  // other decision types get.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  if (auto* w = static_cast<Window*>(data); w->navigation_hook) {
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Copied: the hook may drop the window's last reference to itself only through a post.
    auto hook = w->navigation_hook;
    // The window's hook has the first word. When it refuses, the navigation is dropped and not
    // offered to the outside program either.
    if (!hook(target != nullptr ? target : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (!opens_externally(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    return FALSE;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // `uri` is not null here, since opens_externally accepts only a request with an address. A
  // failed open is logged, and the navigation is still ignored so the page stays where it is.
  if (auto r = open_url(uri); !r) log::warn(kTarget, "cannot open {}: {}", uri, r.error());
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Follows the page through its load. At commit the view's address is that of the new document, so
// the bridge is switched on or off to match its origin. At finish the retained events are
// replayed, since a new document knows nothing of those given to the one before.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    set_bridge(*w, is_app_origin(webkit_web_view_get_uri(view)));
  } else if (event == WEBKIT_LOAD_FINISHED && is_app_origin(webkit_web_view_get_uri(view))) {
    // The bridge of the new document keeps them for listeners that come later.
    for (const auto& [name, script] : w->retained) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  // TRUE means the dialog was answered here. Both kinds wait for the user before returning, and
  // confirm passes the answer on to the script.
  auto* w = static_cast<Window*>(data);
  const char* text = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      message_dialog_blocking({w->label, "", text ? text : "", MessageKind::Info, Buttons::Ok});
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(
          dialog, message_dialog_blocking(
                      {w->label, "", text ? text : "", MessageKind::Info, Buttons::OkCancel}));
      return TRUE;
    default:
      return FALSE;  // prompt and before-unload: WebKit's own dialogs
  }
}

// Runs when a script closes the page. The window is destroyed directly, so no CloseRequested is
// sent; on_destroy does the clean-up.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(w->window);
}

// Announces the request and returns FALSE, which lets GTK go on to destroy the window. Destroyed
// then follows from on_destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  notify(w->label, WindowEvent::CloseRequested);
  return FALSE;
}

// The focus and configure handlers only report. They return FALSE so GTK's own handling of the
// event still runs.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  notify(static_cast<Window*>(data)->label, WindowEvent::Focused);
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  notify(static_cast<Window*>(data)->label, WindowEvent::Unfocused);
  return FALSE;
}
// GTK sends configure-event for moves as well as size changes, so Resized is also reported when a
// window was only moved.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  notify(static_cast<Window*>(data)->label, WindowEvent::Resized);
  return FALSE;
}

// The single place where a Window ends, whichever way it was closed. Handlers are disconnected
// first, so none can run with a freed Window, and then the references taken in build_window are
// released. The struct leaves the map before the callbacks run, so they no longer find the window
// under its label.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const std::string label = w->label;
  if (w->message_handler_id != 0) g_signal_handler_disconnect(w->ucm, w->message_handler_id);
  set_bridge(*w, false);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_object_unref(w->ucm);
  g_object_unref(w->view);
  if (g_shell != nullptr) {
    auto node = g_shell->windows.extract(label);  // frees w at the end of this scope
    notify(label, WindowEvent::Destroyed);
    // notify() cannot find the window any more, so its own callback is called here while `node`
    // still keeps it alive.
    if (w->events) w->events(WindowEvent::Destroyed);
    if (g_shell->config.automation && g_shell->windows.empty() && g_shell->app != nullptr) {
      exit(0);  // the driver closed its last view
    }
  }
}

// Sets the styles on the window's X window through GDK, which keeps them across hide and show
// (GDK rewrites WM_HINTS and _NET_WM_STATE from its own state at every map).
void apply_styles(Window& w, const platform::window_system::WindowStyles& s) {
  // Each flag only switches its style on. A false flag leaves the window as it is, so a style set
  // earlier is not removed by calling this again without it.
  GtkWindow* gw = GTK_WINDOW(w.window);
  if (s.no_activate) {
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
  }
  if (s.tool_window) {
    // GTK applies its type hint when the window is mapped. One that is already on screen has to be
    // changed through its GDK window.
    if (gtk_widget_get_mapped(w.window)) {
      gdk_window_set_type_hint(gtk_widget_get_window(w.window), GDK_WINDOW_TYPE_HINT_UTILITY);
    } else {
      gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
  }
  if (s.top_most) gtk_window_set_keep_above(gw, TRUE);
  if (s.all_workspaces) gtk_window_stick(gw);
  // Both styles work on the GDK window, which exists only once the widget is realized. Realizing
  // does not show it.
  if (s.click_through || s.exclude_from_capture) gtk_widget_realize(w.window);
  if (s.click_through) {
    // A reparenting window manager puts a frame window of its own around the client, and the
    // frame takes the clicks whatever the client's input shape says (openbox does). A
    // click-through window is therefore left unmanaged, when it has not been shown yet.
    if (!gtk_widget_get_mapped(w.window)) {
      gdk_window_set_override_redirect(gtk_widget_get_window(w.window), TRUE);
    }
    // An empty region leaves no point of the window that takes input, so clicks fall through to
    // what lies below. A null region would mean the opposite, the whole window.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, none);
    cairo_region_destroy(none);
  }
  if (s.exclude_from_capture) {
    const guint32 one = 1;
    gdk_property_change(gtk_widget_get_window(w.window),
                        gdk_atom_intern_static_string("_BRISKO_EXCLUDE_FROM_CAPTURE"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(&one), 1);
  }
}

// Pins the size by giving the window manager the same minimum and maximum.
void set_fixed_size(GtkWindow* gw, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(gw, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// For a fixed window the limits move first. With a window pinned at 800x600, asking for 1000x700
// under the old limits would be held at 800x600.
void resize(Window& w, int width, int height) {
  if (w.fixed_size) set_fixed_size(GTK_WINDOW(w.window), width, height);
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

// The caller owns the returned settings and releases them once the view has taken its own
// reference.
WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  if (g_shell->config.console_to_stdout) {
    webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  }
  return s;
}

// Creates a window with its view, enters it in the map and starts loading its page. Main thread
// only, with g_shell, its app and its context in place. An empty or duplicate label fails before
// anything is created. The result belongs to Shell::windows and must not be freed by the caller.
Result<Window*> build_window(const WindowOptions& o, bool for_automation) {
  if (o.label.empty()) return fail("a window needs a label");
  if (find_window(o.label) != nullptr)
    return fail("a window with label " + o.label + " already exists");
  auto w = std::make_unique<Window>();
  w->label = o.label;
  w->navigation_hook = o.navigation_hook;
  w->events = o.events;
  w->ucm = webkit_user_content_manager_new();
  const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  // Origin, label and desktop folder go in as JSON text, which is also a valid JavaScript literal,
  // so quotes or backslashes in them cannot break the script. Without a desktop folder the script
  // gets null.
  const std::string script = linux_backend::bridge_script(
      nlohmann::json(std::string(kOrigin)).dump(), nlohmann::json(o.label).dump(),
      json_text(desktop != nullptr ? nlohmann::json(desktop) : nlohmann::json(nullptr)));
  // Runs before the page's own scripts, so they find the bridge ready, and in the top frame only.
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, us);
  webkit_user_script_unref(us);
  if (!o.init_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, init);
    webkit_user_script_unref(init);
  }
  // Connected before set_bridge registers the handler, so no message can arrive without a
  // receiver. The id is kept for on_destroy.
  w->message_handler_id = g_signal_connect(w->ucm, "script-message-with-reply-received::brisko",
                                           G_CALLBACK(on_script_message), w.get());
  const std::string url = full_url(o.url);
  // Registered ahead of the first load, so the channel is there when the start script runs. From
  // the first commit on, on_load_changed keeps it in step with the page.
  set_bridge(*w, is_app_origin(url.c_str()));

  WebKitSettings* settings = make_settings();
  if (!o.gpu_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context, content manager and automation flag can be given only while the view is
  // constructed, hence g_object_new with properties instead of later setters.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context, "user-content-manager",
                   w->ucm, "settings", settings, "is-controlled-by-automation",
                   (for_automation || g_shell->config.automation) ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference. Sinking it gives us one of our own, so the view
  // outlives its removal from the window until on_destroy releases it.
  g_object_ref_sink(w->view);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, o.title.c_str());
  gtk_window_set_role(gw, o.label.c_str());
  gtk_window_set_default_size(gw, o.width, o.height);
  // A window the user may not resize keeps GTK's resizing and tells the window manager a
  // minimum equal to its maximum: a GTK window that is not resizable takes its page's natural
  // size instead of the size asked for, and cannot be resized by the program either.
  w->fixed_size = !o.resizable;
  if (w->fixed_size) {
    set_fixed_size(gw, o.width, o.height);
  } else if (o.min_width || o.min_height || o.max_width || o.max_height) {
    GdkGeometry hints{};
    int mask = 0;
    // One side given is enough, and the other gets a neutral value. A minimum width of 400 alone
    // becomes 400x0; a maximum width of 800 alone becomes 800 by G_MAXSHORT. The mask tells GTK
    // which pair to read.
    if (o.min_width || o.min_height) {
      hints.min_width = o.min_width.value_or(0);
      hints.min_height = o.min_height.value_or(0);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (o.max_width || o.max_height) {
      hints.max_width = o.max_width.value_or(G_MAXSHORT);
      hints.max_height = o.max_height.value_or(G_MAXSHORT);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gw, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(gw, TRUE);
  gtk_window_set_decorated(gw, o.decorated);
  gtk_window_set_keep_above(gw, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, o.skip_taskbar);
  gtk_window_set_focus_on_map(gw, o.focus);
  gtk_window_set_accept_focus(gw, TRUE);
  // A position counts only when both coordinates are given. With just one of them the window is
  // treated as unplaced and may be centred.
  if (o.x && o.y) {
    gtk_window_move(gw, *o.x, *o.y);
  } else if (o.centered) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (o.transparent) {
    // The visual has to be chosen before the window is realized, since an X window cannot change
    // it afterwards. The window and the web view must both stop painting a background for what is
    // behind to show through.
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(w->window, visual);
    }
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_application_add_window(g_shell->app, gw);

  // The address stays the same when the unique_ptr moves into the map, so the handlers can keep
  // this pointer until on_destroy.
  Window* raw = w.get();
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), raw);
  if (!g_shell->config.automation) {
    // Under the driver, script dialogs belong to the automation session.
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), raw);
  }
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), raw);

  // The view is marked visible by itself; nothing appears until the window is shown, which may be
  // much later for a hidden one.
  gtk_widget_show(GTK_WIDGET(w->view));
  // Entered before anything is loaded or shown, because the events raised by those steps look the
  // window up by its label. `w` is empty from here on.
  g_shell->windows.emplace(o.label, std::move(w));
  if (!o.maximizable) {
    // The window manager offers no maximise for it (the Motif functions hint).
    gtk_widget_realize(raw->window);
    // With GDK_FUNC_ALL set, the other bits name the functions to leave out, so this asks for
    // everything except maximise.
    gdk_window_set_functions(gtk_widget_get_window(raw->window),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
  // Applied before the window is first shown, so it appears with its styles already set and a
  // click-through window can still be left unmanaged.
  apply_styles(*raw, o.styles);
  webkit_web_view_load_uri(raw->view, url.c_str());
  if (o.visible) gtk_widget_show(raw->window);
  return raw;
}

// ---- Automation ---------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // The driver's first request gets the application's first configured window. The flag is set
  // before the lookup, so that window is handed out at most once, and a missing one falls through
  // to a blank window.
  if (!g_shell->main_view_handed_to_automation) {
    g_shell->main_view_handed_to_automation = true;
    if (!g_shell->config.windows.empty()) {
      if (Window* w = find_window(g_shell->config.windows.front().label)) {
        gtk_widget_show(w->window);
        return w->view;
      }
    }
  }
  WindowOptions o;
  // Counts from one: the first extra window is "automation-1", the next "automation-2".
  o.label = "automation-" + std::to_string(++g_shell->automation_windows);
  o.url = "about:blank";
  o.title = g_shell->config.product_name;
  auto w = build_window(o, true);
  if (!w) {
    log::error(kTarget, "cannot create a window for the driver: {}", w.error());
    // Null tells WebKit that no view could be made for the session.
    return nullptr;
  }
  return (*w)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  // Tells the driver the application's name and version and connects the handler that supplies
  // views. The connection is per session, so it is made each time one starts.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_shell->config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // "1.4.2" gives 1, 4 and 2. Parts that are missing keep their zero, so "2.0" gives 2, 0 and 0.
  std::sscanf(g_shell->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// ---- Application --------------------------------------------------------------------------

void build_context() {
  // Prepares the web context that all windows share, so it has to run before build_window. Under
  // automation, or with no data folder configured, the website data is kept in memory and nothing
  // remains for the next start.
  WebKitWebsiteDataManager* dm = nullptr;
  const auto& c = g_shell->config;
  if (c.automation || c.web_data_folder.empty()) {
    dm = webkit_website_data_manager_new_ephemeral();
  } else {
    dm = webkit_website_data_manager_new("base-data-directory", c.web_data_folder.c_str(),
                                         "base-cache-directory", c.web_cache_folder.c_str(),
                                         nullptr);
  }
  g_shell->context = webkit_web_context_new_with_website_data_manager(dm);
  // A page whose certificate does not check out is not shown (the default, made explicit). Tests
  // may name one certificate of their own that is trusted for 127.0.0.1 and no other host.
  webkit_website_data_manager_set_tls_errors_policy(dm, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  // The context holds its own reference to the data manager.
  g_object_unref(dm);
  // An empty variable counts as unset. A certificate that cannot be loaded is logged and start-up
  // goes on with the normal checks.
  if (const char* pem = std::getenv("BRISKO_TEST_TLS_CERTIFICATE"); pem != nullptr && *pem) {
    GError* error = nullptr;
    if (GTlsCertificate* cert = g_tls_certificate_new_from_file(pem, &error)) {
      webkit_web_context_allow_tls_certificate_for_host(g_shell->context, cert, "127.0.0.1");
      g_object_unref(cert);
    } else {
      log::warn(kTarget, "test certificate {} not loaded: {}", pem, error->message);
      g_error_free(error);
    }
  }
  // Registered before a window exists, since the first page load already asks for this scheme.
  webkit_web_context_register_uri_scheme(g_shell->context, std::string(kScheme).c_str(),
                                         on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(g_shell->context);
  // Marking the scheme secure lets its pages count as a secure context, as https pages do. The
  // CORS mark below lets scripts make cross-origin style requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  if (c.automation) {
    webkit_web_context_set_automation_allowed(g_shell->context, TRUE);
    g_signal_connect(g_shell->context, "automation-started", G_CALLBACK(on_automation_started),
                     nullptr);
  }
}

// Builds the context, then the windows, then calls setup, which can therefore find the configured
// windows by label. A window that cannot be created is logged and skipped, but a failing setup
// aborts the process.
void start_first_instance() {
  build_context();
  for (const auto& o : g_shell->config.windows) {
    if (auto r = build_window(o, false); !r) {
      log::error(kTarget, "cannot create window {}: {}", o.label, r.error());
    }
  }
  if (g_shell->config.setup) {
    if (auto r = g_shell->config.setup(); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      log::error(kTarget, "Failed to setup app: {}", r.error());
      std::abort();
    }
  }
}

// Called in the first instance for its own command line and again for each later start of the
// program. The first local call starts the application. Later ones pass their arguments and
// working folder to second_instance. The 0 returned becomes the exit status of the process that
// was started.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  if (!g_application_command_line_get_is_remote(cmdline) && !g_shell->started) {
    // Also read by run(), which then returns exit_code instead of GApplication's status, and by
    // the signal handler, which then ends through end_loop.
    g_shell->started = true;
    start_first_instance();
    return 0;
  }
  // An allocated copy whose first entry is the program name; it is freed as a whole once the
  // strings are copied.
  gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
  std::vector<std::string> args;
  for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (g_shell->config.second_instance) g_shell->config.second_instance(args, cwd ? cwd : "");
  return 0;
}

// Runs a task once. Removing the source makes GLib call delete_posted, which frees the task; GLib
// also does so for a source destroyed before it ran.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// The widgets are collected first because destroying one runs on_destroy, which takes its entry
// out of the map. Destroying inside the first loop would break the iteration.
void close_all_windows() {
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : g_shell->windows) widgets.push_back(w->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
}

// Ends the program in order. before_exit runs while the windows still exist, then the windows are
// destroyed, then the hold from start-up is released and the loop told to quit. Calls after the
// first return at once, so callbacks run along the way may ask for an exit again without harm.
void end_loop(int code, bool restart) {
  if (g_shell == nullptr || g_shell->app == nullptr || g_shell->ending) return;
  g_shell->ending = true;
  g_shell->exit_code = code;
  g_shell->restart = g_shell->restart || restart;
  if (g_shell->config.before_exit) g_shell->config.before_exit();
  // Otherwise on_destroy would take the last closing window for the driver's and ask for another
  // exit.
  g_shell->config.automation = false;  // closing our windows is not the driver's doing
  close_all_windows();
  g_application_release(G_APPLICATION(g_shell->app));
  g_application_quit(G_APPLICATION(g_shell->app));
}

}  // namespace

namespace {
// The lock covers both the check and the queueing, so the loop cannot be declared over between
// them. The task is moved to the heap and owned by its source. It is queued at default priority,
// ahead of idle work such as redrawing. False means it was not queued and will not run.
bool post_if_running(std::function<void()> task) {
  std::lock_guard lock(g_post_mutex);
  if (!g_running) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  delete_posted);
  return true;
}
// Called from the main loop, not in signal context, so it may use GTK. Before start-up there is
// nothing to clean up and the application is simply told to quit. The source stays installed
// because run() removes it by id.
gboolean on_termination_signal(gpointer) {
  if (g_shell != nullptr && g_shell->started) {
    end_loop(0, false);
  } else if (g_shell != nullptr && g_shell->app != nullptr) {
    g_application_quit(G_APPLICATION(g_shell->app));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// A snapshot only: the loop may end right after the call. Code that must know whether its task was
// accepted relies on post_if_running.
bool is_running() {
  return g_running.load();
}

// Readable from any thread through on_main. Empty when the shell is not running, which callers
// cannot tell apart from an empty configured name.
std::string product_name() {
  auto r =
      on_main([]() -> Result<std::string> { return g_shell ? g_shell->config.product_name : ""; });
  return r ? *r : std::string();
}

std::string product_version() {
  auto r = on_main([]() -> Result<std::string> { return g_shell ? g_shell->config.version : ""; });
  return r ? *r : std::string();
}

// Asks the application's callback on the main thread. An empty list stands for no callback as well
// as for a shell that is not running.
std::vector<std::string> application_command_names() {
  auto r = on_main([]() -> Result<std::vector<std::string>> {
    if (g_shell == nullptr || !g_shell->config.command_names) return std::vector<std::string>{};
    return g_shell->config.command_names();
  });
  return r ? *r : std::vector<std::string>{};
}

// False on every thread until run() has recorded its own. It stays true for that thread after
// run() returns, so functions run there directly have to cope with a null g_shell.
bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread.load();
}

// Queues even when called on the main thread, so the task runs after the current handler has
// returned. Without a running loop the task is dropped silently.
void post(std::function<void()> task) {
  (void)post_if_running(std::move(task));
}

// Returns at once and ends the loop from a task of its own, so a window's callback can call it
// without its window being destroyed underneath it.
void exit(int code) {
  post([code] { end_loop(code, false); });
}

// Ends the loop like exit(0) and marks the shell, so run() replaces the process once everything is
// closed.
void restart() {
  post([] { end_loop(0, true); });
}

namespace {

// Marks every descriptor above the standard streams close-on-exec.
void close_all_on_exec() {
  // Marks the descriptors instead of closing them, so they keep working if execv fails and the
  // program has to log that.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 have no such flag: one descriptor at a time.
  std::vector<int> fds;
  std::error_code ec;
  // The numbers are gathered before any is changed, as the listing itself holds a descriptor open
  // while it runs. Names that are not numbers leave fd at -1 and are skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = e.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor closed since the listing, such as the listing's own, gives a negative result
    // above and is passed over. The other flags are kept.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

// Runs the application until exit() or a termination signal and returns its exit code. The calling
// thread becomes the main thread. The Shell lives on this stack frame, so g_shell is cleared
// before returning, after the last tasks have run.
int run(Config config, int argc, char** argv) {
  Shell shell;
  shell.config = std::move(config);
  g_main_thread = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) shell.argv.emplace_back(argv[i]);
  g_shell = &shell;

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // Driver-started programs are test subjects: each one is its own instance.
  if (shell.config.automation)
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // The windows carry the application id as their class (WM_CLASS on X11), and its icon: the
  // desktop entry of the same name (StartupWMClass, Icon) groups them under it.
  g_set_prgname(shell.config.app_id.c_str());
  gdk_set_program_class(shell.config.app_id.c_str());
  // The windows' styles, places and input regions are X properties: on a Wayland desktop they
  // run through XWayland (the screen capture goes through the desktop's portal there).
  gdk_set_allowed_backends("x11");
  shell.app = gtk_application_new(shell.config.app_id.c_str(), flags);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), nullptr);
  // A termination request ends the program like the tray's quit: window state saved, windows
  // closed, clean-up run.
  const guint sigterm = g_unix_signal_add(SIGTERM, on_termination_signal, nullptr);
  // The three signals share one handler. The ids are kept so the sources are removed once the loop
  // has returned.
  const guint sigint = g_unix_signal_add(SIGINT, on_termination_signal, nullptr);
  const guint sighup = g_unix_signal_add(SIGHUP, on_termination_signal, nullptr);
  // Only the first instance starts up. Its windows come and go (the tray lets the user come
  // back): the loop ends only on exit(). A second instance must not hold, or it would stay.
  g_signal_connect(shell.app, "startup", G_CALLBACK(+[](GApplication* app, gpointer) {
                     gtk_window_set_default_icon_name(g_application_get_application_id(app));
                     g_application_hold(app);
                   }),
                   nullptr);
  // From here posts are accepted. Tasks queued before the loop turns wait in the main context
  // until it does.
  g_running = true;
  int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  g_source_remove(sigterm);
  g_source_remove(sigint);
  g_source_remove(sighup);
  {
    // After this block no new task can be queued, so the drain below works on a closed set of
    // posted tasks, and each on_main() caller still waiting gets its answer.
    std::lock_guard lock(g_post_mutex);
    g_running = false;
  }
  // An instance that started up reports the code given to exit(). One that only forwarded its
  // command line keeps the status it received.
  if (shell.started) status = shell.exit_code;

  // Answer what was posted while the loop ended.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // Released after the drain, whose tasks may still use it.
  if (shell.context != nullptr) g_object_unref(shell.context);
  g_object_unref(shell.app);
  shell.app = nullptr;
  const bool restart_now = shell.restart;
  // Calls made on this thread from now on find no shell and report nothing or an error.
  g_shell = nullptr;

  if (restart_now) {
    // Give up the single-instance name before the new process asks for it.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // Anything still queued is sent before the connection closes; closing it is what frees the
      // name.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    std::vector<char*> args;
    // execv wants writable pointers and a null at the end. They point into shell.argv, which
    // outlives the call.
    for (auto& a : shell.argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The new image starts with the standard streams alone, whatever a library left open
    // without close-on-exec: a socket carried over would keep its port bound to nobody.
    close_all_on_exec();
    ::execv("/proc/self/exe", args.data());
    // Reached only when execv failed, since on success it does not return.
    log::error(kTarget, "restart failed: {}", std::strerror(errno));
    return 1;
  }
  return status;
}

// ---- Window operations --------------------------------------------------------------------

Result<void> create_window(const WindowOptions& options) {
  // The options are copied into the task. The running check is repeated inside because on_main()
  // runs the function without one when called on the main thread. The context is null until the
  // first command line has been handled.
  return on_main([options]() -> Result<void> {
    if (!is_running() || g_shell->context == nullptr) return fail(kNotRunning);
    auto r = build_window(options, false);
    if (!r) return fail(r.error());
    return {};
  });
}

bool window_exists(std::string_view label) {
  // False also when the shell is not running.
  auto r = on_main(
      [label = std::string(label)]() -> Result<bool> { return find_window(label) != nullptr; });
  return r && *r;
}

std::vector<std::string> window_labels() {
  auto r = on_main([]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (g_shell != nullptr) {
      // The map is ordered, so the labels come out sorted and not in order of creation.
      for (auto& [label, w] : g_shell->windows) out.push_back(label);
    }
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

Result<void> show_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_widget_show(w.window);
    return {};
  });
}
// The window and its page live on while hidden, and show_window brings them back. No close or
// destroy event is sent.
Result<void> hide_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_widget_hide(w.window);
    return {};
  });
}
// Presenting raises the window and asks for activation. The view then takes the focus inside it,
// so that keys go to the page.
Result<void> focus_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return {};
  });
}
Result<void> minimize_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> unminimize_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> maximize_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_window_maximize(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> unmaximize_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_window_unmaximize(GTK_WINDOW(w.window));
    return {};
  });
}
// Asks as the title bar's close button does, so CloseRequested is sent before the window is
// destroyed.
Result<void> close_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_window_close(GTK_WINDOW(w.window));
    return {};
  });
}
// Skips the close request and sends only Destroyed. on_destroy frees the Window during the call,
// so the reference `w` must not be used after it.
Result<void> destroy_window(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    gtk_widget_destroy(w.window);
    return {};
  });
}
Result<void> set_window_title(std::string_view label, std::string_view title) {
  return with_window(label, [title = std::string(title)](Window& w) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    return {};
  });
}
// Sizes are in GTK's logical pixels. They are checked before the switch to the main thread, so a
// bad size fails whether or not the window exists.
Result<void> set_window_size(std::string_view label, int width, int height) {
  if (width <= 0 || height <= 0) return fail("window size must be positive");
  return with_window(label, [=](Window& w) -> Result<void> {
    resize(w, width, height);
    return {};
  });
}
Result<void> set_window_position(std::string_view label, int x, int y) {
  return with_window(label, [=](Window& w) -> Result<void> {
    gtk_window_move(GTK_WINDOW(w.window), x, y);
    return {};
  });
}
Result<void> set_always_on_top(std::string_view label, bool on_top) {
  return with_window(label, [=](Window& w) -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
    return {};
  });
}
Result<void> raise_window(std::string_view label) {
  // Brings a shown window to the top without activating it. One that is not mapped has no place in
  // the stack, so that is an error.
  return with_window(label, [](Window& w) -> Result<void> {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw == nullptr || !gtk_widget_get_mapped(w.window)) return fail("window is not shown");
    if (!GDK_IS_X11_WINDOW(gw)) {
      gdk_window_raise(gw);
      return {};
    }
    // A window manager may take an application's own raise request for a wish to be activated
    // and turn it down (openbox does); a restack request in a pager's name is carried out.
    Display* dpy = GDK_WINDOW_XDISPLAY(gw);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(gw);
    ev.xclient.message_type = XInternAtom(dpy, "_NET_RESTACK_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager
    ev.xclient.data.l[1] = 0;  // no sibling: the top of its layer
    ev.xclient.data.l[2] = Above;
    // Sent to the root window with these masks, the message reaches the window manager, which does
    // the restacking itself.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // Without the flush the request could sit in Xlib's buffer until something else is sent.
    XFlush(dpy);
    return {};
  });
}
// Keeps `label` above `parent`, as a dialog over its owner. An empty parent removes the tie, while
// an unknown one is an error and leaves the present tie alone.
Result<void> set_transient_for(std::string_view label, std::string_view parent) {
  return with_window(label, [parent = std::string(parent)](Window& w) -> Result<void> {
    GtkWindow* owner = nullptr;
    if (!parent.empty()) {
      Window* p = find_window(parent);
      if (p == nullptr) return fail("window " + parent + " not found");
      owner = GTK_WINDOW(p->window);
    }
    gtk_window_set_transient_for(GTK_WINDOW(w.window), owner);
    return {};
  });
}
Result<void> set_focusable(std::string_view label, bool focusable) {
  return with_window(label, [=](Window& w) -> Result<void> {
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
    return {};
  });
}
Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) {
  return with_window(label, [=](Window& w) -> Result<void> {
    if (!gtk_widget_get_realized(GTK_WIDGET(w.window))) return fail("window is not shown");
    // An empty region lets all clicks through, while null gives the whole window its input back.
    // The region is only needed during the call and is destroyed afterwards.
    cairo_region_t* none = ignore ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), none);
    if (none != nullptr) cairo_region_destroy(none);
    return {};
  });
}
Result<void> set_zoom(std::string_view label, double zoom) {
  // Written as a negation so that NaN is refused too, since every comparison with it is false.
  if (!(zoom > 0.0)) return fail("zoom must be positive");
  return with_window(label, [=](Window& w) -> Result<void> {
    webkit_web_view_set_zoom_level(w.view, zoom);
    return {};
  });
}
// Accepts an application path such as "/settings" or a full address. It returns once the load has
// been asked for, and the bridge follows the new origin at commit.
Result<void> navigate(std::string_view label, std::string_view url) {
  return with_window(label, [url = full_url(url)](Window& w) -> Result<void> {
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  });
}

// A window that has not loaded anything yet is an error, so a successful result is never empty.
Result<std::string> window_url(std::string_view label) {
  return on_main([label = std::string(label)]() -> Result<std::string> {
    Window* w = find_window(label);
    if (w == nullptr) return fail("window " + label + " not found");
    const char* uri = webkit_web_view_get_uri(w->view);
    if (uri == nullptr || *uri == '\0') return fail("window " + label + " shows no page");
    return std::string(uri);
  });
}

Result<WindowGeometry> window_geometry(std::string_view label) {
  return on_main([label = std::string(label)]() -> Result<WindowGeometry> {
    Window* w = find_window(label);
    if (w == nullptr) return fail("window " + label + " not found");
    WindowGeometry g;
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_get_position(gw, &g.x, &g.y);
    gtk_window_get_size(gw, &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(gw);
    g.visible = gtk_widget_get_visible(w->window);
    // The minimised state is known only to the GDK window, so it is read only once the window is
    // realized. Position and size are in logical pixels, unlike those from monitors().
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      g.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return g;
  });
}

Result<std::vector<MonitorInfo>> monitors() {
  return on_main([]() -> Result<std::vector<MonitorInfo>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<MonitorInfo> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);  // logical pixels
      const int scale = gdk_monitor_get_scale_factor(m);
      // GDK reports logical pixels and these are turned into physical ones: 1920x1080 at scale 2
      // becomes 3840x2160, and an x of 1920 becomes 3840.
      out.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale,
                     static_cast<double>(scale), gdk_monitor_is_primary(m) != FALSE});
    }
    return out;
  });
}

// Falls back to the first monitor when none is marked primary. No monitor at all is a success
// holding an empty optional, distinct from a failed query.
Result<std::optional<MonitorInfo>> primary_monitor() {
  auto list = monitors();
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<MonitorInfo>();
  for (const auto& m : *list) {
    if (m.primary) return std::optional<MonitorInfo>(m);
  }
  return std::optional<MonitorInfo>(list->front());
}

Result<void> set_window_styles(std::string_view label,
                               const platform::window_system::WindowStyles& styles) {
  return with_window(label, [styles](Window& w) -> Result<void> {
    apply_styles(w, styles);
    return {};
  });
}

// Realizing creates the X window without showing it, so a hidden window has a handle too. The id
// is valid until the window is destroyed.
Result<uint64_t> native_handle(std::string_view label) {
  return on_main([label = std::string(label)]() -> Result<uint64_t> {
    Window* w = find_window(label);
    if (w == nullptr) return fail("window " + label + " not found");
    gtk_widget_realize(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return fail("the window has no X window");
    return static_cast<uint64_t>(gdk_x11_window_get_xid(gdk));
  });
}

Result<void> show_window_without_focus(std::string_view label) {
  return with_window(label, [](Window& w) -> Result<void> {
    // The setting stays off afterwards, so later shows of this window do not take the focus
    // either.
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
    gtk_widget_show(w.window);
    return {};
  });
}

// Takes device pixels and divides by the window's scale, rounding down: 801x600 at scale 2 asks
// for 400x300. A width of 1 would become 0, so each side is held at 1 or more.
Result<void> set_window_physical_size(std::string_view label, int width, int height) {
  if (width <= 0 || height <= 0) return fail("window size must be positive");
  return with_window(label, [=](Window& w) -> Result<void> {
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    resize(w, std::max(1, width / scale), std::max(1, height / scale));
    return {};
  });
}

Result<void> set_window_physical_position(std::string_view label, int x, int y) {
  return with_window(label, [=](Window& w) -> Result<void> {
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    // Integer division drops the fraction towards zero: at scale 2, 101 becomes 50 and -5 becomes
    // -2.
    gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
    return {};
  });
}

// Whether a compositing manager is running, without which transparent windows do not blend with
// the desktop. False as well when the shell is not running.
bool compositing() {
  auto r = on_main([]() -> Result<bool> {
    GdkScreen* screen = gdk_screen_get_default();
    return screen != nullptr && gdk_screen_is_composited(screen);
  });
  return r && *r;
}

// Cuts the window down to a border. The shape is computed from the current size and is not updated
// by a later resize, so it has to be set again then. A thickness of zero or less gives the full
// window back.
Result<void> set_frame_shape(std::string_view label, int thickness) {
  return with_window(label, [=](Window& w) -> Result<void> {
    gtk_widget_realize(w.window);
    if (thickness <= 0) {
      gtk_widget_shape_combine_region(w.window, nullptr);
      return {};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    const cairo_rectangle_int_t outer{0, 0, width, height};
    cairo_region_t* region = cairo_region_create_rectangle(&outer);
    // At 200x100 with thickness 4 the hole is 192x92, starting at 4,4. When the borders would
    // meet, as with a width of 8, there is no hole and the window stays whole.
    if (width > 2 * thickness && height > 2 * thickness) {
      const cairo_rectangle_int_t inner{thickness, thickness, width - 2 * thickness,
                                        height - 2 * thickness};
      cairo_region_subtract_rectangle(region, &inner);
    }
    gtk_widget_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
    return {};
  });
}

// Starts the script and does not wait for it. No callback is passed, so success means only that
// the window was found; the script's result and errors are not reported.
Result<void> eval(std::string_view label, std::string script) {
  return with_window(label, [script = std::move(script)](Window& w) -> Result<void> {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

// Reads a page resource through the same callback that serves the views, on the main thread where
// that callback is used. Nothing found is an error here, not a 404 resource.
Result<Resource> app_resource(std::string_view path) {
  return on_main([path = std::string(path)]() -> Result<Resource> {
    std::optional<Resource> res;
    if (g_shell != nullptr && g_shell->config.assets) res = g_shell->config.assets(path);
    if (!res) return fail("no resource " + path);
    return std::move(*res);
  });
}

// ---- Events -------------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
  return brisko::events::is_valid_event_name(name);
}

namespace {
// Common path of emit and emit_to; without a label every window is addressed. The name is checked
// and the payload serialised on the calling thread. Success means only that delivery was queued: a
// window that does not exist or shows a foreign page is passed over without an error.
Result<void> deliver(std::optional<std::string> label, std::string_view event,
                     const nlohmann::json& payload) {
  if (!valid_event_name(event)) {
    return fail("invalid event name " + std::string(event) +
                ": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  if (!is_running()) return fail(kNotRunning);
  // Name and payload are embedded as JSON, which JavaScript reads as literals. The leading test
  // makes the script do nothing in a page where the bridge object is absent.
  std::string script = "window.__BRISKO__&&window.__BRISKO__.__dispatch(" +
                       nlohmann::json(std::string(event)).dump() + "," + json_text(payload) + ")";
  // Posted even from the main thread, so events reach the pages in the order they were emitted,
  // whichever of the two functions sent them.
  post([label = std::move(label), script = std::move(script)] {
    if (g_shell == nullptr) return;
    for (auto& [l, w] : g_shell->windows) {
      if (label && l != *label) continue;
      if (!is_app_origin(webkit_web_view_get_uri(w->view))) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
  return {};
}
}  // namespace

Result<void> emit(std::string_view event, const nlohmann::json& payload) {
  return deliver(std::nullopt, event, payload);
}

Result<void> emit_to(std::string_view label, std::string_view event,
                     const nlohmann::json& payload) {
  return deliver(std::string(label), event, payload);
}

// For state that a page must learn even if it loads later. Unlike deliver(), this waits for the
// main thread and fails when the window does not exist, since there would be nowhere to keep the
// event.
Result<void> emit_retained(std::string_view label, std::string_view event,
                           const nlohmann::json& payload) {
  if (!valid_event_name(event)) {
    return fail("invalid event name " + std::string(event) +
                ": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  std::string script = "window.__BRISKO__&&window.__BRISKO__.__retain(" +
                       nlohmann::json(std::string(event)).dump() + "," + json_text(payload) + ")";
  return with_window(
      label, [event = std::string(event), script = std::move(script)](Window& w) -> Result<void> {
        // A page of ours that is already shown gets the event now. Otherwise it is only stored,
        // and on_load_changed sends it when such a page has loaded.
        if (is_app_origin(webkit_web_view_get_uri(w.view))) {
          webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        }
        // Replaces an earlier script of the same event, so a page that loads after three updates
        // receives only the third.
        w.retained.insert_or_assign(event, std::move(script));
        return {};
      });
}

}  // namespace brisko::shell
