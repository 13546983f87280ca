// The power backend over logind (org.freedesktop.login1 on the system bus), with the desktop's
// screen saver on the session bus as the lock of last resort.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/power/power.h"

namespace brisko::power {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// A request that polkit or logind leave unanswered must not hold the scheduler's task forever.
constexpr int kCallTimeoutMs = 25'000;
constexpr const char* kRefused = "测试环境中不执行该操作";

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectDeleter>;

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

std::string take_message(GError* raw) {
  Error e(raw);
  return e ? std::string(e->message) : std::string("unknown D-Bus error");
}

Result<Connection> bus(GBusType type) {
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
  if (!c) return fail(take_message(error));
  return Connection(c);
}

// Calls one method; the reply (may be unit) or the bus's error text.
Result<Variant> call(GDBusConnection* c, const char* name, const char* path, const char* iface,
                     const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, name, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return fail(take_message(error));
  return Variant(reply);
}

// Our logind session: the one named by XDG_SESSION_ID, else the one of this process.
Result<std::string> session_path(GDBusConnection* c) {
  const char* id = std::getenv("XDG_SESSION_ID");
  Result<Variant> reply =
      id != nullptr && *id != '\0'
          ? call(c, kLogind, kLogindPath, kManager, "GetSession", g_variant_new("(s)", id), "(o)")
          : call(c, kLogind, kLogindPath, kManager, "GetSessionByPID",
                 g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)");
  if (!reply) return fail(reply.error());
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "(&o)", &path);
  return std::string(path);
}

class LogindBackend : public Backend {
 public:
  Status lock_screen() override {
    if (under_test_services()) return fail(kRefused);
    std::string logind_error;
    if (auto system = bus(G_BUS_TYPE_SYSTEM)) {
      auto path = session_path(system->get());
      if (path) {
        auto locked =
            call(system->get(), kLogind, path->c_str(), kSession, "Lock", nullptr, nullptr);
        if (locked) return ok();
        logind_error = locked.error();
      } else {
        logind_error = path.error();
      }
    } else {
      logind_error = system.error();
    }
    // No logind session for us (a desktop started outside logind): the screen saver.
    auto session = bus(G_BUS_TYPE_SESSION);
    if (!session) return fail(logind_error);
    auto locked =
        call(session->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
             "org.freedesktop.ScreenSaver", "Lock", nullptr, nullptr);
    if (locked) return ok();
    return fail(logind_error + "; " + locked.error());
  }

  Status power_off() override {
    if (under_test_services()) return fail(kRefused);
    auto system = bus(G_BUS_TYPE_SYSTEM);
    if (!system) return fail(system.error());
    // Not interactive: nobody may be there to answer an authentication dialog.
    auto r = call(system->get(), kLogind, kLogindPath, kManager, "PowerOff",
                  g_variant_new("(b)", FALSE), nullptr);
    if (!r) return fail(r.error());
    return ok();
  }
};

}  // namespace

std::shared_ptr<Backend> make_logind_backend() {
  return std::make_shared<LogindBackend>();
}

}  // namespace brisko::power
