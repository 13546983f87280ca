/*
 * Decodes text one character at a time: character_length does all the checking, and the other two
 * functions walk by the lengths it returns.
 */
#include "foundation/utf8.h"

#include <cstdint>

namespace brisko::utf8 {

std::size_t character_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c >> 4) == 0xE) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c >> 3) == 0x1E) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Without this the loop would read past the end of a character cut short.
  if (len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc >> 6) != 0x2) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // A value that fits a shorter form is overlong: C0 AF decodes to 0x2F, below the two-byte
  // minimum 0x80.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = character_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = character_length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping just one byte keeps a valid character that follows a bad lead byte.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace brisko::utf8
