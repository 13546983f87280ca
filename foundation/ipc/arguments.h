// Reading a command's arguments out of its payload. One reader serves the application's commands
// (through the command table) and the shell's own "plugin:" facilities; they differ only in how a
// failure is worded, which the style names.
#pragma once

#include "foundation/ipc/invocation.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brisko::ipc {

// How a family of commands reports an argument it cannot read.
//   Table: every failure reads "invalid args `<key>` for command `<command>`: <reason>", with the
//          JSON reader's own reason; a required argument given as null is read as its type.
//   Shell: a required argument that is absent or null reads "command <command> missing required
//          key <key>", unframed; a value of the wrong kind is framed with the reason
//          "expected <kind>" ("a boolean", "a string", "an integer", "an integer in range"); a
//          kind with no such name keeps the reader's reason.
enum class ArgumentStyle { Table, Shell };

namespace detail {
// "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
}  // namespace detail

// A view of one call's arguments; the payload and the command name must outlive it.
class Arguments {
 public:
  Arguments(const Payload& payload, std::string_view command, ArgumentStyle style);
  Arguments(const nlohmann::json& object, std::string_view command, ArgumentStyle style)
      : object_(&object), command_(command), style_(style) {}

  template <class T>
  Result<T> required(std::string_view key) const;

  // std::nullopt when the key is absent or null.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const;

  // The value under `key` as given, or null (also for a bytes payload).
  nlohmann::json value(std::string_view key) const;

  // The framed failure: "invalid args `<key>` for command `<command>`: <reason>".
  std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const {
    return std::unexpected(detail::invalid_args(key, command_, reason));
  }

 private:
  // The value under `key`; for an optional argument a missing key gives null. Fails with the
  // unframed reason (a bytes payload, a required key that is missing).
  Result<const nlohmann::json*> find(std::string_view key, bool optional) const;
  std::unexpected<std::string> missing(std::string_view key) const;

  template <class T>
  Result<T> convert(std::string_view key, const nlohmann::json& value) const;

  // What the shell's wording names a kind it expected; other kinds keep the reader's reason.
  template <class T>
  static constexpr bool kShellKind =
      std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>;
  template <class T>
  static std::string_view shell_kind(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return "a boolean";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "a string";
    } else {
      return value.is_number_integer() ? "an integer in range" : "an integer";
    }
  }

  const nlohmann::json* object_;  // null for a bytes payload
  std::string_view command_;
  ArgumentStyle style_;
};

template <class T>
Result<T> Arguments::convert(std::string_view key, const nlohmann::json& value) const {
  auto r = brisko::json::from_value<T>(value);
  if (r) return r;
  if constexpr (kShellKind<T>) {
    if (style_ == ArgumentStyle::Shell)
      return invalid(key, "expected " + std::string(shell_kind<T>(value)));
  }
  return invalid(key, r.error());
}

template <class T>
Result<T> Arguments::required(std::string_view key) const {
  if (style_ == ArgumentStyle::Shell) {
    auto v = optional<T>(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return missing(key);
    return std::move(**v);
  }
  auto v = find(key, false);
  if (!v) return invalid(key, v.error());
  return convert<T>(key, **v);
}

template <class T>
Result<std::optional<T>> Arguments::optional(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return invalid(key, v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
  auto r = convert<T>(key, **v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace brisko::ipc
