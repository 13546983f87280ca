// What a capture target resolves to before a recording starts, and the request handed to the
// capture engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "src/capture_recording/resolution/video_resolution.h"
#include "src/screens/types.h"

namespace brisko::capture_recording {

using screens::Bounds;
using screens::CapturableWindow;
using screens::DisplayTarget;
using screens::LibraryTarget;
using screens::ScreenInfo;
using screens::WindowTarget;

inline constexpr std::string_view kLogTarget = "recorder_lib::capture_recording";

// The settings' resolution text as a resolution; anything unknown is `Captured` (logged).
VideoResolution parse_output_resolution(std::string_view text);

// An area of a screen in pixels from the screen's top-left corner.
struct CropArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CropArea&) const = default;
};

struct CaptureRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CaptureRect&) const = default;
};

struct ResolvedCaptureTarget {
  LibraryTarget library_target;
  std::optional<CropArea> crop_area;
  // The RandR monitor of the screen, or the one nearest to the window.
  std::optional<uint32_t> monitor;
  CaptureRect rect;
};

// The largest edge a window recording may have after rounding to even: the H.264 level 6.2
// limit that encoders accept.
inline constexpr uint32_t kMaxWindowEdge = 8192;
// The rectangle of a screen whose monitor is gone by the time the recording starts.
inline constexpr CaptureRect kFallbackScreenRect{0, 0, 1920, 1080};

// One window of the window list with the capture side's target of it.
using WindowPair = std::pair<CapturableWindow, WindowTarget>;
using ScreenPair = std::pair<ScreenInfo, DisplayTarget>;

// The world a resolution looks at, read fresh when a recording starts.
struct ResolutionInputs {
  std::vector<WindowPair> windows;
  // The capture side's window targets (the window list is built from these).
  std::vector<WindowTarget> window_targets;
  std::vector<ScreenPair> screens;
  // Monitor rectangles by id.
  std::vector<std::pair<uint32_t, CaptureRect>> monitors;
};

Result<ResolvedCaptureTarget> resolve_capture_target(const screens::ScreenCaptureTarget& target,
                                                     const ResolutionInputs& inputs);
// Reads the inputs from the X server, then resolves.
Result<ResolvedCaptureTarget> resolve_capture_target(const screens::ScreenCaptureTarget& target,
                                                     const std::vector<ScreenInfo>& cached_screens);

// Owner names of the desktop's own windows, which get a debug note only.
bool is_system_window(std::string_view owner_name);

enum class FrameType { Bgra, Rgba };

// The request handed to the capture engine whenever a capturer is built.
struct CaptureOptions {
  uint32_t frame_rate = 30;
  bool show_cursor = true;
  bool show_highlight = false;
  LibraryTarget target;
  std::optional<CropArea> crop_area;
  FrameType frame_type = FrameType::Bgra;
  VideoResolution output_resolution = VideoResolution::Captured;
  std::vector<LibraryTarget> excluded_targets;
  bool capture_audio = false;
  bool exclude_own_audio = true;
};

// What build_capture_options reads of the capture being prepared.
struct CaptureOptionsRequest {
  int target_kind = 1;  // 0 window, 1 screen, 2 area
  uint32_t target_window_id = 0;
  uint32_t frame_rate = 30;
  bool draw_cursor = true;
  std::optional<FrameType> frame_type;
  std::optional<VideoResolution> output_resolution;
};

CaptureOptions build_capture_options(const CaptureOptionsRequest& request,
                                     const LibraryTarget& library_target,
                                     const std::optional<CropArea>& crop_area,
                                     const std::vector<WindowPair>& windows);
CaptureOptions build_capture_options(const CaptureOptionsRequest& request,
                                     const LibraryTarget& library_target,
                                     const std::optional<CropArea>& crop_area);

}  // namespace brisko::capture_recording
