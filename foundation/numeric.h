// Number conversions with defined results for every input.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace brisko {

// A float as a 32-bit integer: truncated toward zero, saturated at the type's limits, NaN as 0.
inline std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace brisko
