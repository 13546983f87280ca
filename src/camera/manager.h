// The camera overlay's process-wide display style and enabled flag. The pages draw the overlay
// themselves; the native side stores the style and tells every window when it changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json_record.h"
#include "foundation/result.h"

namespace brisko::camera {

enum class CameraDisplayStyle { Off, Rectangle, Circle };

struct CameraStatus {
  bool enabled = false;
  CameraDisplayStyle style = CameraDisplayStyle::Rectangle;
};

std::string_view style_name(CameraDisplayStyle style);
// Lower-cases the whole text, then matches "off", "rectangle" or "circle".
std::optional<CameraDisplayStyle> parse_camera_display_style(std::string_view text);

// A copy of the stored style text ("rectangle" until it is first set).
std::string current_camera_display_style();
// Whether the camera is enabled (false until the legacy camera window opens).
bool camera_enabled_flag();
// Written by the legacy camera window; sends "camera-enabled-change" with the new value and
// returns the emit's error, which callers may ignore.
Status set_camera_enabled_flag(bool enabled);

// Stores `style` as given, then sends "camera-style-change" to every window. Fails with
// "无效的样式: <text>" when the text names no style (the text stays stored), and with
// "发送样式变化事件失败: <error>" when the event cannot be sent.
Status set_camera_display_style_impl(std::string_view style);

// The stored style; a text that names no style reads as rectangle.
CameraDisplayStyle get_camera_display_style();
CameraStatus get_camera_status();

}  // namespace brisko::camera

template <>
struct brisko::json::Enum<brisko::camera::CameraDisplayStyle> {
  using S = brisko::camera::CameraDisplayStyle;
  static constexpr auto variants = std::to_array<brisko::json::Variant<S>>(
      {{"off", S::Off}, {"rectangle", S::Rectangle}, {"circle", S::Circle}});
};

template <>
struct brisko::json::Record<brisko::camera::CameraStatus> {
  using S = brisko::camera::CameraStatus;
  static constexpr std::string_view expecting = "struct CameraStatus";
  static constexpr auto fields = std::make_tuple(brisko::json::field("enabled", &S::enabled),
                                                 brisko::json::field("style", &S::style));
};
