#include "src/lib/app_config.h"

#include <cstdlib>
#include <string>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "foundation/app_folders.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"
#include "libs/brisko-textscale/window_ext.h"
#include "platform/shell/fs_scope.h"
#include "platform/shell/updater.h"
#include "platform/shell/window_state.h"
#include "src/keyboard_listener/keyboard_listener.h"
#include "src/lib/assets.h"
#include "src/lib/router_bridge.h"
#include "src/windows/desktop.h"
#include "src/windows/main_windows.h"

namespace brisko::lib {

bool automation_requested(int argc, char** argv, const char* inspector_server) {
  // The driver starts the program with the switch it was given and tells it, through this
  // variable, where to open the inspector server it connects to. The switch alone (a user's
  // command line) leaves automation off.
  if (inspector_server == nullptr || inspector_server[0] == '\0') return false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

shell::CommandHandler make_command_handler() {
  return &route_page_invocation;
}

namespace {

std::optional<shell::Resource> serve_page(std::string_view path) {
  auto asset = assets::serve(path);
  if (!asset) return std::nullopt;
  return shell::Resource{std::move(asset->content_type), std::move(asset->bytes), 200};
}

void on_window_event(std::string_view label, shell::WindowEvent event) {
  if (label == kMainWindowLabel && event == shell::WindowEvent::CloseRequested) {
    if (auto r = shell::save_window_state(label); !r) {
      log::warn("webhost::window_state", "cannot save the state of {}: {}", label, r.error());
    }
  }
  windows::on_window_event(label, event);
  // A keyboard display closed any way; with neither left, the key events pause.
  if (event == shell::WindowEvent::Destroyed) keyboard_listener::display_window_closed(label);
}

// The maker's update server and the key that signs its packages. Both are settings:
// `updater.json` in the configuration folder ({"endpoint": ..., "publicKey": ...}) replaces
// them. Without a public key no update is accepted.
constexpr const char* kUpdateEndpoint =
    "https://update.brisko.invalid/brisko-ravo/ebwebview/latest.json";
constexpr const char* kUpdatePublicKey = "";

shell::UpdaterConfig updater_settings(const std::string& version) {
  shell::UpdaterConfig c;
  c.endpoint = kUpdateEndpoint;
  c.public_key_base64 = kUpdatePublicKey;
  c.current_version = version;
  c.download_folder = app_folders::data_folder() / "updates";
  if (auto text = read_regular_file(app_folders::config_folder() / "updater.json",
                                    file_limits::kSettings)) {
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      if (doc.value("endpoint", nlohmann::json()).is_string()) c.endpoint = doc["endpoint"];
      if (doc.value("publicKey", nlohmann::json()).is_string())
        c.public_key_base64 = doc["publicKey"];
    } else {
      log::warn("webhost::updater",
                "updater.json is not a JSON object; using the built-in settings");
    }
  }
  return c;
}

}  // namespace

shell::WindowOptions main_window_options() {
  shell::WindowOptions main;
  main.label = std::string(kMainWindowLabel);
  main.url = std::string(kMainWindowRoute);
  main.title = std::string(kProductName);
  main.width = kMainWindowWidth;
  main.height = kMainWindowHeight;
  main.centered = true;
  main.visible = false;
  return main;
}

Status bring_back_main_window() {
  if (!shell::window_exists(kMainWindowLabel)) {
    // Closed with its title-bar button: the program runs on in the tray; make it again.
    if (auto made = shell::create_window(main_window_options()); !made) return fail(made.error());
    textscale::apply_text_scale_to_window(kMainWindowLabel);
    (void)shell::restore_window_state(kMainWindowLabel);
  }
  // Each request is sent even when the one before failed.
  (void)shell::unminimize_window(kMainWindowLabel);
  (void)shell::show_window(kMainWindowLabel);
  (void)shell::focus_window(kMainWindowLabel);
  return ok();
}

Result<shell::Config> build_shell_config(int argc, char** argv) {
  shell::Config c;
  c.app_id = "io.brisko.Ravo";
  c.product_name = std::string(kProductName);
  c.version = "0.1.0";
  c.automation = automation_requested(argc, argv, std::getenv("WEBKIT_INSPECTOR_SERVER"));
  c.console_to_stdout = c.automation || std::getenv("BRISKO_PAGE_CONSOLE") != nullptr;

  // The set-up step shows it (or keeps it hidden when the help window is due).
  c.windows.push_back(main_window_options());

  // Fail early when the pages were not packed: nothing could be shown.
  if (!assets::serve(assets::kEntryPage)) return fail("the packed pages hold no /index.html");
  c.assets = &serve_page;
  const auto data = app_folders::data_folder();
  c.web_data_folder = (data / "webview").string();
  c.web_cache_folder = (data / "webview-cache").string();
  c.commands = make_command_handler();
  c.window_events = &on_window_event;
  c.command_names = &command_names;
  c.before_exit = [] {
    if (shell::window_exists(kMainWindowLabel)) (void)shell::save_window_state(kMainWindowLabel);
    // Desktop icons and taskbar that a recording hid come back when the program ends.
    windows::restore_desktop();
  };
  shell::set_updater_config(updater_settings(c.version));
  // The pages may read and write the user's files and the application's own folders.
  shell::set_fs_scope(shell::FsScope(
      {app_folders::home(), app_folders::config_folder(), app_folders::data_folder()}));
  shell::set_window_state_file(app_folders::config_folder() / ".window-state.json",
                               {std::string(kMainWindowLabel)});
  return c;
}

}  // namespace brisko::lib
