// Reading the arguments of one of the shell's own commands.
#pragma once

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "foundation/result.h"

namespace brisko::shell {

// Turns entries of one command's JSON arguments into typed values, or into an error naming the key
// and the command. `required` builds on `optional`, which does the type and range checks. The JSON
// is held by reference, so it must outlive this object.
class Args {
 public:
  Args(std::string command, const nlohmann::json& args) : command_(std::move(command)), args_(args) {}

  // The value under `key`, or null.
  nlohmann::json value(const char* key) const {
    auto it = args_.find(key);
    return it == args_.end() ? nlohmann::json() : *it;
  }

  template <class T>
  Result<T> required(const char* key) const {
    // Two layers: the outer result fails on a wrong type, the inner optional is empty when the key
    // is absent or null.
    auto v = optional<T>(key);
    if (!v) return fail(v.error());
    if (!*v) return fail("command " + command_ + " missing required key " + key);
    return std::move(**v);
  }

  // nullopt when the key is absent or null.
  template <class T>
  Result<std::optional<T>> optional(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<T>();
    const nlohmann::json& v = *it;
    // Must come before the integral branch, because bool counts as an integral type too.
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return error(key, "a boolean");
      return std::optional<T>(v.get<bool>());
    } else if constexpr (std::is_integral_v<T>) {
      if (!v.is_number_integer()) return error(key, "an integer");
      // Compared as unsigned 64-bit, so huge values do not wrap: for int, 3000000000 exceeds
      // 2147483647 and is refused.
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return error(key, "an integer in range");
        }
        return std::optional<T>(static_cast<T>(u));
      }
      const auto i = v.get<std::int64_t>();
      // An unsigned T has a minimum of 0, so -1 is refused here.
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return error(key, "an integer in range");
      }
      return std::optional<T>(static_cast<T>(i));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return error(key, "a string");
      return std::optional<T>(v.get<std::string>());
    } else {
      return std::optional<T>(v);
    }
  }

  // Converts to a failed Result of whichever type the caller returns.
  std::unexpected<std::string> error(const char* key, const char* expecting) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ +
                "`: expected " + expecting);
  }

 private:
  std::string command_;
  const nlohmann::json& args_;
};

}  // namespace brisko::shell
