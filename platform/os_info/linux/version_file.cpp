/*
 * Turns a small JSON settings file into a VersionNumbers that starts out with its defaults. Each
 * field is overwritten only when its key holds a fitting value, so one bad key does not spoil the
 * others.
 */
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/app_folders.h"
#include "foundation/regular_file.h"
#include "platform/os_info/os_info.h"

namespace brisko::platform::os_info {
namespace {

// Negative, fractional and quoted numbers leave `out` alone. Going through 64 bits lets 4294967296
// fail the range check instead of wrapping to 0.
void take(const nlohmann::json& j, const char* key, std::uint32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return;
  const auto v = it->get<std::uint64_t>();
  if (v <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(v);
}

}  // namespace

std::filesystem::path version_file() {
  return app_folders::config_folder() / "os_version.json";
}

VersionNumbers read_version() {
  return read_version(version_file());
}

VersionNumbers read_version(const std::filesystem::path& file) {
  VersionNumbers v;
  auto text = read_regular_file(file, file_limits::kSettings);
  if (!text) return v;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return v;
  take(j, "major", v.major);
  take(j, "minor", v.minor);
  take(j, "build", v.build);
  take(j, "revision", v.revision);
  return v;
}

}  // namespace brisko::platform::os_info
