/*
 * Computes the zoom that cancels the desktop's text scaling: the setting is reduced to a factor
 * from 1.0 to 5.0, inverted, and kept for the life of the process, so later changes to it are not
 * picked up.
 */
#include "libs/brisko-textscale/factor.h"

#include <cmath>
#include <limits>

#include "foundation/log.h"
#include "platform/os_info/os_info.h"

namespace brisko::textscale {
namespace {
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
}

double text_scale_factor_from(std::optional<double> desktop_factor) {
  if (!desktop_factor || !std::isfinite(*desktop_factor)) return 1.0;
  // Whole percent, as the setting is stored: 1.25 is 125.
  const double percent = std::round(*desktop_factor * 100.0);
  // Checked after rounding: 5.004 becomes 500 and is accepted as 5.0, while 0.99 becomes 99 and
  // falls back to 1.0.
  if (percent < 100.0 || percent > 500.0) return 1.0;
  return percent / 100.0;
}

double read_text_scale_factor() {
  return text_scale_factor_from(platform::os_info::desktop_text_scale());
}

double compensation_for(double factor) {
  if (std::abs(factor - 1.0) < kEpsilon) return 1.0;
  // A factor of 1.25 gives a zoom of 0.8.
  return 1.0 / factor;
}

double text_scale_compensation() {
  // Initialised exactly once; callers that arrive meanwhile wait and read the same value.
  static const double value = [] {
    const double factor = read_text_scale_factor();
    const double z = compensation_for(factor);
    if (std::abs(factor - 1.0) >= kEpsilon) {
      log::info(kFactorTarget, "📐 系统文本大小 {:.0f}%，WebView 补偿 zoom={:.3f}", factor * 100.0,
                z);
    }
    return z;
  }();
  return value;
}

}  // namespace brisko::textscale
