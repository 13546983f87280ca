// The camera preview windows and their states: the camera window `camera` (its page opens the
// camera itself) with `CameraPreviewManager`, and the legacy camera window `camera_legacy` (its
// page shows the frames of the WebSocket service) with `CameraLegacyState`; their screen
// choice and placement, and the routines that open and stop them.
//
// Every routine here blocks (it waits for the camera and for the shell's main thread): the
// commands run them on the runtime's blocking pool. A state's mutex is held only to read or
// swap its fields, never while waiting for a camera or a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/camera/feed.h"
#include "src/camera/websocket.h"
#include "src/screens/types.h"

namespace brisko::camera {

inline constexpr std::string_view kCameraWindowLabel = "camera";
inline constexpr std::string_view kCameraLegacyWindowLabel = "camera_legacy";
inline constexpr std::string_view kCameraWindowTitle = "摄像头预览";
// How long a stop waits for the feed to release its camera.
inline constexpr std::chrono::milliseconds kStopWait{3000};

// A copy of the screen state, or the screen manager's error text.
using ScreenSource = std::function<Result<screens::ScreenState>()>;

struct CameraPreviewManager : std::enable_shared_from_this<CameraPreviewManager> {
  ScreenSource screens;
  std::mutex mutex;  // guards feed (screens and timing are set before the first use)
  std::optional<CameraFeedHandle> feed;
  FeedTiming timing;
};

struct CameraLegacyState : std::enable_shared_from_this<CameraLegacyState> {
  ScreenSource screens;
  std::mutex mutex;  // guards feed, port and token
  std::optional<CameraFeedHandle> feed;
  uint16_t port = 0;  // the service's port at the last open; 0 before the first
  std::string token;  // the service's token at the last open
  FeedTiming timing;
  GlobalWebSocketManager* service = nullptr;  // the frame service's state (lives as long)
};

struct Placement {
  double scale = 1.0;
  uint32_t side = 300;  // window side, physical pixels
  int32_t side_signed = 300;
  int32_t margin = 20;
  int32_t x = 0, y = 0;  // top-left, physical pixels
};

// The selected screen (its id in decimal equals the selection), else the first primary one.
// With `log_steps` the legacy window's log lines are written on the way.
Result<screens::ScreenInfo> choose_camera_screen(const screens::ScreenState& state, bool log_steps);
// 300 x scale pixels, 20 x scale from the bottom-right corner (scale 1 unless dpi > 0.1).
Placement camera_placement(const screens::ScreenInfo& screen);
// "window.__CAMERA_WS_PORT__ = <port>; window.__CAMERA_WS_TOKEN__ = "<token>";"
std::string legacy_port_script(uint16_t port, const std::string& token);

Status create_camera_window(CameraPreviewManager& manager);
Status create_camera_legacy_window(const ScreenSource& screens, uint16_t port,
                                   const std::string& token);

// Stops the preview manager's feed (waiting up to kStopWait for the camera to be released) and
// closes the `camera` window. A feed whose thread has already ended counts as stopped.
Status stop_camera_impl(CameraPreviewManager& manager);
// The same; without `wait` the feed is asked to stop and not waited for.
Status stop_camera_impl(CameraPreviewManager& manager, bool wait);
// For the tray's quit and the main window's close: skipped (false) when the manager is busy.
bool try_stop_camera(CameraPreviewManager& manager);
// Closes the legacy window, stops its feed, clears the enabled flag and announces it.
Status stop_legacy_camera(CameraLegacyState& state);

// The commands' bodies.
Status set_camera_input(CameraPreviewManager& manager, const std::optional<std::string>& label);
Status show_camera_window(CameraPreviewManager& manager);
Status stop_camera(CameraPreviewManager& manager);
Status open_camera_legacy_window(CameraLegacyState& state, GlobalWebSocketManager* service,
                                 const std::string& camera_name);
Status close_camera_legacy_window(CameraLegacyState& state);
Result<uint16_t> get_camera_ws_port(CameraLegacyState& state);
// The service's path token as of the last open: pages connect to ws://127.0.0.1:<port>/<token>.
Result<std::string> get_camera_ws_token(CameraLegacyState& state);

}  // namespace brisko::camera
