/*
 * Runs one table of valid and malformed byte strings through both the check and the lossy
 * conversion.
 */
#include "foundation/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidAndLossyForms) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // Each rejected byte gets its own mark, not each bad sequence: after ED fails, A0 and 80 cannot
  // start a character, so the surrogate gives three.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"录屏", true, "录屏"},
      {"a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE5\xBD", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brisko::utf8::is_valid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(brisko::utf8::lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
