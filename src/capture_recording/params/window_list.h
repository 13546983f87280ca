// The windows of other programs that can be recorded, with the capture side's targets of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "src/capture_recording/params/capture_target.h"
#include "src/screens/types.h"

namespace brisko::capture_recording {

// A rectangle in root coordinates.
struct CaptureRectOnRoot {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// What the window enumeration keeps of one window.
struct WindowEntry {
  std::string title;
  std::string owner;
  Bounds bounds;
  uint32_t window_id = 0;
  uint32_t process_id = 0;
};

// One window as the window system reports it, reduced to what the filter needs.
struct RawWindow {
  uint32_t id = 0;
  std::string title;
  std::optional<uint32_t> pid;
  std::string process_path;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool minimized = false;
  std::optional<uint32_t> desktop;
  bool desktop_or_dock = false;
};

// The filter of the enumeration: an entry for a window the user can record, or nothing for a
// window without a title, without a readable owning process, of the desktop or a dock, of this
// program itself, or not shown on the current desktop.
std::optional<WindowEntry> window_entry(const RawWindow& w, std::optional<uint32_t> current_desktop,
                                        uint32_t own_pid);

// The entries of the windows on the display.
std::vector<WindowEntry> enumerate_capture_windows();

// The window list: one pair for each window target the capture side offers that has an entry,
// in the capture side's order.
std::vector<WindowPair> list_capture_windows();

// The client area of window `id` (what its capture shows, without the window manager's frame)
// in root coordinates; none when the window is not there.
std::optional<CaptureRectOnRoot> window_client_rect(uint32_t id);

// Brings window `id` forward for its recording (the window manager restores it when it is
// minimised) and waits, at most `wait`, until the window is shown again: a minimised window has
// no picture to capture. Answers the window's title ("" when the window is not there, which the
// target's resolution reports); fails, naming the window, when it is still not shown.
Result<std::string> bring_window_forward(uint32_t id, std::chrono::milliseconds wait);

// The capture side's target for a capture target.
std::optional<LibraryTarget> find_screen_target(const screens::ScreenCaptureTarget& target,
                                                const std::vector<ScreenPair>& screens);
std::optional<LibraryTarget> find_screen_target(const screens::ScreenCaptureTarget& target,
                                                const std::vector<ScreenPair>& screens,
                                                const std::vector<WindowTarget>& windows);
// "Screen <id>" for a display, the window title for a window.
std::optional<std::string> capture_target_title(const screens::ScreenCaptureTarget& target,
                                                const std::vector<ScreenPair>& screens);

// The bodies of the window-list commands: the records alone, in list order.
Result<std::vector<CapturableWindow>> get_capturable_windows();

// The switched-off direct window and area recording commands.
inline constexpr const char* kDirectRecordingDisabled = "正在切换到捕获引擎库，暂时禁用";
Status start_window_recording(uint64_t window_handle, const std::string& output_path);
Status start_area_recording(const std::string& output_path, uint64_t screen_id,
                            const std::array<uint32_t, 4>& bounds);

}  // namespace brisko::capture_recording
