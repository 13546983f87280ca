/*
 * Checks the placement arithmetic and the screen choice behind the overlay windows, with
 * hand-built screens and no window opened. Table rows cover different scales and screens left or
 * right of the origin, so an offset lost or scaled twice shows up as a wrong number. The lookups
 * are tried with a match, with an unknown id and with no primary screen to fall back on.
 */
#include "src/windows/overlay_windows.h"

#include <gtest/gtest.h>

namespace brisko::windows {
namespace {

using screens::ScreenInfo;
using screens::ScreenState;

ScreenInfo screen(uint32_t id, int32_t x, int32_t y, uint32_t w, uint32_t h, double dpi,
                  bool primary) {
  ScreenInfo s;
  s.id = id;
  s.name = "S" + std::to_string(id);
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.dpi = dpi;
  s.is_primary = primary;
  return s;
}

TEST(RecordingToolbar, SitsCentredEightyLogicalPixelsAboveTheScreensBottom) {
  struct Case {
    ScreenInfo screen;
    double width;
    uint32_t w, h;
    double x, y;
  };
  // First row: 280 x 1.5 = 420 wide and 40 x 1.5 = 60 high; x is (2560 - 420) / 2 = 1070, and y is
  // 1440 - 120 - 60 = 1260, the 80-pixel gap being scaled too.
  const Case cases[] = {
      {screen(1, 0, 0, 2560, 1440, 1.5, true), 280, 420, 60, 1070, 1260},
      {screen(2, -1920, 0, 1920, 1080, 1.0, false), 280, 280, 40, -1100, 960},
      {screen(3, 1920, 0, 1920, 1080, 1.0, false), 260, 260, 40, 1920 + 830, 960},
      {screen(4, 0, 0, 1920, 1080, 1.25, true), 280, 350, 50, 785, 930},
  };
  for (const auto& c : cases) {
    const auto g = toolbar_geometry(c.screen, c.width);
    EXPECT_EQ(g.width_px, c.w) << c.screen.id;
    EXPECT_EQ(g.height_px, c.h) << c.screen.id;
    EXPECT_DOUBLE_EQ(g.x, c.x) << c.screen.id;
    EXPECT_DOUBLE_EQ(g.y, c.y) << c.screen.id;
  }
}

TEST(RecordingToolbar, TakesTheSelectedScreenElseThePrimaryOne) {
  ScreenState state;
  state.screens = {screen(1, 0, 0, 1920, 1080, 1, true), screen(2, 1920, 0, 1920, 1080, 1, false)};
  state.selected_screen_id = "2";
  EXPECT_EQ(toolbar_screen(state)->id, 2u);
  state.selected_screen_id = "7";
  EXPECT_EQ(toolbar_screen(state)->id, 1u);
  state.selected_screen_id = "02";  // the id written in decimal, exactly
  EXPECT_EQ(toolbar_screen(state)->id, 1u);
  state.selected_screen_id.reset();
  EXPECT_EQ(toolbar_screen(state)->id, 1u);
  // With no primary screen left and no selection, the result is empty although the list still
  // holds two screens.
  state.screens[0].is_primary = false;
  EXPECT_FALSE(toolbar_screen(state));
  EXPECT_FALSE(toolbar_screen(ScreenState{}));
}

TEST(CaptureArea, CoversTheNamedScreenElseThePrimaryOne) {
  const std::vector<ScreenInfo> screens = {screen(1, 0, 0, 1920, 1080, 1, true),
                                           screen(2, -1920, 0, 1920, 1080, 1.25, false)};
  EXPECT_EQ(screen_or_primary(screens, 2)->x, -1920);
  EXPECT_EQ(screen_or_primary(screens, 9)->id, 1u);
  EXPECT_EQ(screen_or_primary(screens, std::nullopt)->id, 1u);
  EXPECT_FALSE(screen_or_primary({screen(2, 0, 0, 10, 10, 1, false)}, std::nullopt));
}

TEST(AreaBorder, FrameLiesAroundTheAreaOnItsScreen) {
  struct Case {
    double scale;
    int32_t sx;
    int32_t bw, off, x, y;
    uint32_t w, h;
    double lx, ly, lw, lh;
  };
  // Second row: x is 1920 + 100 - 3 = 2017, the width is 800 + 2 x 6 = 812, and the logical values
  // are these divided by 1.5. At 1.25 and 1.75 the offset is a whole number, 2 and 3.
  const Case cases[] = {
      {1.0, 0, 4, 2, 98, 48, 808, 608, 98, 48, 808, 608},
      {1.5, 1920, 6, 3, 2017, 47, 812, 612, 1344.67, 31.33, 541.33, 408.0},
      {1.25, 0, 5, 2, 98, 48, 810, 610, 78.4, 38.4, 648, 488},
      {1.75, 0, 7, 3, 97, 47, 814, 614, 55.43, 26.86, 465.14, 350.86},
  };
  for (const auto& c : cases) {
    const auto g = border_geometry(100, 50, 800, 600, c.sx, 0, c.scale);
    EXPECT_EQ(g.border_px, c.bw) << c.scale;
    EXPECT_EQ(g.offset_px, c.off) << c.scale;
    EXPECT_EQ(g.x, c.x) << c.scale;
    EXPECT_EQ(g.y, c.y) << c.scale;
    EXPECT_EQ(g.width, c.w) << c.scale;
    EXPECT_EQ(g.height, c.h) << c.scale;
    // The expected logical values are rounded to two decimals, hence the tolerance.
    EXPECT_NEAR(g.logical_x, c.lx, 0.01) << c.scale;
    EXPECT_NEAR(g.logical_y, c.ly, 0.01) << c.scale;
    EXPECT_NEAR(g.logical_width, c.lw, 0.01) << c.scale;
    EXPECT_NEAR(g.logical_height, c.lh, 0.01) << c.scale;
  }
}

TEST(AreaBorder, StyleSheetDrawsTheDashedLineInsideTheEdge) {
  EXPECT_NE(kBorderStyleScript.find("outline:2px dashed #3b82f6"), std::string_view::npos);
  // The negative offset pulls the 2-pixel outline inward; drawn outside the page's edge it would
  // be cut off by the window.
  EXPECT_NE(kBorderStyleScript.find("outline-offset:-2px"), std::string_view::npos);
  EXPECT_NE(kBorderStyleScript.find("pointer-events:none"), std::string_view::npos);
}

}  // namespace
}  // namespace brisko::windows
