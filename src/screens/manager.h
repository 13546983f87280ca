// The screen list and the selected screen, kept for the whole process and handed out as copies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "src/screens/types.h"

namespace brisko::screens {

inline constexpr std::string_view kManagerLogTarget = "recorder_lib::models::screen::manager";

// A monitor as the application shell (GTK) reports it: physical position and size and the
// scale factor it applies.
struct ShellMonitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

// The shell's monitor list. The desktop shell installs one at start-up; without one (headless
// tools, tests) the list is empty and every screen keeps the scale of the X server.
using ShellMonitorSource = std::function<Result<std::vector<ShellMonitor>>()>;
void set_shell_monitor_source(ShellMonitorSource source);
Result<std::vector<ShellMonitor>> shell_monitors();

class ScreenManager {
 public:
  ScreenManager();

  ScreenState get_state() const;
  Result<std::vector<ScreenInfo>> get_cached_screens() const;
  // The selected screen, else the primary one.
  Result<ScreenInfo> get_selected_screen() const;
  // Stores a freshly enumerated list and keeps, clears or makes the selection.
  Result<ScreenState> auto_select_screen(std::vector<ScreenInfo> screens);
  // Selects the screen whose id written in decimal is exactly `id_text`.
  Result<ScreenState> select_screen_by_id(const std::string& id_text);

 private:
  struct Fields {
    std::vector<ScreenInfo> screens;
    std::optional<std::string> selected_id;
    bool capture_window_open = false;
  };
  ScreenState copy_locked() const;

  // Guards fields_.
  mutable std::mutex mutex_;
  Fields fields_;
};

// The decimal text of a screen id, as the selection stores it.
std::string id_text(uint32_t id);

// The selected screen of `state`, else its primary one; null when it has neither.
const ScreenInfo* selected_or_primary(const ScreenState& state);

// The shortest text of a number that keeps at least one decimal: 1.0, 1.25.
std::string format_dpi(double dpi);

// Enumerates the screens, stores them in the manager and answers its new state.
Result<ScreenState> refresh_screens_from_monitors(ScreenManager& manager);

}  // namespace brisko::screens
