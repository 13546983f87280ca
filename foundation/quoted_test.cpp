/*
 * Pins the exact output of quoted, including that control characters and multi-byte text pass
 * through byte for byte.
 */
#include "foundation/quoted.h"

#include <gtest/gtest.h>

namespace brisko {
namespace {

TEST(Quoted, EscapesBackslashesAndQuotesAndKeepsEverythingElse) {
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(quoted("/home/用户/录屏 1.mp4"), "\"/home/用户/录屏 1.mp4\"");
  EXPECT_EQ(quoted(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(quoted("tab\tnew\nline"), "\"tab\tnew\nline\"");
}

}  // namespace
}  // namespace brisko
