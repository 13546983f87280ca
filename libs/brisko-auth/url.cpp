/*
 * Splits absolute addresses into parts, joins them again, compares origins, and writes and reads
 * form-encoded queries. parse_url stores scheme and host in lower case and drops a port equal to
 * the scheme's default, so same_origin can compare the fields directly. The query stays undecoded
 * in Url; form_parse decodes it after cutting it into pairs, and form_serialize encodes keys and
 * values before joining them. The functions keep no state between calls.
 */
#include "libs/brisko-auth/url.h"

#include <charconv>

namespace brisko::auth {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" without two hex digits after it is kept as it stands instead of failing: "%41+%4" becomes
// "A %4".
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    return fail("not an absolute address");
  }
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("not an absolute address");
    }
  }
  Url url;
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query is looked for, so a "?" after the "#" stays in the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Whatever precedes the last "@" is dropped, so to_string does not give it back.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // A port follows the last ":" outside an IPv6 literal's brackets.
    if (auto c = authority.rfind(':');
        c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
      host = authority.substr(0, c);
      const std::string_view digits = authority.substr(c + 1);
      if (!digits.empty()) {
        int port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars takes a minus sign and stops at the first character that is not a digit, so
        // the range and the end position are both checked: "80x" fails.
        if (ec != std::errc{} || end != digits.data() + digits.size() || port < 0 || port > 65535) {
          return fail("invalid port");
        }
        url.port = port;
      }
    }
    url.host = lowered(host);
    // Port 443 under https becomes absent, which lets same_origin match an address that leaves the
    // port out.
    if (url.port && url.port == default_port(url.scheme)) url.port.reset();
    url.path = std::string(rest.empty() && default_port(url.scheme) ? "/" : rest);
  } else {
    url.path = std::string(rest);
  }
  return url;
}

std::string to_string(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//" + *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the shift below within 0 to 15 for bytes from 0x80 up; byte 0xC3
  // becomes "%C3".
  for (unsigned char c : text) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // A pair adds at least "=", so the output is non-empty after the first pair even when its key
    // and value are empty.
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

std::map<std::string, std::string> form_parse(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Cutting comes before decoding, so an encoded "&" or "=" stays inside its text. The first "="
    // divides: "a=b=c" gives "a" the value "b=c", and "a" alone gets an empty value.
    const auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// An address that cannot be parsed has no origin here: the answer is false even for two identical
// texts.
bool same_origin(std::string_view a, std::string_view b) {
  auto ua = parse_url(a);
  auto ub = parse_url(b);
  return ua && ub && same_origin(*ua, *ub);
}

}  // namespace brisko::auth
