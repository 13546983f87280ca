/*
 * Keeps the commands in a vector sorted by name, and words two of the failures a command can end
 * in. add places an entry by binary search and find looks it up with the same ordering, so both
 * depend on ByName. Insertion can move entries: pointers from find and views from names hold only
 * until the next add.
 */
#include "foundation/ipc/command_table.h"

#include <algorithm>

namespace brisko::ipc {
namespace detail {

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

std::string body_failed(std::string_view command, const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is learned; `error` must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("command {} failed: {}", command, e.what());
  } catch (...) {
    return fmt::format("command {} failed", command);
  }
}

}  // namespace detail

namespace {
struct ByName {
  bool operator()(const Command& c, std::string_view name) const {
    return std::string_view(c.name) < name;
  }
};
}  // namespace

const Command* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(commands_.begin(), commands_.end(), name, ByName{});
  // lower_bound gives the first name not less than the one sought: among "a" and "c", "b" lands on
  // "c", so equality is still to be checked.
  if (it == commands_.end() || std::string_view(it->name) != name) return nullptr;
  return &*it;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
  for (const Command& c : commands_) out.push_back(c.name);
  return out;
}

void CommandTable::add(std::string_view name, CommandKind kind, std::vector<Parameter> parameters,
                       CommandHandler handler) {
  auto it = std::lower_bound(commands_.begin(), commands_.end(), name, ByName{});
  if (it != commands_.end() && std::string_view(it->name) == name) {
    // Each command is entered once; a second entry is a mistake of the registering code.
    log::error(detail::kTarget, "command {} is registered twice; the first entry is kept", name);
    return;
  }
  // `it` is the sorted position for the new name, so inserting there keeps the order without a
  // sort.
  commands_.insert(it, Command{std::string(name), kind, std::move(parameters), std::move(handler)});
}

}  // namespace brisko::ipc
