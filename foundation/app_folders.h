// The application's folders, following XDG:
//   roaming data   $XDG_CONFIG_HOME/brisko-ravo   (default ~/.config/brisko-ravo)
//   local data     $XDG_DATA_HOME/brisko-ravo     (default ~/.local/share/brisko-ravo)
//   logs           <local data>/logs
#pragma once

#include <filesystem>

namespace brisko::app_folders {

inline constexpr const char* kAppIdentifier = "brisko-ravo";

std::filesystem::path home();
std::filesystem::path config_folder();
std::filesystem::path data_folder();
std::filesystem::path log_folder();

}  // namespace brisko::app_folders
