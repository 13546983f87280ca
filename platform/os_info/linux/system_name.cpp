/*
 * Builds one line such as "Fedora 39 (Workstation), Linux 6.5" from an os-release file and a
 * kernel release. The overload without arguments picks the file, asks uname for the release and
 * hands both to the other overload, which parses the file into a map and falls back from key to
 * key while the name is empty.
 */
#include <sys/utsname.h>

#include <map>
#include <sstream>

#include "foundation/regular_file.h"
#include "platform/os_info/os_info.h"

namespace brisko::platform::os_info {
namespace {

// One os-release value: quoted values lose their quotes and shell escapes.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) {
    return std::string(v);
  }
  const char quote = v.front();
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash is dropped and the next character kept, so \" gives a quote. Single-quoted
    // text keeps its backslashes, as in a shell.
    if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::map<std::string, std::string> read_os_release(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  auto text = read_regular_file(file, file_limits::kSettings);
  if (!text) return values;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
    // A key given twice keeps its last value.
    values[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
  }
  return values;
}

}  // namespace

std::string system_name(const std::filesystem::path& os_release, std::string_view kernel_release) {
  auto values = read_os_release(os_release);
  // operator[] yields an empty string for an absent key, so missing and empty values take the same
  // fallback.
  std::string name = values["PRETTY_NAME"];
  if (name.empty()) {
    name = values["NAME"];
    if (!name.empty() && !values["VERSION"].empty()) name += " " + values["VERSION"];
  }
  if (name.empty()) name = "Linux";
  if (!kernel_release.empty()) name += ", Linux " + std::string(kernel_release);
  return name;
}

std::string system_name() {
  std::error_code ec;
  const std::filesystem::path etc = "/etc/os-release";
  const std::filesystem::path file = std::filesystem::exists(etc, ec) ? etc : "/usr/lib/os-release";
  struct utsname u {};
  return system_name(file, ::uname(&u) == 0 ? std::string_view(u.release) : std::string_view());
}

}  // namespace brisko::platform::os_info
