/*
 * Looks up one call's arguments by key and words the failures. The constructor reduces the payload
 * to a pointer, null for bytes, and the lookups test that pointer first. find returns its reasons
 * unframed, so the header's templates can frame them by style.
 */
#include "foundation/ipc/arguments.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

namespace brisko::ipc {
namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace detail

Arguments::Arguments(const Payload& payload, std::string_view command, ArgumentStyle style)
    : object_(std::get_if<nlohmann::json>(&payload)), command_(command), style_(style) {}

nlohmann::json Arguments::value(std::string_view key) const {
  if (object_ == nullptr || !object_->is_object()) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nlohmann::json() : *it;
}

std::unexpected<std::string> Arguments::missing(std::string_view key) const {
  return fail(fmt::format("command {} missing required key {}", command_, key));
}

Result<const nlohmann::json*> Arguments::find(std::string_view key, bool optional) const {
  // Tested before `optional` is looked at, so a bytes payload fails even an optional argument.
  if (object_ == nullptr)
    return fail(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key));
  if (key.empty() && !optional)
    return fail(
        fmt::format("command {} has an argument with no name with a non-optional value", command_));
  // Any other JSON value, such as an array, counts as having no keys.
  if (object_->is_object()) {
    auto it = object_->find(key);
    if (it != object_->end()) return &*it;
  }
  // A null pointer is success here: absent but allowed. A key present with null yields a pointer
  // to that JSON null instead.
  if (optional) return nullptr;
  return missing(key);
}

}  // namespace brisko::ipc
