/*
 * Checks the pen toolbar's rectangle at several scales and screen origins.
 */
#include "src/windows/pen_windows.h"

#include <gtest/gtest.h>

namespace brisko::windows {
namespace {

TEST(PenToolbar, IsCentredTenLogicalPixelsBelowTheScreensTop) {
  struct Case {
    int32_t x, y;
    uint32_t w, h;
    double dpi;
    PenToolbarGeometry want;
  };
  // Third row: 50 x 1.25 = 62.5 and 10 x 1.25 = 12.5 lose their fractions, giving 62 and 12. Last
  // row: x is -1920 + 685 = -1235.
  const Case cases[] = {
      {0, 0, 1920, 1080, 1.0, {550, 50, 685, 10}},
      {0, 0, 2880, 1620, 1.5, {825, 75, 1027, 15}},
      {1920, 0, 2560, 1440, 1.25, {687, 62, 2856, 12}},
      {-1920, 100, 1920, 1080, 1.0, {550, 50, -1235, 110}},
  };
  for (const auto& c : cases) {
    screens::ScreenInfo s;
    s.x = c.x;
    s.y = c.y;
    s.width = c.w;
    s.height = c.h;
    s.dpi = c.dpi;
    EXPECT_EQ(pen_toolbar_geometry(s), c.want) << c.x << " " << c.dpi;
  }
}

}  // namespace
}  // namespace brisko::windows
