/*
 * Checks which names is_valid_event_name accepts, including that a non-ASCII letter, a trailing
 * newline and the empty name are refused.
 */
#include "foundation/events.h"

#include <gtest/gtest.h>

namespace brisko::events {
namespace {

TEST(EventNames, LettersDigitsAndFourMarksOnly) {
  for (const char* name : {"recording-stopped", "a/b:c_d", "X1", "-"}) {
    EXPECT_TRUE(is_valid_event_name(name)) << name;
  }
  for (const char* name : {"", "a b", "a.b", "a|b", "\xC3\xA9", "a\n", "'x'"}) {
    EXPECT_FALSE(is_valid_event_name(name)) << name;
  }
}

}  // namespace
}  // namespace brisko::events
