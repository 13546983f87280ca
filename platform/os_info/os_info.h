// Operating-system information layer.
//
// The capture-engine gate decides by a version record of the Windows kind (major, minor, build,
// revision). Linux has nothing to compare with, so the record comes from a small settings file,
// `os_version.json` in the configuration folder, e.g.
//   {"major": 10, "minor": 0, "build": 19045, "revision": 3000}
// Missing keys (or a missing or unreadable file) take the defaults below, which pass the gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisko::platform::os_info {

struct VersionNumbers {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 22631;
  std::uint32_t revision = 4460;
};

// The settings file read by `read_version()`: <config folder>/os_version.json.
std::filesystem::path version_file();

// Reads the version record afresh on every call; never fails.
VersionNumbers read_version();
VersionNumbers read_version(const std::filesystem::path& file);

}  // namespace brisko::platform::os_info

namespace brisko::platform::os_info {

// The desktop's text-scaling factor (1.0 = 100 %), what Linux desktops have in place of the
// text-size setting of accessibility options: GNOME's `text-scaling-factor`
// (org.gnome.desktop.interface) when the desktop has that setting and it is not 1.0, else the
// `Xft.dpi` resource of the X display divided by 96. Nothing when neither can be read.
std::optional<double> desktop_text_scale();

}  // namespace brisko::platform::os_info

namespace brisko::platform::os_info {

// The running system as its user knows it: os-release's PRETTY_NAME (else NAME and VERSION,
// else "Linux") and the kernel's release, e.g. "Debian GNU/Linux 12 (bookworm), Linux
// 6.1.0-18-amd64". os-release is /etc/os-release, else /usr/lib/os-release.
std::string system_name();
std::string system_name(const std::filesystem::path& os_release, std::string_view kernel_release);

}  // namespace brisko::platform::os_info
