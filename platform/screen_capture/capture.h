// Capture engines of the screen capture layer.
//
// Two engines deliver BGRA pictures to a recording's capture thread:
//  - the per-target capturer (`Capturer`, linux/shm_capturer.cpp; the recording's "Graphics
//    Capture" path): one screen, one area of a screen (cropped by the X server at grab time,
//    MIT-SHM) or one window (through Composite, following the window as it moves and
//    resizes). It paces itself a little above the recording's frame rate.
//  - the whole-monitor capturer (`DamageMonitorCapturer`, linux/damage_capturer.cpp; the
//    recording's "Desktop Duplication" path): one whole monitor, no cursor, repeating the last
//    picture while DAMAGE reports nothing changed on the monitor.
// X grabs carry no cursor: each picture says where its top-left corner lies on the desktop, so
// the caller can draw the cursor in at the right place.
// Every object here is used from one thread only (the capture thread that built it) and owns its
// own X connection.
//
// On a Wayland session the per-target capturer is the desktop's screen-cast portal instead
// (linux/portal_capturer.cpp): the desktop's own picker chooses the monitor or window, the
// pictures come over PipeWire with the cursor already in them, and an area is cut out of the
// monitor's pictures. The whole-monitor capturer exists only on X11.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::screen_capture {

// A rectangle in root-window (desktop) pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// One picture: `height` rows of `stride_bytes` bytes, each pixel B, G, R, A. The bytes are a
// view of the source's own buffer (the shared-memory segment of the grab), valid until the next
// call on the same source; a caller that keeps a picture copies it. So a picture costs no copy
// and no allocation until its consumer puts it where it needs it.
struct BgraFrame {
  std::span<const std::uint8_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride_bytes = 0;
  // Wall-clock time at which the picture was taken.
  std::chrono::system_clock::time_point display_time;
  // Root-window position of the picture's top-left pixel.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  // Where the source's time went for this picture (steady clock): waiting for its slot, and the
  // grab itself, from the request to the X server's reply. Zero where a source does not say.
  std::chrono::steady_clock::duration slot_wait{};
  std::chrono::steady_clock::duration grab_time{};
  // The desktop drew the cursor into the picture already (a screen cast); the caller must not
  // draw it again.
  bool cursor_included = false;
};

// Which system delivers the pictures.
enum class CaptureBackend {
  X11,     // MIT-SHM, Composite and DAMAGE on the X server of $DISPLAY
  Portal,  // the xdg-desktop-portal screen cast of a Wayland session, frames over PipeWire
};

// The backend for a session with these environment values: the portal on a Wayland session
// (WAYLAND_DISPLAY set and XDG_SESSION_TYPE "wayland"), X11 everywhere else (an X session, or
// a Wayland desktop the program was pointed at through XWayland on purpose).
CaptureBackend choose_backend(const char* wayland_display, const char* session_type);
// The backend of this process, from its environment, chosen once; the first call logs it.
CaptureBackend capture_backend();
const char* backend_name(CaptureBackend backend);

enum class TargetKind { Window, Screen, Area };

// What the Graphics Capture engine is asked for.
struct CaptureOptions {
  TargetKind kind = TargetKind::Screen;
  // Window targets: the X window id of the top-level client window.
  std::uint32_t window_id = 0;
  // Screen and area targets: the rectangle to grab, in root-window pixels.
  Rect rect;
  std::uint32_t frame_rate = 30;
};

// Error texts of a failed build; callers look for these words.
inline constexpr const char* kNotSupported = "NotSupported";
inline constexpr const char* kPermissionNotGranted = "PermissionNotGranted";
// The error of next_frame() once the recorded window has gone (closed or destroyed).
inline constexpr const char* kWindowClosed = "窗口已关闭";

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual Status start() = 0;
  // Blocks until the next frame is due and grabs it. An error text means the source has ended
  // (for example the window was closed); callers stop asking then.
  virtual Result<BgraFrame> next_frame() = 0;
  virtual void stop() = 0;
};

// Builds a capturer of this process's backend. X11: fails with kNotSupported when the X server
// lacks MIT-SHM (or Composite for a window), with another text when the target does not exist.
// Portal: nothing is asked of the desktop until start(), which runs the screen-cast handshake
// (the desktop's picker, unless a remembered choice answers it) and fails with a text the user
// can read when the user cancels, the desktop has no screen-cast portal, or it refuses.
Result<std::unique_ptr<Capturer>> build_capturer(const CaptureOptions& options);

// A monitor as the whole-monitor capturer knows it: RandR monitor name and its bounds at the time
// it was chosen. The name is used to find the monitor again after a layout change.
struct MonitorHandle {
  std::string name;
  Rect bounds;
};

class DamageMonitorCapturer {
 public:
  // "创建 Desktop Duplication 失败: <error>" on failure.
  static Result<DamageMonitorCapturer> start_for_monitor(const MonitorHandle& monitor);
  // The output-th monitor of the X screen (adapter is always 0 on X).
  static Result<DamageMonitorCapturer> start(std::uint32_t adapter, std::uint32_t output);

  DamageMonitorCapturer(DamageMonitorCapturer&&) noexcept;
  DamageMonitorCapturer& operator=(DamageMonitorCapturer&&) noexcept;
  ~DamageMonitorCapturer();

  // Marks the capturer started and drops black pictures of the start (at most 10).
  void warm_up();
  void stop();
  bool started() const;

  // The monitor's next picture, or nothing (logged) when it cannot be taken. While nothing
  // changed on the monitor the last picture is repeated without a new grab. Paced at about
  // 60 pictures a second.
  std::optional<BgraFrame> capture_frame();

  // The monitor's current bounds in root-window pixels (they change with the layout).
  Rect bounds() const;

  // Counts for tests and benchmarks: grabs made and pictures repeated.
  std::uint64_t grab_count() const;
  std::uint64_t repeat_count() const;

  struct Impl;

 private:
  explicit DamageMonitorCapturer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a picture counts as black for the warm-up: fewer than 1% of sampled pixels brighter
// than 5 in any colour.
bool is_black_image(const std::uint8_t* data, std::size_t length_bytes);

}  // namespace brisko::platform::screen_capture
