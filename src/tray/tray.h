// The tray icon `main` and its menu: show the main window, choose the click effect, switch the
// cursor trail, quit (asking first while a recording runs). The menu follows the click-show
// manager, whoever changes it: the tray's own tasks rebuild it at once, and a loop rebuilds it
// within half a second of any other change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "foundation/runtime.h"
#include "platform/tray/tray.h"
#include "src/click_show/manager.h"

namespace brisko::tray {

inline constexpr std::string_view kTarget = "recorder_lib";
inline constexpr std::string_view kTrayId = "main";

// The menu for this click-show state, in display order, with "✓ " before the active items and
// two blanks before the others.
platform::tray::Menu build_tray_menu(std::string_view current_effect_id, bool trail_enabled);

// The screens as the trail needs them: the selected screen id (as stored, decimal text) and
// the list with each screen's primary flag.
struct ScreenChoice {
  std::optional<std::string> selected_screen_id;
  struct Screen {
    std::uint32_t id = 0;
    bool primary = false;
  };
  std::vector<Screen> screens;
};

// What the tray asks of the rest of the program. Missing functions count as "not available":
// no recording runs, and the operations fail with a logged error.
struct TrayServices {
  std::function<void()> show_main_window;  // show and focus `screen`; failures ignored
  std::function<bool()> is_recording;
  std::function<void(int code)> exit_app;
  std::function<runtime::awaitable<Status>(std::uint32_t effect_number)> switch_effect;
  std::function<Result<ScreenChoice>()> screen_state;
  std::function<runtime::awaitable<Status>(std::uint32_t screen_id)> create_click_show_window;
  std::function<runtime::awaitable<Status>()> stop_screen_recording;
  // After the stop (whatever its outcome): waits, bounded, until a stopped recording's encoder
  // and mixer have finished its file.
  std::function<runtime::awaitable<void>()> wait_recording_finished;
  // The blocking confirmation; true when the user chose to quit.
  std::function<runtime::awaitable<bool>()> confirm_quit;
  // Stops the camera when its manager is free; skips it when the manager is busy.
  std::function<void()> try_stop_camera;
  // The tray facility; defaults to the platform tray.
  std::function<bool()> tray_exists;
  std::function<Status(platform::tray::Menu)> set_menu;
};

struct TrayTiming {
  // The period of the follow-up loop and the delay of the one-shot rebuild after creation.
  std::chrono::milliseconds refresh_interval{500};
  // Between the recording stop and the camera stop when quitting.
  std::chrono::milliseconds quit_delay{500};
};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  Tray(std::shared_ptr<click_show::ClickShowManager> manager, TrayServices services,
       TrayTiming timing = {});

  // Main thread: creates the icon with the first menu, then starts the one-shot rebuild.
  Status create();

  void handle_icon_event(platform::tray::IconEvent event);
  void handle_menu_event(std::string_view id);

  // The follow-up loop, started by the set-up step; runs until the process ends or until
  // stop_refresh_loop.
  runtime::awaitable<void> tray_menu_refresh_loop();
  void stop_refresh_loop() { stop_loop_ = true; }

  // The tasks the handlers start (public for tests).
  runtime::awaitable<void> switch_effect_from_tray(std::string id);
  runtime::awaitable<void> enable_trail_from_tray();
  runtime::awaitable<void> disable_trail_from_tray();
  runtime::awaitable<void> confirm_quit_while_recording();
  runtime::awaitable<void> rebuild_tray_menu();

  enum class Refresh { Done, TrayMissing, SetFailed };
  struct RefreshResult {
    Refresh outcome;
    std::string error;  // SetFailed: the facility's text
  };
  RefreshResult refresh_tray_menu();

 private:
  template <class F>
  void start(F member);
  platform::tray::Menu current_menu();

  std::shared_ptr<click_show::ClickShowManager> manager_;
  TrayServices services_;
  TrayTiming timing_;
  std::atomic<bool> stop_loop_{false};
};

// Services backed by the shell (main window, exit, confirmation dialog) and the platform tray;
// the recording, screen, camera and click-effect operations are left for the set-up step.
TrayServices shell_services();

}  // namespace brisko::tray
