// Autostart: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop) that starts the
// program with the desktop session, with no extra arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace brisko::shell {

struct AutostartEntry {
  std::filesystem::path file;        // the .desktop file
  std::string name;                  // shown by the session's settings
  std::filesystem::path executable;  // absolute
};

// The entry for this program: brisko-ravo.desktop, the running executable.
AutostartEntry autostart_entry(std::string_view name);

// The Exec value for `executable`, quoted as desktop entries require.
std::string desktop_exec(const std::filesystem::path& executable);

Status enable_autostart(const AutostartEntry& entry);
Status disable_autostart(const AutostartEntry& entry);
// True when the file exists and is not marked Hidden.
bool autostart_enabled(const AutostartEntry& entry);

}  // namespace brisko::shell
