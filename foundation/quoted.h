// A text in double quotes, as paths and names are quoted in messages and log lines.
#pragma once

#include <string>

namespace brisko {

// `text` between double quotes, its backslashes and double quotes escaped with a backslash. (A
// std::string parameter, so that it, not std::quoted, answers a call found through std.)
inline std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace brisko
