// The result of every fallible operation: a value, or the message text that the user or the
// page sees.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brisko {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return fail("text");`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// A result that carries no value.
using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace brisko
