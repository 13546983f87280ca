/*
 * Parses stored screen ids and writes capture records as text for log lines.
 */
#include "src/screens/types.h"

#include <fmt/format.h>

#include <charconv>

#include <nlohmann/json.hpp>

namespace brisko::screens {

Result<std::uint32_t> parse_screen_id(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // Checked before converting, so a long text with a stray letter reports the digit and not the
  // size. It also rejects a second sign, as in "+-1".
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With the digits checked, overflow is what can still fail: 4294967295 fits, 4294967296 does
  // not.
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail("invalid digit found in string");
  }
  return value;
}

std::string to_debug_text(const Bounds& b) {
  return fmt::format("Bounds {{ x: {}, y: {}, width: {}, height: {} }}", b.x, b.y, b.width,
                     b.height);
}

std::string to_debug_text(const LibraryTarget& t) {
  if (const auto* d = std::get_if<DisplayTarget>(&t)) {
    // The title is written as a JSON string, which escapes quotes inside it; the monitor is in
    // hexadecimal, so 65537 reads 10001.
    return fmt::format("Display {{ id: {}, title: {}, monitor: {:x} }}", d->id,
                       nlohmann::json(d->title).dump(), d->monitor);
  }
  const auto& w = std::get<WindowTarget>(t);
  return fmt::format("Window {{ id: {}, title: {} }}", w.id, nlohmann::json(w.title).dump());
}

}  // namespace brisko::screens
