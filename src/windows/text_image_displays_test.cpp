/*
 * Tests the helpers that decide where a new display window sits, how large it is, which ids are
 * accepted and how the page addresses are spelled. No window is opened: the first two tests run a
 * table of cases through one helper each, and the last compares accepted ids and finished
 * addresses.
 */
#include "src/windows/text_image_displays.h"

#include <gtest/gtest.h>

namespace brisko::windows {
namespace {

using screens::ScreenInfo;

ScreenInfo screen_at(int32_t x, int32_t y, double dpi) {
  ScreenInfo s;
  s.x = x;
  s.y = y;
  s.width = 1920;
  s.height = 1080;
  s.dpi = dpi;
  s.is_primary = true;
  return s;
}

TEST(DisplayWindows, SitHundredLogicalPixelsInsideThePrimaryScreensCorner) {
  struct Case {
    ScreenInfo screen;
    double x, y;
  };
  // The screen's corner is divided by its scale before the 100 is added: -1920 / 1.5 = -1280, and
  // 100 more gives -1180.
  const Case cases[] = {
      {screen_at(0, 0, 1.25), 100, 100},
      {screen_at(0, 0, 2.0), 100, 100},
      {screen_at(-1920, 0, 1.5), -1180, 100},
      {screen_at(1920, 1080, 1.0), 2020, 1180},
  };
  for (const auto& c : cases) {
    const auto at = display_position(c.screen);
    EXPECT_DOUBLE_EQ(at.x, c.x) << c.screen.x << " " << c.screen.dpi;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.screen.x << " " << c.screen.dpi;
  }
}

TEST(DisplayWindows, SizesTakeTheKindsDefaultsAndStayInsideItsLimits) {
  struct Case {
    DisplayKind kind;
    std::optional<double> w, h;
    double want_w, want_h;
  };
  // Each side is limited on its own: an image asked for at 5 x 3000 becomes 10 x 1920. A fraction
  // inside the limits stays unrounded.
  const Case cases[] = {
      {DisplayKind::Text, std::nullopt, std::nullopt, 400, 300},
      {DisplayKind::Image, std::nullopt, std::nullopt, 400, 400},
      {DisplayKind::Image, 5, 3000, 10, 1920},
      {DisplayKind::Text, 3000, 2000, 1920, 1080},
      {DisplayKind::Text, 50, -7, 100, 100},
      {DisplayKind::Image, 250.5, 120, 250.5, 120},
  };
  for (const auto& c : cases) {
    const auto s = display_size(c.kind, c.w, c.h);
    EXPECT_DOUBLE_EQ(s.width, c.want_w) << c.w.value_or(-1);
    EXPECT_DOUBLE_EQ(s.height, c.want_h) << c.h.value_or(-1);
  }
}

TEST(DisplayWindows, IdsAreLettersDigitsHyphensAndUnderscoresOnly) {
  for (const char* good : {"1735280000000", "a-b_C9"}) EXPECT_TRUE(check_overlay_id(good)) << good;
  for (const char* bad : {"", "1&autoStart=1", "../x", "a b", "x?y", "中"}) {
    EXPECT_FALSE(check_overlay_id(bad)) << bad;
  }
  // The address builders encode even an id that check_overlay_id refuses, so "a&b" cannot start a
  // second query parameter.
  EXPECT_EQ(display_url(DisplayKind::Text, "17"), "/text-display?displayId=17");
  EXPECT_EQ(display_url(DisplayKind::Image, "a&b"), "/image-display?displayId=a%26b");
  EXPECT_EQ(watermark_url(WatermarkKind::Image, "17 x"), "/image-watermark?watermarkId=17%20x");
  EXPECT_EQ(watermark_url(WatermarkKind::Text, "17"), "/text-watermark?watermarkId=17");
}

}  // namespace
}  // namespace brisko::windows
