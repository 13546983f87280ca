/*
 * Checks the ASCII-only case helpers and the trimming, with UTF-8 text mixed in to show that its
 * bytes pass through unchanged.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

namespace brisko::text {
namespace {

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(lower("MP4 Ws://Host.EXAMPLE"), "mp4 ws://host.example");
  EXPECT_EQ(upper("h264_nvenc-1"), "H264_NVENC-1");
  EXPECT_EQ(lower("录屏ÄÖ.MKV"), "录屏ÄÖ.mkv");
  EXPECT_EQ(upper("录屏äö.mkv"), "录屏äö.MKV");
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  // The two differ only in their second byte, 0xA4 against 0x84, which lies outside the folded
  // ranges.
  EXPECT_FALSE(iequals("ä", "Ä"));
  EXPECT_FALSE(iequals("abc", "abcd"));
}

TEST(Text, TrimDropsBlanksAtBothEndsOnly) {
  EXPECT_EQ(trim("  \t\r\n\f\vword  and more\n"), "word  and more");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
}

}  // namespace
}  // namespace brisko::text
