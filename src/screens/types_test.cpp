/*
 * Pins the JSON forms of the capture records and the text forms of bounds and screen ids. Values
 * go through from_value and to_compact, which work from the Record and Tagged tables beside the
 * types, so renaming or reordering an entry there shows up here. Error texts are compared word for
 * word, which makes them part of the contract.
 */
#include "src/screens/types.h"

#include <gtest/gtest.h>

using namespace brisko::screens;
namespace bj = brisko::json;
using nlohmann::json;

TEST(CaptureTargetJson, ObjectAndArrayFormsRead) {
  // Object keys may come in any order and unknown ones are ignored. In the array form the variant
  // name comes first and the fields follow in table order.
  for (const char* text : {R"({"variant":"screen","id":1})",
                           R"({"id":1,"variant":"screen","extra":[1]})", R"(["screen",1])"}) {
    auto t = bj::from_value<ScreenCaptureTarget>(json::parse(text));
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
    EXPECT_EQ(*t, ScreenCaptureTarget(ScreenCapture{1})) << text;
  }
  auto area = bj::from_value<ScreenCaptureTarget>(json::parse(
      R"({"variant":"area","screen":65537,"bounds":{"x":-5,"y":0,"width":1280,"height":720}})"));
  ASSERT_TRUE(area.has_value()) << area.error();
  // The negative x is accepted because the position is signed, unlike width and height.
  EXPECT_EQ(std::get<AreaCapture>(*area).bounds, (Bounds{-5, 0, 1280, 720}));
  auto window = bj::from_value<ScreenCaptureTarget>(json::parse(R"(["window",4194305])"));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(std::get<WindowCapture>(*window).id, 4194305u);
}

// The tag leads, then the fields follow in the order of the Record table.
TEST(CaptureTargetJson, WritesVariantFirstThenFields) {
  ScreenCaptureTarget t = AreaCapture{65537, Bounds{0, 0, 1280, 720}};
  EXPECT_EQ(
      bj::to_compact(t),
      R"({"variant":"area","screen":65537,"bounds":{"x":0,"y":0,"width":1280,"height":720}})");
  EXPECT_EQ(bj::to_compact(ScreenCaptureTarget(WindowCapture{7})),
            R"({"variant":"window","id":7})");
}

// A missing tag is reported even when the other fields are there. The array length leaves out the
// tag: ["area",1] counts as 1 where screen and bounds make 2.
TEST(CaptureTargetJson, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"variant":"area","screen":1,"bounds":{"x":0,"y":0,"width":-1,"height":2}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"variant":"screen"})", "missing field `id`"},
      {R"({"id":1})", "missing field `variant`"},
      {R"({"variant":"monitor","id":1})",
       "unknown variant `monitor`, expected one of `window`, `screen`, `area`"},
      {R"("screen")",
       "invalid type: string \"screen\", expected internally tagged enum ScreenCaptureTarget"},
      {R"(["area",1])",
       "invalid length 1, expected struct variant ScreenCaptureTarget::Area with 2 elements"},
      {R"({"x":1,"y":2,"width":3})", nullptr},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) continue;
    auto t = bj::from_value<ScreenCaptureTarget>(json::parse(c.text));
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
  auto b = bj::from_value<Bounds>(json::parse(R"([1,2,3])"));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "invalid length 3, expected struct Bounds with 4 elements");
  EXPECT_EQ(bj::from_value<Bounds>(json::parse("true")).error(),
            "invalid type: boolean `true`, expected struct Bounds");
}

TEST(ScreenStateJson, CamelCaseKeysInOrder) {
  ScreenInfo s;
  s.id = 3;
  s.name = "1. LEFT (主显示器)";
  s.width = 1920;
  s.height = 1080;
  s.device_name = "LEFT";
  s.device_string = "Xvfb";
  s.is_primary = true;
  s.dpi = 1.0;
  s.refresh_rate = 60;
  // Set although the Record table has no entry for it, so the expected text shows that it is not
  // written.
  s.monitor = 3;
  ScreenState st{{s}, "3", false};
  // The raw strings need the delimiter j because the screen name ends in a parenthesis followed by
  // a quote, which would close a plain raw string early. The whole number 1.0 must keep its
  // decimal.
  EXPECT_EQ(
      bj::to_compact(st),
      R"j({"screens":[{"id":3,"name":"1. LEFT (主显示器)","x":0,"y":0,"width":1920,"height":1080,)j"
      R"j("deviceName":"LEFT","deviceString":"Xvfb","isPrimary":true,"dpi":1.0,"refreshRate":60}],)j"
      R"j("selectedScreenId":"3","captureWindowOpen":false})j");
  // An empty selection is written as null, not left out.
  EXPECT_EQ(bj::to_compact(ScreenState{}),
            R"({"screens":[],"selectedScreenId":null,"captureWindowOpen":false})");
}

TEST(BoundsText, DebugForm) {
  EXPECT_EQ(to_debug_text(Bounds{1, -2, 3, 4}), "Bounds { x: 1, y: -2, width: 3, height: 4 }");
}

// The largest accepted value is 4294967295, or 2^32 - 1. A lone sign, a trailing space and a
// hexadecimal prefix are all refused.
TEST(ScreenId, DecimalWithAnOptionalPlus) {
  EXPECT_EQ(parse_screen_id("2"), 2u);
  EXPECT_EQ(parse_screen_id("+2"), 2u);
  EXPECT_EQ(parse_screen_id("4294967295"), 4294967295u);
  for (const char* bad : {"abc", "-1", "", "+", "4294967296", "2 ", "0x2"}) {
    EXPECT_FALSE(parse_screen_id(bad)) << bad;
  }
}

TEST(ScreenId, ErrorsReadLikeUnsigned32BitDecimalParses) {
  const std::vector<std::pair<std::string, brisko::Result<std::uint32_t>>> cases = {
      {"7", 7u},
      {"+12", 12u},
      {"4294967295", 4294967295u},
      {"", brisko::fail("cannot parse integer from empty string")},
      {"abc", brisko::fail("invalid digit found in string")},
      {"-1", brisko::fail("invalid digit found in string")},
      {"+", brisko::fail("invalid digit found in string")},
      {"4294967296", brisko::fail("number too large to fit in target type")},
  };
  // Compares whole results, so a case checks either the value or the exact error text.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_screen_id(text), want) << text;
}
