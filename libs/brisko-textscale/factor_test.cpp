/*
 * Pins the two pure rules with exact values, without reading the desktop's setting.
 */
#include "libs/brisko-textscale/factor.h"

#include <gtest/gtest.h>

namespace brisko::textscale {
namespace {

TEST(TextScaleFactor, PercentagesOutsideOneToFiveHundredGiveOne) {
  struct Case {
    std::optional<double> desktop;
    double factor;
  };
  // Both ends of the range count: 1.0 and 5.0 pass, 0.99 and 5.01 fall back to 1.0. The percentage
  // is rounded to a whole number, so 1.249999 is 124.9999 %, becomes 125 % and gives 1.25.
  const Case cases[] = {
      {std::nullopt, 1.0}, {1.0, 1.0}, {0.0, 1.0},   {0.99, 1.0}, {5.01, 1.0},
      {5.0, 5.0},          {1.5, 1.5}, {1.25, 1.25}, {-2.0, 1.0}, {1.249999, 1.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(text_scale_factor_from(c.desktop), c.factor)
        << (c.desktop ? std::to_string(*c.desktop) : "none");
  }
  EXPECT_DOUBLE_EQ(text_scale_factor_from(std::numeric_limits<double>::quiet_NaN()), 1.0);
  EXPECT_DOUBLE_EQ(text_scale_factor_from(std::numeric_limits<double>::infinity()), 1.0);
}

TEST(TextScaleFactor, CompensationIsTheInverseOfTheFactor) {
  EXPECT_DOUBLE_EQ(compensation_for(1.0), 1.0);
  EXPECT_DOUBLE_EQ(compensation_for(5.0), 0.2);
  EXPECT_DOUBLE_EQ(compensation_for(1.25), 0.8);
  EXPECT_NEAR(compensation_for(1.5), 0.6666667, 1e-6);
}

}  // namespace
}  // namespace brisko::textscale
