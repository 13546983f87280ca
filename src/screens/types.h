// Records of the screen list and of what a recording captures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json_record.h"

#include "foundation/result.h"

namespace brisko::screens {

// A stored screen id: an unsigned 32-bit decimal, one leading '+' allowed. A text that is none
// fails with "invalid digit found in string" or the other texts of such a parse.
Result<std::uint32_t> parse_screen_id(std::string_view text);

// One screen that can be recorded.
struct ScreenInfo {
  uint32_t id = 0;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string device_name;
  std::string device_string;
  bool is_primary = false;
  double dpi = 1.0;
  uint32_t refresh_rate = 0;
  // The monitor the screen was matched with (the RandR monitor's name atom); kept in memory only.
  std::optional<uint32_t> monitor;

  bool operator==(const ScreenInfo&) const = default;
};

// What the screen manager hands out: the list, the selection (the decimal text of a screen's
// id) and whether the capture window is open.
struct ScreenState {
  std::vector<ScreenInfo> screens;
  std::optional<std::string> selected_screen_id;
  bool capture_window_open = false;

  bool operator==(const ScreenState&) const = default;
};

// A rectangle on one screen, in physical pixels from the screen's top-left corner.
struct Bounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const Bounds&) const = default;
};

// "Bounds { x: 1, y: 2, width: 3, height: 4 }", the form of log lines.
std::string to_debug_text(const Bounds& b);

// What to record: one window, one whole screen, or an area of a screen.
struct WindowCapture {
  uint32_t id = 0;  // the X window id
  bool operator==(const WindowCapture&) const = default;
};
struct ScreenCapture {
  uint32_t id = 0;  // a screen id
  bool operator==(const ScreenCapture&) const = default;
};
struct AreaCapture {
  uint32_t screen = 0;
  Bounds bounds;
  bool operator==(const AreaCapture&) const = default;
};
using ScreenCaptureTarget = std::variant<WindowCapture, ScreenCapture, AreaCapture>;

// One window offered for capture.
struct CapturableWindow {
  uint32_t id = 0;
  std::string owner_name;
  std::string name;
  Bounds bounds;
  uint32_t refresh_rate = 120;
  std::optional<std::string> icon;  // PNG in base64

  bool operator==(const CapturableWindow&) const = default;
};

// The screen-capture side's own targets: a display (a monitor) or a window.
struct DisplayTarget {
  uint32_t id = 0;
  std::string title;
  uint32_t monitor = 0;
  bool operator==(const DisplayTarget&) const = default;
};
struct WindowTarget {
  uint32_t id = 0;
  std::string title;
  bool operator==(const WindowTarget&) const = default;
};
using LibraryTarget = std::variant<DisplayTarget, WindowTarget>;

// "DisplayTarget { id: 1, title: \"LEFT\" }" and the like, for log lines.
std::string to_debug_text(const LibraryTarget& t);

}  // namespace brisko::screens

// JSON forms.
template <>
struct brisko::json::Record<brisko::screens::ScreenInfo> {
  using T = brisko::screens::ScreenInfo;
  static constexpr std::string_view expecting = "struct ScreenInfo";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("x", &T::x), field("y", &T::y),
      field("width", &T::width), field("height", &T::height), field("deviceName", &T::device_name),
      field("deviceString", &T::device_string), field("isPrimary", &T::is_primary),
      field("dpi", &T::dpi), field("refreshRate", &T::refresh_rate));
};

template <>
struct brisko::json::Record<brisko::screens::ScreenState> {
  using T = brisko::screens::ScreenState;
  static constexpr std::string_view expecting = "struct ScreenState";
  static constexpr auto fields = std::make_tuple(
      field("screens", &T::screens), field("selectedScreenId", &T::selected_screen_id),
      field("captureWindowOpen", &T::capture_window_open));
};

template <>
struct brisko::json::Record<brisko::screens::Bounds> {
  using T = brisko::screens::Bounds;
  static constexpr std::string_view expecting = "struct Bounds";
  static constexpr auto fields = std::make_tuple(
      field("x", &T::x), field("y", &T::y), field("width", &T::width), field("height", &T::height));
};

template <>
struct brisko::json::Record<brisko::screens::WindowCapture> {
  using T = brisko::screens::WindowCapture;
  static constexpr std::string_view expecting = "struct variant ScreenCaptureTarget::Window";
  static constexpr auto fields = std::make_tuple(field("id", &T::id));
};

template <>
struct brisko::json::Record<brisko::screens::ScreenCapture> {
  using T = brisko::screens::ScreenCapture;
  static constexpr std::string_view expecting = "struct variant ScreenCaptureTarget::Screen";
  static constexpr auto fields = std::make_tuple(field("id", &T::id));
};

template <>
struct brisko::json::Record<brisko::screens::AreaCapture> {
  using T = brisko::screens::AreaCapture;
  static constexpr std::string_view expecting = "struct variant ScreenCaptureTarget::Area";
  static constexpr auto fields =
      std::make_tuple(field("screen", &T::screen), field("bounds", &T::bounds));
};

template <>
struct brisko::json::Tagged<brisko::screens::ScreenCaptureTarget> {
  static constexpr std::string_view tag = "variant";
  static constexpr std::string_view expecting = "internally tagged enum ScreenCaptureTarget";
  static constexpr auto names = std::to_array<std::string_view>({"window", "screen", "area"});
};

template <>
struct brisko::json::Record<brisko::screens::CapturableWindow> {
  using T = brisko::screens::CapturableWindow;
  static constexpr std::string_view expecting = "struct CapturableWindow";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("owner_name", &T::owner_name),
                      field("name", &T::name), field("bounds", &T::bounds),
                      field("refresh_rate", &T::refresh_rate), field("icon", &T::icon));
};
