#include "src/camera/manager.h"

#include <mutex>

#include "foundation/log.h"
#include "foundation/text.h"
#include "src/lib/typed_events/typed_events.h"

namespace brisko::camera {
namespace {

constexpr std::string_view kTarget = "recorder_lib::models::camera::manager";

struct StyleHolder {
  // Guards text.
  std::mutex mutex;
  std::string text = "rectangle";
};
StyleHolder& style_holder() {
  static StyleHolder holder;
  return holder;
}

struct FlagHolder {
  // Guards enabled.
  std::mutex mutex;
  bool enabled = false;
};
FlagHolder& flag_holder() {
  static FlagHolder holder;
  return holder;
}

}  // namespace

std::string_view style_name(CameraDisplayStyle style) {
  switch (style) {
    case CameraDisplayStyle::Off:
      return "off";
    case CameraDisplayStyle::Circle:
      return "circle";
    case CameraDisplayStyle::Rectangle:
      break;
  }
  return "rectangle";
}

std::optional<CameraDisplayStyle> parse_camera_display_style(std::string_view text) {
  // Lower-casing for the match against the three names. Only ASCII letters need folding: no
  // other character lower-cases to a text made of the letters of "off", "rectangle" and
  // "circle" alone (the Kelvin sign gives "k", a dotted capital I gives "i" plus a combining dot).
  const std::string l = text::lower(text);
  if (l == "off") return CameraDisplayStyle::Off;
  if (l == "rectangle") return CameraDisplayStyle::Rectangle;
  if (l == "circle") return CameraDisplayStyle::Circle;
  return std::nullopt;
}

std::string current_camera_display_style() {
  auto& h = style_holder();
  std::lock_guard lock(h.mutex);
  return h.text;
}

bool camera_enabled_flag() {
  auto& h = flag_holder();
  std::lock_guard lock(h.mutex);
  return h.enabled;
}

Status set_camera_enabled_flag(bool enabled) {
  {
    auto& h = flag_holder();
    std::lock_guard lock(h.mutex);
    h.enabled = enabled;
  }
  return lib::emit_typed(lib::CameraEnabledChange{enabled});
}

Status set_camera_display_style_impl(std::string_view style) {
  {
    auto& h = style_holder();
    std::lock_guard lock(h.mutex);
    h.text = std::string(style);
  }
  auto parsed = parse_camera_display_style(style);
  if (!parsed) return fail("无效的样式: " + std::string(style));
  if (auto sent = lib::emit_typed(lib::CameraStyleChange{std::string(style_name(*parsed))});
      !sent) {
    log::error(kTarget, "❌ 发送样式变化事件失败: {}", sent.error());
    return fail("发送样式变化事件失败: " + sent.error());
  }
  return ok();
}

CameraDisplayStyle get_camera_display_style() {
  return parse_camera_display_style(current_camera_display_style())
      .value_or(CameraDisplayStyle::Rectangle);
}

CameraStatus get_camera_status() {
  const bool enabled = camera_enabled_flag();
  return {enabled, get_camera_display_style()};
}

}  // namespace brisko::camera
