#include "src/lib/app_tray.h"

#include <memory>

#include "foundation/log.h"
#include "foundation/runtime.h"
#include "src/camera/commands.h"
#include "src/capture_recording/recorder/session.h"
#include "src/click_show/manager.h"
#include "src/lib/app_config.h"
#include "src/screens/manager.h"
#include "src/tray/tray.h"

namespace brisko::lib {
namespace {

namespace recorder = capture_recording::recorder;

// The tray of this process: made by the follow-up step, its icon created later in the set-up.
std::shared_ptr<tray::Tray>& app_tray() {
  static std::shared_ptr<tray::Tray> instance;
  return instance;
}

// A managed state as a shared pointer that does not own it (the store keeps it for the whole
// process).
template <class S>
std::shared_ptr<S> borrowed(S* state) {
  return std::shared_ptr<S>(std::shared_ptr<void>{}, state);
}

tray::TrayServices program_services(ipc::StateStore& states, screens::ScreenManager* screens,
                                    click_show::ClickShowManager* click_show) {
  tray::TrayServices s = tray::shell_services();
  s.show_main_window = [] {
    if (auto r = bring_back_main_window(); !r)
      log::error("recorder_lib", "无法打开主窗口: {}", r.error());
  };
  s.is_recording = [] { return recorder::is_recording(); };
  s.stop_screen_recording = []() -> runtime::awaitable<Status> {
    co_return recorder::quick_stop_recording();
  };
  s.wait_recording_finished = []() -> runtime::awaitable<void> {
    auto job = [] { recorder::wait_stopped_recording_finished(); };
    co_await runtime::run_blocking(job);
  };
  if (screens != nullptr) {
    s.screen_state = [screens]() -> Result<tray::ScreenChoice> {
      const screens::ScreenState state = screens->get_state();
      tray::ScreenChoice choice;
      choice.selected_screen_id = state.selected_screen_id;
      for (const auto& screen : state.screens)
        choice.screens.push_back({screen.id, screen.is_primary});
      return choice;
    };
  }
  if (screens != nullptr && click_show != nullptr) {
    // The tray's effect items and its trail item drive the real overlay.
    s.switch_effect = [screens, click_show](std::uint32_t n) -> runtime::awaitable<Status> {
      co_return co_await click_show::switch_click_show_effect_impl(*click_show, *screens, n);
    };
    s.create_click_show_window = [screens,
                                  click_show](std::uint32_t id) -> runtime::awaitable<Status> {
      co_return co_await click_show::create_click_show_window(*click_show, *screens, id);
    };
  }
  // The camera window's feed stops on quit unless its manager is busy.
  s.try_stop_camera = [&states] { camera::try_stop_camera(states); };
  return s;
}

}  // namespace

void start_tray_menu_follow_up(ipc::StateStore& states) {
  auto* manager = states.get<click_show::ClickShowManager>();
  if (manager == nullptr || app_tray()) return;
  auto* screens = states.get<screens::ScreenManager>();
  app_tray() =
      std::make_shared<tray::Tray>(borrowed(manager), program_services(states, screens, manager));
  runtime::spawn([](std::shared_ptr<tray::Tray> t) -> runtime::awaitable<void> {
    co_await t->tray_menu_refresh_loop();
  }(app_tray()));
}

Status create_app_tray() {
  if (!app_tray()) return fail("the click-show manager is not registered");
  return app_tray()->create();
}

}  // namespace brisko::lib
