/*
 * Takes a screen or window cast from the desktop's portal, from the first bus call to a PipeWire
 * node and descriptor. start() fills one Impl step by step: connect, read the portal's properties,
 * then CreateSession, SelectSources, Start and OpenPipeWireRemote, where the later calls need the
 * session handle from the first. Answers come as signals that are dispatched only while Impl
 * iterates its own context, in request() and pump(). A failed step simply returns, and the Impl
 * destructor undoes whatever had been reached. The restore token is read from its file before
 * SelectSources and replaced after Start.
 */
#include "platform/screen_capture/linux/portal_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "foundation/app_folders.h"
#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"

namespace brisko::platform::screen_capture::portal {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// A method call's own answer (not the request's Response) comes at once from a working portal;
// this bounds a portal that hangs.
constexpr int kCallTimeoutMs = 30'000;
// CreateSession, SelectSources and OpenPipeWireRemote answer without asking anyone.
constexpr std::chrono::seconds kRequestWait{30};

// The portal's cursor modes (bits of AvailableCursorModes).
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Remember the choice until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// The portal's response codes.
constexpr std::uint32_t kResponseCancelled = 1;
// The user closed the picker without a choice: said as it stands, whichever step asked.
constexpr const char* kCancelledText = "已取消屏幕共享选择";

// The text of a failed step: the cancel as it stands, anything else after the step's name.
std::string step_failed(const char* step, const std::string& error) {
  // The cancel is recognised by its text, so request() has to return kCancelledText unaltered. Any
  // other error, say "timeout", becomes "step: timeout".
  return error == kCancelledText ? error : std::string(step) + ": " + error;
}

struct ObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
struct ContextUnref {
  void operator()(GMainContext* c) const {
    if (c != nullptr) g_main_context_unref(c);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The
// message is copied first because it lives inside the error; a null error gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Makes `context` the thread's default while it lives, so the bus connection and the signal
// subscriptions made meanwhile dispatch to it.
class ContextScope {
 public:
  // The push has to be undone by a pop on the same thread and in reverse order, hence a scope
  // object that cannot be copied.
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// Gives a name that is unique within the session bus connection: process 4321 gets
// brisko_ravo_4321_1, then brisko_ravo_4321_2. The token becomes an element of an object path,
// where D-Bus permits only letters, digits and underscores.
std::string next_token() {
  static std::atomic<std::uint32_t> counter{0};
  return fmt::format("brisko_ravo_{}_{}", getpid(), ++counter);
}

struct Response {
  bool arrived = false;
  // Starts as a non-zero code, so a response that was never filled in cannot pass for success (0).
  std::uint32_t code = 2;
  VariantPtr results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer user_data) {
  auto* response = static_cast<Response*>(user_data);
  // An answer of another shape is ignored and `arrived` stays false, so request() goes on waiting
  // until its deadline.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The "@" format hands out a new reference to the dictionary, which `results` then owns; it
  // stays valid after the signal's parameters are released.
  g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
  response->results.reset(results);
  response->arrived = true;
}

void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer user_data) {
  *static_cast<bool*>(user_data) = true;
}

// Besides the log text, this is the key written to the restore token file: changing a word here
// makes the tokens already stored under it unfindable.
const char* source_name(SourceType type) {
  return type == SourceType::Window ? "window" : "monitor";
}

}  // namespace

// Signal handlers hold the address of `closed`, so an Impl must not move while subscribed. The
// session keeps it behind a unique_ptr, and moving the session moves only that pointer. `bus` is
// declared after `context` and is therefore destroyed before it.
struct ScreenCastSession::Impl {
  std::unique_ptr<GMainContext, ContextUnref> context{g_main_context_new()};
  std::unique_ptr<GDBusConnection, ObjectUnref> bus;
  std::string sender;  // the connection's unique name as the request paths spell it
  std::string session_handle;
  guint closed_subscription = 0;
  bool closed = false;
  int pipewire_fd = -1;
  CastStream stream;

  // Works from any stage that start() reached: each resource is released only if it was obtained.
  // The order matters, since the subscription and the portal session both need the bus, which is
  // closed last.
  ~Impl() {
    if (pipewire_fd >= 0) close(pipewire_fd);
    if (!bus) return;
    if (closed_subscription != 0)
      g_dbus_connection_signal_unsubscribe(bus.get(), closed_subscription);
    // A session the desktop has already closed is not closed again. The reply is discarded and the
    // wait is limited to two seconds, so a hanging portal delays destruction only that long.
    if (!session_handle.empty() && !closed) {
      VariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), kPortalName, session_handle.c_str(), "org.freedesktop.portal.Session", "Close",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2'000, nullptr, nullptr));
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  }

