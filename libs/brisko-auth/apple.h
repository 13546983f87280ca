// Apple sign-in window: the application's own page "/sign-in-apple" in a window labelled
// "apple-sign-in", centred on the primary monitor; opening it closes every WeChat sign-in
// window first. The page runs the sign-in itself; this side only opens and places the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/runtime.h"

namespace brisko::auth {

inline constexpr std::string_view kAppleLabel = "apple-sign-in";
inline constexpr double kAppleDefaultWidth = 980;
inline constexpr double kAppleDefaultHeight = 690;
// A window size outside these bounds is brought inside them.
inline constexpr int kAppleMinWidth = 320, kAppleMaxWidth = 3840;
inline constexpr int kAppleMinHeight = 240, kAppleMaxHeight = 2160;

bool is_wechat_sign_in_label(std::string_view label);

// The page's address; the mode travels percent-encoded as one query value.
std::string apple_sign_in_page(std::string_view mode);

struct LogicalSize {
  int width = 0;
  int height = 0;
};
// Defaults for absent values, clamped to the bounds; a number that is not finite is refused.
Result<LogicalSize> apple_window_size(std::optional<double> width, std::optional<double> height);

struct LogicalPoint {
  int x = 0;
  int y = 0;
};
// The position that centres a window of `size` logical pixels on a monitor given in physical
// pixels with its scale factor.
LogicalPoint centred_on_monitor(int monitor_x, int monitor_y, int monitor_width, int monitor_height,
                                double scale, LogicalSize size);

runtime::awaitable<Status> show_apple_sign_in_window(std::string mode,
                                                     std::optional<double> window_width,
                                                     std::optional<double> window_height);

}  // namespace brisko::auth
