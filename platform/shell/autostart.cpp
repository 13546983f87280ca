/*
 * Turns autostart on by writing a desktop entry, off by deleting it, and reads the state back from
 * the same file. autostart_entry supplies the path, name and executable that the other functions
 * take, so all of them work on one location.
 */
#include "platform/shell/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/atomic_file.h"
#include "foundation/regular_file.h"

namespace brisko::shell {

AutostartEntry autostart_entry(std::string_view name) {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config.
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = std::filesystem::path(home != nullptr ? home : "/tmp") / ".config";
  }
  std::error_code ec;
  // On failure the path stays empty, and enable_autostart then refuses it as not absolute.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {config / "autostart" / "brisko-ravo.desktop", std::string(name), exe};
}

std::string desktop_exec(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  bool needs_quotes = false;
  for (char c : path) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`=%").find(c) != std::string_view::npos) {
      needs_quotes = true;
    }
  }
  std::string out;
  if (!needs_quotes) {
    out = path;
  } else {
    out = "\"";
    for (char c : path) {
      // These four keep a special meaning inside double quotes. The pass below doubles the added
      // backslash: /a$b becomes "/a\$b" and then "/a\\$b", quotes included.
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  // In a desktop file's string value a backslash is itself escaped, and "%" is a field code.
  std::string escaped;
  for (char c : out) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '%')
      escaped += "%%";
    else
      escaped += c;
  }
  return escaped;
}

Status enable_autostart(const AutostartEntry& entry) {
  if (!entry.executable.is_absolute()) return fail("the program's path is unknown");
  for (char c : entry.name) {
    // A line break in the name would start a new line in the file and could add keys of its own.
    if (c == '\n' || c == '\r') return fail("invalid application name");
  }
  const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry.name +
                           "\nExec=" + desktop_exec(entry.executable) +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_file_atomic(entry.file, text);
}

Status disable_autostart(const AutostartEntry& entry) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry.file, ec);
  if (ec) return fail("cannot remove " + entry.file.string() + ": " + ec.message());
  return {};
}

bool autostart_enabled(const AutostartEntry& entry) {
  // A missing or unreadable file counts as disabled.
  auto text = read_regular_file(entry.file, file_limits::kSettings);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace brisko::shell