  Status connect() {
    ContextScope scope(context.get());
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return fail("无法连接会话总线: " + error_text(error));
    // A private connection: its signals come to this object's context only.
    bus.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus) return fail("无法连接会话总线: " + error_text(error));
    // With this flag set, GIO would terminate the whole process when the bus connection drops.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    std::string unique = g_dbus_connection_get_unique_name(bus.get());
    // The portal builds request paths from the unique name without its colon and with dots as
    // underscores: ":1.42" becomes "1_42". request() relies on this exact spelling.
    if (!unique.empty() && unique.front() == ':') unique.erase(0, 1);
    for (char& c : unique) {
      if (c == '.') c = '_';
    }
    sender = unique;
    return ok();
  }

  // Reads an unsigned property of the ScreenCast interface. The reply wraps the value in a
  // variant, which is unpacked and checked for its type before it is read; another type is an
  // error and not a zero.
  Result<std::uint32_t> property(const char* name) {
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error));
    if (!reply) return fail(error_text(error));
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return fail("bad property");
    return g_variant_get_uint32(value.get());
  }

  // Dispatches what is already queued and stops at the first iteration that finds nothing. The
  // FALSE argument keeps each iteration from blocking, on which ended() depends.
  void pump() {
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
  }

  // Calls a portal method that answers through a Request object and waits for the answer.
  // `arguments` is floating (consumed); its options hold `token` as handle_token.
  Result<VariantPtr> request(const char* method, GVariant* arguments, const std::string& token,
                             std::chrono::milliseconds wait) {
    // The path is worked out before the call, for example ".../request/1_42/brisko_ravo_4321_2".
    // It matches only if the same token also stands in the options as handle_token.
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    Response response;
    guint subscription = 0;
    {
      // Subscribed before the call, so an answer that comes at once is not missed.
      ContextScope scope(context.get());
      // The handler writes to `response` on this stack frame, so each return below must come after
      // the unsubscribe.
      subscription = g_dbus_connection_signal_subscribe(
          bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
    }
    GError* error = nullptr;
    // This reply only says that the portal took the request. A Response arriving during the
    // blocking call stays queued on the context, because the synchronous call does not iterate it;
    // the loop below picks it up.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), kPortalName, kPortalPath, kScreenCast, method, arguments, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      return fail(error_text(error));
    }
    // The wait starts once the call has returned, so a step with a 30 second wait can take up to
    // about 60 seconds in all.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Ends on the answer, on the session's closing or at the deadline. The short sleep happens
    // only when nothing was dispatched, so queued signals are handled without delay while an idle
    // wait costs little processor time.
    while (!response.arrived && !closed && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(context.get(), FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    // Takes in what is still queued, such as a Closed signal that came just as the deadline
    // passed; that then selects the "closed" text below instead of the timeout text.
    pump();
    // `arrived` is tested before `closed` has any say, so an answer that did come is used even if
    // the session was closed meanwhile.
    if (!response.arrived) {
      return fail(closed
                      ? std::string("屏幕共享会话已被桌面关闭")
                      : fmt::format("屏幕共享门户在 {} 秒内没有回答 ({})",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
                                    method));
    }
    if (response.code == kResponseCancelled) return fail(std::string(kCancelledText));
    if (response.code != 0) {
      return fail(fmt::format("屏幕共享门户拒绝了请求 ({}: 回应 {})", method, response.code));
    }
    return std::move(response.results);
  }
};

ScreenCastSession::ScreenCastSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenCastSession::ScreenCastSession(ScreenCastSession&&) noexcept = default;
ScreenCastSession& ScreenCastSession::operator=(ScreenCastSession&&) noexcept = default;
ScreenCastSession::~ScreenCastSession() = default;

const CastStream& ScreenCastSession::stream() const {
  return impl_->stream;
}

// Leaving -1 behind passes ownership on: the Impl destructor no longer closes the descriptor, and
// a second call returns -1.
int ScreenCastSession::take_pipewire_fd() {
  return std::exchange(impl_->pipewire_fd, -1);
}

// `closed` changes only while the context is iterated, so the end of a session goes unnoticed
// until this is called. Once true it stays true.
bool ScreenCastSession::ended() {
  impl_->pump();
  return impl_->closed;
}

Result<ScreenCastSession> ScreenCastSession::start(SourceType type,
                                                   std::chrono::milliseconds picker_wait) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = impl->connect(); !connected) return fail(connected.error());

  // Doubles as the test for the portal itself: without a readable version nothing else is tried.
  // The number also decides below which options may be sent.
  auto version = impl->property("version");
  if (!version) {
    return fail("此桌面没有屏幕共享门户 (xdg-desktop-portal ScreenCast): " + version.error());
  }
  auto types = impl->property("AvailableSourceTypes");
  auto cursors = impl->property("AvailableCursorModes");
  // If the property can't be read, only the monitor bit is assumed, so a window request is
  // refused. With a value of 3, a window passes because 3 & 2 is 2; with 1 it fails.
  const std::uint32_t source_types = types.value_or(1);
  const std::uint32_t cursor_modes = cursors.value_or(kCursorHidden);
  if ((source_types & static_cast<std::uint32_t>(type)) == 0) {
    return fail(type == SourceType::Window ? "此桌面的屏幕共享不提供窗口录制，请录制屏幕或区域"
                                           : "此桌面的屏幕共享不提供屏幕录制");
  }

  // CreateSession.
  const std::string session_token = next_token();
  // Two separate tokens: this one names the request and must also be given to request(), while
  // session_token names the session that the request creates.
  std::string token = next_token();
  GVariantBuilder options;
  // Passing the builder to g_variant_new ends and clears it, which is why the same variable is
  // initialised again before each later call.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(session_token.c_str()));
  auto created =
      impl->request("CreateSession", g_variant_new("(a{sv})", &options), token, kRequestWait);
  if (!created) return fail(step_failed("创建屏幕共享会话失败", created.error()));
  // The "&s" format lends a string that belongs to `created`, so it is copied into the Impl at
  // once.
  const gchar* handle = nullptr;
  if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) || handle == nullptr) {
    return fail(std::string("创建屏幕共享会话失败: 门户没有给出会话"));
  }
  // From here on the Impl destructor also closes the session at the portal, whichever later step
  // fails.
  impl->session_handle = handle;
  {
    ContextScope scope(impl->context.get());
    // Possible only now, since the session's path comes with the answer. From here a close by the
    // desktop also ends the waiting in request().
    impl->closed_subscription = g_dbus_connection_signal_subscribe(
        impl->bus.get(), nullptr, "org.freedesktop.portal.Session", "Closed",
        impl->session_handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed,
        &impl->closed, nullptr);
  }

  // SelectSources, with the remembered choice where the portal keeps choices.
  const bool persist = *version >= 4;
  const std::filesystem::path token_file = restore_token_file();
  // Persisting needs version 4 of the interface. With version 3 the file is neither read nor
  // written, and the persist and restore options are left out.
  const std::string restore = persist ? read_restore_token(token_file, type) : std::string();
  token = next_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // One bit only, so the picker offers just the requested kind and the token is later stored under
  // the right key.
  g_variant_builder_add(&options, "{sv}", "types",
                        g_variant_new_uint32(static_cast<std::uint32_t>(type)));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  // Embedded is chosen whenever it is offered: modes 3 & 2 is 2, so the cursor is drawn in; modes
  // 1 & 2 is 0, so it is hidden.
  const bool embedded = (cursor_modes & kCursorEmbedded) != 0;
  if (*version >= 2) {
    g_variant_builder_add(&options, "{sv}", "cursor_mode",
                          g_variant_new_uint32(embedded ? kCursorEmbedded : kCursorHidden));
  }
  if (persist) {
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (!restore.empty()) {
      g_variant_builder_add(&options, "{sv}", "restore_token",
                            g_variant_new_string(restore.c_str()));
    }
  }
  auto selected = impl->request("SelectSources",
                                g_variant_new("(oa{sv})", impl->session_handle.c_str(), &options),
                                token, kRequestWait);
  if (!selected) return fail(step_failed("选择屏幕共享来源失败", selected.error()));

  // Start: the desktop's picker (unless the remembered choice answers it).
  token = next_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The one step that may wait for a person, hence the caller's picker_wait instead of
  // kRequestWait.
  auto started =
      impl->request("Start", g_variant_new("(osa{sv})", impl->session_handle.c_str(), "", &options),
                    token, picker_wait);
  if (!started) return fail(step_failed("开始屏幕共享失败", started.error()));
  GVariant* streams_value =
      g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  VariantPtr streams(streams_value);
  // A successful answer can still carry no stream, and without one there is no node to record.
  if (!streams || g_variant_n_children(streams.get()) == 0) {
    return fail(std::string("开始屏幕共享失败: 没有选择任何屏幕或窗口"));
  }
  {
    std::uint32_t node = 0;
    GVariant* props_value = nullptr;
    // Only the first stream is read, in keeping with `multiple` being false above.
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &props_value);
    VariantPtr props(props_value);
    impl->stream.node_id = node;
    gint32 x = 0, y = 0, w = 0, h = 0;
    const bool has_size = g_variant_lookup(props.get(), "size", "(ii)", &w, &h);
    // A missing position counts as the origin, but a missing or non-positive size leaves `logical`
    // unset. A size of 1920 by 1080 without a position gives the rectangle {0, 0, 1920, 1080}.
    if (!g_variant_lookup(props.get(), "position", "(ii)", &x, &y)) x = y = 0;
    if (has_size && w > 0 && h > 0) impl->stream.logical = Rect{x, y, w, h};
  }
  impl->stream.cursor_included = embedded;
  const gchar* new_token = nullptr;
  // A restore token is good for one use, so the one returned here has to replace the one just
  // sent. Failing to store it is only logged: this cast goes on, and the picker may appear again
  // next time.
  if (persist && g_variant_lookup(started->get(), "restore_token", "&s", &new_token) &&
      new_token != nullptr) {
    if (auto stored = store_restore_token(token_file, type, new_token); !stored) {
      log::warn(kTarget, "⚠️ 无法保存屏幕共享选择: {}", stored.error());
    }
  }

  // OpenPipeWireRemote.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* out_fds = nullptr;
  GError* error = nullptr;
  // Unlike the three calls above, this one answers directly without a Request. The reply holds an
  // index into the descriptor list that travels beside it, not a descriptor.
  VariantPtr remote(g_dbus_connection_call_with_unix_fd_list_sync(
      impl->bus.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", impl->session_handle.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &out_fds, nullptr, &error));
  // The list closes its own descriptors when it is freed at the end of this function; the
  // duplicate taken from it survives.
  std::unique_ptr<GUnixFDList, ObjectUnref> fds(out_fds);
  if (!remote) return fail("无法打开 PipeWire 连接: " + error_text(error));
  gint32 index = -1;
  g_variant_get(remote.get(), "(h)", &index);
  // The list's descriptors are duplicated close-on-exec.
  const int fd = fds ? g_unix_fd_list_get(fds.get(), index, &error) : -1;
  if (fd < 0) return fail("无法打开 PipeWire 连接: " + error_text(error));
  // Now the Impl owns the descriptor and closes it unless take_pipewire_fd() hands it out first.
  impl->pipewire_fd = fd;
  log::info(kTarget, "🖥️ 屏幕共享已开始: {} PipeWire 节点 {}{}", source_name(type),
            impl->stream.node_id, restore.empty() ? "" : " (沿用上次的选择)");
  return ScreenCastSession(std::move(impl));
}

std::filesystem::path restore_token_file() {
  return app_folders::config_folder() / "screencast_restore_tokens";
}

// The file holds one "monitor TOKEN" / "window TOKEN" line per source type.
std::string read_restore_token(const std::filesystem::path& file, SourceType type) {
  // An unreadable or missing file counts as empty, so the answer is then "" and the user is simply
  // asked again.
  std::istringstream in(read_regular_file(file, file_limits::kSettings).value_or(""));
  std::string key;
  std::string value;
  // Reads word pairs, skipping unknown keys; a last key without a value ends the loop. With
  // "monitor a" and "window b", asking for Window passes the first pair and returns "b".
  while (in >> key >> value) {
    if (key == source_name(type)) return value;
  }
  return {};
}

Status store_restore_token(const std::filesystem::path& file, SourceType type,
                           const std::string& token) {
  // The reader splits at whitespace, so a token "a b" would be cut to "a" and shift each following
  // pair by one word. An empty token would shift them too.
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("屏幕共享的恢复令牌无效");
  }
  const SourceType other = type == SourceType::Window ? SourceType::Monitor : SourceType::Window;
  // Must be read before the write, which replaces the whole file. Storing "n" for Window over
  // "monitor m" gives "window n" and then "monitor m"; lines with other keys are dropped.
  const std::string kept = read_restore_token(file, other);
  std::ostringstream text;
  text << source_name(type) << ' ' << token << '\n';
  if (!kept.empty()) text << source_name(other) << ' ' << kept << '\n';
  return write_file_atomic(file, text.str(), FileAccess::OwnerOnly);
}

}  // namespace brisko::platform::screen_capture::portal
