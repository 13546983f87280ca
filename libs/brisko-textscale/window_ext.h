// Applies the text-scale compensation (factor.h) to the program's web-view windows.
#pragma once

#include <string_view>

#include "foundation/result.h"
#include "platform/shell/shell.h"

namespace brisko::textscale {

inline constexpr std::string_view kWindowTarget = "brisko_textscale::window_ext";

// Sets the compensation as the window's zoom; nothing when it is 1.0. A refused zoom is
// logged as a warning and the window is used as it is.
void apply_text_scale_to_window(std::string_view label);
// Builds the window; on success applies the compensation to it. A build error is returned
// unchanged.
Status build_with_text_scale(const shell::WindowOptions& options);
// Applies the compensation to every window open now (the set-up step's last step).
void apply_text_scale_to_all_windows();

}  // namespace brisko::textscale
