/*
 * Checks monitor listing against a real X server and the resource parser on plain strings. The
 * first two tests each bring up their own `TwoMonitorX` server and pass its display to
 * `list_monitors`, so they don't depend on the desktop they run on. The last two need no such
 * server.
 */
#include "platform/screen_capture/monitors.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/two_monitor_x.h"

namespace sc = brisko::platform::screen_capture;

TEST(Monitors, TwoMonitorServerListsBothWithGeometryPrimaryAndRates) {
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok()) << "Xvfb with two monitors could not be set up";
  auto monitors = sc::list_monitors(x.display());
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  // The two entries are matched by name, so the test doesn't rely on the order in which the server
  // lists them.
  const auto& left = (*monitors)[0].name == "LEFT" ? (*monitors)[0] : (*monitors)[1];
  const auto& right = (*monitors)[0].name == "LEFT" ? (*monitors)[1] : (*monitors)[0];
  EXPECT_EQ(left.name, "LEFT");
  EXPECT_EQ(right.name, "RIGHT");
  EXPECT_EQ(left.x, 0);
  EXPECT_EQ(right.x, 1920);
  EXPECT_EQ(right.y, 0);
  EXPECT_EQ(right.width, 1920u);
  EXPECT_EQ(right.height, 1080u);
  EXPECT_EQ(right.width_mm, 508u);
  EXPECT_TRUE(left.primary);
  EXPECT_FALSE(right.primary);
  EXPECT_EQ(left.outputs, std::vector<std::string>{"screen"});
  // RIGHT has no output, hence no mode to compute a rate from, and must get the default rate.
  EXPECT_TRUE(right.outputs.empty());
  EXPECT_GT(left.refresh_rate_hz, 0u);
  EXPECT_EQ(right.refresh_rate_hz, sc::kDefaultRefreshRateHz);
  EXPECT_NE(left.id, right.id);
  EXPECT_FALSE(left.adapter.empty());
  EXPECT_DOUBLE_EQ(left.scale, 1.0);

  // The ids are stable across enumerations.
  auto again = sc::list_monitors(x.display());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].id, (*monitors)[0].id);
  EXPECT_EQ((*again)[1].id, (*monitors)[1].id);
}

TEST(Monitors, ScaleFollowsXftDpiResource) {
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok());
  // `xrdb` stores the text as the root window's resource property, where `list_monitors` reads it:
  // 144 / 96 = 1.5 for each monitor.
  auto r = brisko::testing::run({"xrdb", "-display", x.display(), "-load", "-"}, "Xft.dpi: 144\n");
  if (r.exit_code != 0) GTEST_SKIP() << "xrdb is not available: " << r.err;
  auto monitors = sc::list_monitors(x.display());
  ASSERT_TRUE(monitors.has_value());
  for (const auto& m : *monitors) EXPECT_DOUBLE_EQ(m.scale, 1.5);
}

TEST(Monitors, XftDpiParsing) {
  EXPECT_EQ(sc::xft_dpi_from_resources("Xft.dpi:\t120\n"), 120.0);
  // Covers a blank before the colon and unrelated keys on either side.
  EXPECT_EQ(sc::xft_dpi_from_resources("Xcursor.size: 24\nXft.dpi : 96\nXft.hinting: 1\n"), 96.0);
  // The key must match whole; a longer key with the same beginning doesn't count.
  EXPECT_EQ(sc::xft_dpi_from_resources("Xft.dpi2: 120\n"), std::nullopt);
  EXPECT_EQ(sc::xft_dpi_from_resources("Xft.dpi: big\n"), std::nullopt);
  EXPECT_EQ(sc::xft_dpi_from_resources(""), std::nullopt);
}

TEST(Monitors, UnreachableDisplayIsAnError) {
  auto r = sc::list_monitors(":9999");
  ASSERT_FALSE(r.has_value());
  // The message must name the display that was tried.
  EXPECT_NE(r.error().find(":9999"), std::string::npos);
}
