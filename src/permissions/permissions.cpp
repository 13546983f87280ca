/*
 * Opens the GNOME settings page that belongs to a permission kind and registers the permission
 * commands. The open command moves to a blocking worker, which finds the program, starts it and
 * stores the child in a list guarded by a mutex. The check and request commands finish at once
 * without asking the system.
 */
#include "src/permissions/permissions.h"

#include <mutex>
#include <vector>

#include "foundation/process.h"
#include "foundation/runtime.h"

namespace brisko::permissions {
using namespace brisko::process;
namespace {
// Settings windows opened for the pages, reaped once they have ended.
std::mutex g_children_mutex;
std::vector<Child> g_children;
}  // namespace

std::string failure_text(OSPermission p) {
  switch (p) {
    case OSPermission::Camera:
      return "Failed to open Camera settings";
    case OSPermission::Accessibility:
      return "Failed to open Accessibility settings";
    // Screen recording shares the microphone's text because settings_panel sends it to the
    // microphone's page.
    case OSPermission::Microphone:
    case OSPermission::ScreenRecording:
      break;
  }
  return "Failed to open Microphone settings";
}

std::string settings_panel(OSPermission p) {
  switch (p) {
    case OSPermission::Camera:
      return "camera";
    case OSPermission::Accessibility:
      return "universal-access";
    case OSPermission::Microphone:
    case OSPermission::ScreenRecording:
      break;
  }
  // Screen recording has no page of its own; it opens the microphone's, as elsewhere.
  return "microphone";
}

Status open_permission_settings(OSPermission p) {
  auto program = find_program("gnome-control-center");
  if (!program) {
    return fail(failure_text(p) +
                ": this desktop has no settings application for it (gnome-control-center)");
  }
  // Started and not waited for: the settings window lives on its own.
  SpawnOptions options;
  options.stdout_to = Null{};
  options.stderr_to = Null{};
  // The window may outlive this program.
  options.stop_with_program = false;
  auto child = Child::spawn({program->string(), settings_panel(p)}, options);
  if (!child) return fail(failure_text(p) + ": " + child.error());
  std::lock_guard lock(g_children_mutex);
  // A wait of zero only polls: it has a value for a child that has ended and none for one still
  // running. Clearing on each successful open keeps ended children from piling up.
  std::erase_if(g_children,
                [](Child& c) { return c.wait_for(std::chrono::milliseconds(0)).has_value(); });
  g_children.push_back(std::move(*child));
  return ok();
}

namespace {

runtime::awaitable<OSPermissionsCheck> do_permissions_check(bool) {
  // The argument is ignored; the defaults of the record already say "not needed" for each kind.
  co_return OSPermissionsCheck{};
}
runtime::awaitable<void> request_permission(OSPermission) {
  co_return;
}
runtime::awaitable<Status> open_settings(OSPermission p) {
  auto job = [p] { return open_permission_settings(p); };
  // `job` lives in the coroutine's frame, so it stays valid while the worker runs.
  co_return co_await runtime::run_blocking(job);
}

}  // namespace

void register_permission_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async("do_permissions_check", &do_permissions_check, Json<bool>{"initialCheck"});
  t.add_async("request_permission", &request_permission, Json<OSPermission>{"permission"});
  t.add_async("open_permission_settings", &open_settings, Json<OSPermission>{"permission"});
}

}  // namespace brisko::permissions
