/*
 * Hands an invocation to the handler of the command it names and deals with unknown names.
 * route_command does the lookup; route_or_reject and call build on its false result, which leaves
 * the invocation whole. call also turns the reply callback into a blocking wait through a promise.
 */
#include "foundation/ipc/router.h"

#include <fmt/format.h>

#include <future>

namespace brisko::ipc {

bool route_command(const CommandTable& table, Invocation&& invocation, StateStore& states,
                   std::shared_ptr<AppHandle> app) {
  const Command* command = table.find(invocation.command);
  if (!command) return false;
  command->handler(std::move(invocation), states, std::move(app));
  return true;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void route_or_reject(const CommandTable& table, Invocation&& invocation, StateStore& states,
                     std::shared_ptr<AppHandle> app) {
  // std::move only casts here: on false nothing was taken from the invocation, so its responder
  // and name are still usable.
  if (!route_command(table, std::move(invocation), states, std::move(app)))
    invocation.responder.error(command_not_found(invocation.command));
}

Reply call(const CommandTable& table, StateStore& states, std::shared_ptr<AppHandle> app,
           std::string_view name, Payload payload, std::chrono::milliseconds timeout) {
  // Shared with the callback, so an answer that comes after the timeout still has a live promise
  // to set.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invocation invocation{std::string(name), std::move(payload), Responder([promise](Reply reply) {
                          promise->set_value(std::move(reply));
                        })};
  if (!route_command(table, std::move(invocation), states, std::move(app))) {
    // Otherwise the responder's destructor would log a command without an answer and send an error
    // nobody reads.
    invocation.responder.release();
    return Reply{false, command_not_found(name)};
  }
  if (future.wait_for(timeout) != std::future_status::ready)
    return Reply{false,
                 fmt::format("command {} gave no answer within {} ms", name, timeout.count())};
  return future.get();
}

}  // namespace brisko::ipc
