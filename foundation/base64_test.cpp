/*
 * Checks base64_encode against fixed pairs of plain bytes and expected text. Input lengths from 0
 * to 6 go through both padding cases and the unpadded one, and the last two rows use high bytes to
 * reach "+" and "/".
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brisko {
namespace {

TEST(Base64, StandardAlphabetPadded) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xff\xfe\x3e", "//4+"},
                                                       {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : cases) {
    // The bytes go through a vector because the encoder takes a span of std::uint8_t, not of char.
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded) << plain;
  }
}

}  // namespace
}  // namespace brisko
