/*
 * Finds display adapters by walking the PCI tree in sysfs and turning its small text attributes
 * into records. enumerate sorts the device directories and hands each to read_device, which drops
 * what is not a display controller and gathers ids, driver, card, name and load. read_load goes
 * straight to one directory by its address and shares read_figures with that path. All lookups
 * start from the root argument, and a missing optional attribute leaves its field empty.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "foundation/regular_file.h"
#include "platform/gpu/gpu.h"

namespace brisko::platform::gpu {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_line(const fs::path& file) {
  // sysfs attributes are a line or a few; 64 KiB is far above any of them.
  const auto text = read_regular_file(file, std::size_t{64} << 10);
  if (!text) return std::nullopt;
  // Without a newline the whole text is taken. An empty file gives an empty string, not nullopt.
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

std::optional<std::uint64_t> read_number(const fs::path& file, int base) {
  auto line = read_line(file);
  if (!line || line->empty()) return std::nullopt;
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 16 also accepts the 0x prefix sysfs writes. Text after the digits is ignored.
  unsigned long long value = std::strtoull(line->c_str(), &end, base);
  if (errno != 0 || end == line->c_str()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string vendor_label(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return "NVIDIA";
    case 0x8086:
      return "Intel";
    case 0x1002:
      return "AMD";
    default:
      return "Unknown vendor";
  }
}

// Looks the device up in the PCI id database (pciutils / hwdata), when one is installed.
std::optional<std::string> database_name(const fs::path& root, std::uint32_t vendor_id,
                                         std::uint32_t device_id) {
  // The second database is tried when the first cannot be read or lacks the vendor. A known vendor
  // with an unknown device gives the vendor's name alone.
  for (const char* rel : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    // The database is about 1.5 MB; the limit only keeps a planted giant out of memory.
    const auto ids = read_regular_file(root / rel, std::size_t{64} << 20);
    if (!ids) continue;
    std::istringstream in(*ids);
    char vendor_hex[8];
    char device_hex[8];
    std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor_id & 0xFFFF);
    std::snprintf(device_hex, sizeof device_hex, "%04x", device_id & 0xFFFF);
    std::string line;
    std::string vendor_name;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        if (in_vendor) break;  // the vendor's block ended without the device
        // A vendor line is four lower-case hex digits, two spaces and the name, which therefore
        // starts at 6. Device lines have a tab in front, which moves theirs to 7.
        if (line.compare(0, 4, vendor_hex) == 0 && line.size() > 6) {
          in_vendor = true;
          vendor_name = line.substr(6);
        }
        continue;
      }
      // A second tab marks a subsystem line, which must not match as a device.
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device_hex) == 0) {
        return vendor_name + " " + line.substr(7);
      }
    }
    if (in_vendor) return vendor_name;
  }
  return std::nullopt;
}

void read_figures(const fs::path& device_dir, GpuLoad& load) {
  load.busy_percent.reset();
  if (auto busy = read_number(device_dir / "gpu_busy_percent", 10)) {
    // Capped before narrowing, so the percentage stays within 0 to 100.
    load.busy_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(*busy, 100));
  }
  load.vram_total_bytes = read_number(device_dir / "mem_info_vram_total", 10);
  load.vram_used_bytes = read_number(device_dir / "mem_info_vram_used", 10);
}

std::optional<GpuDevice> read_device(const fs::path& root, const fs::path& dir) {
  auto class_code = read_number(dir / "class", 16);
  // The top byte of the 24-bit class is the base class: 0x030200 gives 3 and is kept, 0x040300
  // gives 4 and is dropped.
  if (!class_code || ((*class_code >> 16) & 0xFF) != 0x03) return std::nullopt;
  auto vendor = read_number(dir / "vendor", 16);
  auto device = read_number(dir / "device", 16);
  if (!vendor || !device) return std::nullopt;
  GpuDevice gpu;
  gpu.pci_address = dir.filename().string();
  gpu.class_code = static_cast<std::uint32_t>(*class_code);
  gpu.vendor_id = static_cast<std::uint32_t>(*vendor);
  gpu.device_id = static_cast<std::uint32_t>(*device);
  std::error_code ec;
  // The link points to the driver's directory, whose last component is its name. With no driver
  // bound the read fails and the field stays empty.
  auto driver = fs::read_symlink(dir / "driver", ec);
  if (!ec) gpu.driver = driver.filename().string();
  std::vector<std::string> cards;
  for (const auto& entry : fs::directory_iterator(dir / "drm", ec)) {
    auto name = entry.path().filename().string();
    // The directory also holds render nodes such as renderD128, which are not wanted here.
    if (name.rfind("card", 0) == 0) cards.push_back(name);
  }
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(cards.begin(), cards.end());
  if (!cards.empty()) gpu.drm_card = cards.front();
  if (auto label = database_name(root, gpu.vendor_id, gpu.device_id)) {
    gpu.name = *label;
  } else {
    char ids[32];
    std::snprintf(ids, sizeof ids, "[%04x:%04x]", gpu.vendor_id, gpu.device_id);
    gpu.name = vendor_label(gpu.vendor_id) + " display adapter " + ids;
  }
  GpuLoad load;
  read_figures(dir, load);
  gpu.busy_percent = load.busy_percent;
  gpu.vram_total_bytes = load.vram_total_bytes;
  gpu.vram_used_bytes = load.vram_used_bytes;
  return gpu;
}

fs::path devices_dir(const fs::path& root) {
  return root / "sys/bus/pci/devices";
}

}  // namespace

fs::path default_root() {
  // A variable set to nothing counts as unset.
  if (const char* env = std::getenv("BRISKO_SYSFS_ROOT"); env && *env) return env;
  return "/";
}

std::vector<GpuDevice> enumerate(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(devices_dir(root), ec)) {
    dirs.push_back(entry.path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<GpuDevice> out;
  for (const auto& dir : dirs) {
    if (auto gpu = read_device(root, dir)) out.push_back(std::move(*gpu));
  }
  return out;
}

std::optional<GpuLoad> read_load(const std::string& pci_address, const fs::path& root) {
  // The address becomes a path component. An empty one would name the devices directory itself,
  // and a slash or ".." could lead out of it.
  if (pci_address.empty() || pci_address.find('/') != std::string::npos ||
      pci_address.find("..") != std::string::npos) {
    return std::nullopt;
  }
  auto dir = devices_dir(root) / pci_address;
  std::error_code ec;
  // Separates a device that is gone, which gives nullopt, from one whose driver publishes nothing,
  // which gives a GpuLoad with empty fields.
  if (!fs::exists(dir / "class", ec)) return std::nullopt;
  GpuLoad load;
  read_figures(dir, load);
  return load;
}

}  // namespace brisko::platform::gpu
