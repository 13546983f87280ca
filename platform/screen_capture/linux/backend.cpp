// The choice between the X11 and the portal backend, made once per process.
#include <cstdlib>
#include <string_view>

#include "foundation/log.h"
#include "platform/screen_capture/capture.h"
#include "platform/screen_capture/linux/backends.h"

namespace brisko::platform::screen_capture {

CaptureBackend choose_backend(const char* wayland_display, const char* session_type) {
  const bool wayland_display_set = wayland_display != nullptr && *wayland_display != '\0';
  const bool wayland_session =
      session_type != nullptr && std::string_view(session_type) == "wayland";
  // Both must hold: a Wayland desktop whose session type says "x11" was asked to be treated as
  // X11 (the pictures then come through XWayland, as before).
  return wayland_display_set && wayland_session ? CaptureBackend::Portal : CaptureBackend::X11;
}

CaptureBackend capture_backend() {
  static const CaptureBackend backend = [] {
    const CaptureBackend chosen =
        choose_backend(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
    log::info("recorder_lib::capture_recording", "🖥️ 屏幕捕获后端: {}",
              backend_name(chosen));
    return chosen;
  }();
  return backend;
}

const char* backend_name(CaptureBackend backend) {
  return backend == CaptureBackend::Portal ? "Wayland (xdg-desktop-portal ScreenCast + PipeWire)"
                                           : "X11 (MIT-SHM, Composite, DAMAGE)";
}

Result<std::unique_ptr<Capturer>> build_capturer(const CaptureOptions& options) {
  if (capture_backend() == CaptureBackend::Portal) return build_portal_capturer(options);
  return build_x11_capturer(options);
}

}  // namespace brisko::platform::screen_capture
