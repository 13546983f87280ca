// Text-scale compensation: the desktop's text-scaling factor enlarges the text of every web
// view, while the pages are laid out for fixed window sizes. Each web-view window the program
// builds gets the inverse of that factor as its zoom, which cancels the enlargement.
//
// The factor is read once per process, at the first call of text_scale_compensation() from
// any thread; later changes of the desktop setting have no effect until the next start.
#pragma once

#include <optional>
#include <string_view>

namespace brisko::textscale {

inline constexpr std::string_view kFactorTarget = "brisko_textscale::factor";

// The factor as a percentage between 100 and 500 maps to percentage / 100; anything else
// (missing, below 100 %, above 500 %) is 1.0.
double text_scale_factor_from(std::optional<double> desktop_factor);
// The desktop's factor under that rule; never fails (1.0 on any problem).
double read_text_scale_factor();
// 1.0 for a factor of 1.0, else 1 / factor.
double compensation_for(double factor);
// The process-wide compensation zoom, computed on the first call (logged at Info when it is
// not 1.0) and kept for the life of the process.
double text_scale_compensation();

}  // namespace brisko::textscale
