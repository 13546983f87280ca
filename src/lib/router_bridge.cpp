#include "src/lib/router_bridge.h"

#include "foundation/ipc/router.h"
#include "src/lib/command_table.h"

namespace brisko::lib {
namespace {

// The shell's own application handle: window services are reached through the shell layer.
class ShellAppHandle : public ipc::AppHandle {};

ipc::CommandTable build_table() {
  ipc::CommandTable table;
  build_command_table(table);
  return table;
}

}  // namespace

ipc::StateStore& managed_states() {
  // Managed states live until the process ends; tasks may still use them while it exits.
  static ipc::StateStore* const states = new ipc::StateStore;
  return *states;
}

const ipc::CommandTable& command_table() {
  static const ipc::CommandTable* const table = new ipc::CommandTable(build_table());
  return *table;
}

std::shared_ptr<ipc::AppHandle> app_handle() {
  static const std::shared_ptr<ipc::AppHandle> app = std::make_shared<ShellAppHandle>();
  return app;
}

void route_page_invocation(shell::Invocation inv) {
  auto reply = std::make_shared<shell::Reply>(std::move(inv.reply));
  ipc::Invocation call{std::move(inv.command), std::move(inv.args),
                       ipc::Responder([reply](ipc::Reply r) {
                         if (r.ok) {
                           reply->ok_text(std::move(r.text));
                         } else {
                           reply->error(std::move(r.text));
                         }
                       }),
                       std::move(inv.window_label)};
  if (!ipc::route_command(command_table(), std::move(call), managed_states(), app_handle())) {
    // Not taken: the invocation is still ours; answer it with the router's text.
    call.responder.error(ipc::command_not_found(call.command));
  }
}

std::vector<std::string> command_names() {
  std::vector<std::string> out;
  for (auto n : command_table().names()) out.emplace_back(n);
  return out;
}

}  // namespace brisko::lib
