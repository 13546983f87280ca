// The few address operations the sign-in windows need, for the addresses the web view hands
// over (already in the web's normal form): the parts of an address, the origin comparison and
// the application/x-www-form-urlencoded query form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace brisko::auth {

struct Url {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // lower case; absent without an authority
  std::optional<int> port;          // absent when not given or equal to the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Parses an absolute address; fails with a short reason.
Result<Url> parse_url(std::string_view text);
// The address again: scheme, "//" and the authority when there is a host, path, query, fragment.
std::string to_string(const Url& url);

// application/x-www-form-urlencoded: letters, digits, "*-._" stay, a space becomes "+", every
// other byte is percent-encoded.
std::string form_encode(std::string_view text);
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
// The pairs of a query, percent-decoded with "+" read as a space; the last value of a key wins.
std::map<std::string, std::string> form_parse(std::string_view query);

// Same scheme, same host (both absent or equal as text), same port (both absent or equal).
bool same_origin(const Url& a, const Url& b);
bool same_origin(std::string_view a, std::string_view b);

}  // namespace brisko::auth
