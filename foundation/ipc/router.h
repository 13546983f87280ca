// The router: every application command a page invokes goes through route_command.
#pragma once

#include "foundation/ipc/command_table.h"
#include "foundation/ipc/invocation.h"
#include "foundation/ipc/state_store.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace brisko::ipc {

// Routes one invocation. Returns false when no command has this name: the invocation is then
// left with the caller, unanswered, and the caller rejects it with command_not_found(name).
// Otherwise the invocation is taken: a synchronous command has been answered when this
// returns; an asynchronous one is answered by its task on the runtime. `table` and `states`
// must outlive every task (they are the process's own).
bool route_command(const CommandTable& table, Invocation&& invocation, StateStore& states,
                   std::shared_ptr<AppHandle> app);

// The rejection text for an unknown name, with the name as invoked.
std::string command_not_found(std::string_view name);

// route_command, answering an unknown name with command_not_found.
void route_or_reject(const CommandTable& table, Invocation&& invocation, StateStore& states,
                     std::shared_ptr<AppHandle> app);

// Runs one command through the router and waits for its reply (unknown names are answered
// with command_not_found). For tools and tests; never call it from a runtime worker.
Reply call(const CommandTable& table, StateStore& states, std::shared_ptr<AppHandle> app,
           std::string_view name, Payload payload = nlohmann::json::object(),
           std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace brisko::ipc
