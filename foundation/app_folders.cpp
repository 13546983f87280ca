/*
 * Works out each folder from the environment at every call, with nothing cached and nothing
 * created on disk; the log folder follows the data folder.
 */
#include "foundation/app_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace brisko::app_folders {
namespace {
std::filesystem::path env_or(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] == '/') return v;  // XDG requires absolute paths; ignore others
  return fallback;
}
}  // namespace

std::filesystem::path home() {
  // An empty HOME counts as unset, but a relative one is returned as it stands, unlike the XDG
  // variables.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/tmp";
}

std::filesystem::path config_folder() {
  return env_or("XDG_CONFIG_HOME", home() / ".config") / kAppIdentifier;
}

std::filesystem::path data_folder() {
  return env_or("XDG_DATA_HOME", home() / ".local" / "share") / kAppIdentifier;
}

std::filesystem::path log_folder() {
  return data_folder() / "logs";
}

}  // namespace brisko::app_folders
