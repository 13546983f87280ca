/*
 * Puts the process-wide compensation zoom on windows, one by label, one as it is built, or all
 * that are open. Zoom goes by label, so a window must exist first; a failed zoom is only logged
 * and does not turn a successful build into an error.
 */
#include "libs/brisko-textscale/window_ext.h"

#include <cmath>
#include <limits>

#include "foundation/log.h"
#include "libs/brisko-textscale/factor.h"

namespace brisko::textscale {

void apply_text_scale_to_window(std::string_view label) {
  const double z = text_scale_compensation();
  if (std::abs(z - 1.0) < std::numeric_limits<double>::epsilon()) return;
  if (auto r = shell::set_zoom(label, z); !r) {
    log::warn(kWindowTarget, "⚠️ 窗口 \"{}\" 文本缩放补偿失败: {}", label, r.error());
    return;
  }
  log::debug(kWindowTarget, "✅ 已对窗口 \"{}\" 应用文本缩放补偿 zoom={:.3f}", label, z);
}

Status build_with_text_scale(const shell::WindowOptions& options) {
  if (auto r = shell::create_window(options); !r) return r;
  apply_text_scale_to_window(options.label);
  return ok();
}

void apply_text_scale_to_all_windows() {
  for (const auto& label : shell::window_labels()) apply_text_scale_to_window(label);
}

}  // namespace brisko::textscale
