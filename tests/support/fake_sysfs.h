// Builds a small sysfs tree of PCI devices under a folder, for tests of the adapter layer and of
// the modules that read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace brisko::platform::gpu::testing {

// One PCI device as add_device lays it out. An empty driver or drm_card and an unset optional
// leave their entry out of the tree; an optional set to 0 still gets its file.
struct FakeDevice {
  std::string pci_address = "0000:01:00.0";
  std::uint32_t class_code = 0x030000;
  std::uint32_t vendor_id = 0x10DE;
  std::uint32_t device_id = 0x2204;
  std::string driver;  // empty: no driver bound
  std::string drm_card;
  std::optional<std::uint64_t> vram_total_bytes;
  std::optional<std::uint64_t> vram_used_bytes;
  std::optional<std::uint32_t> busy_percent;
};

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text << '\n';
}

// `digits` is the least width after the "0x", filled with zeros: hex(0x030000, 6) gives
// "0x030000".
inline std::string hex(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, value);
  return buf;
}

// Puts the device's files in a folder under sys/devices and links to it from sys/bus/pci/devices.
// `root` must be absolute, since the links store the path as given and a relative one would be
// resolved from the link's own folder. Each address can be added once per root: create_symlink
// throws when the link exists.
inline void add_device(const std::filesystem::path& root, const FakeDevice& d) {
  namespace fs = std::filesystem;
  auto dir = root / "sys/devices/pci0000:00" / d.pci_address;
  fs::create_directories(dir);
  write_text(dir / "class", hex(d.class_code, 6));
  write_text(dir / "vendor", hex(d.vendor_id, 4));
  write_text(dir / "device", hex(d.device_id, 4));
  if (!d.driver.empty()) {
    auto driver_dir = root / "sys/bus/pci/drivers" / d.driver;
    fs::create_directories(driver_dir);
    // The last part of the link's target is the driver's name. Devices with the same driver share
    // that folder.
    fs::create_symlink(driver_dir, dir / "driver");
  }
  if (!d.drm_card.empty()) fs::create_directories(dir / "drm" / d.drm_card);
  if (d.vram_total_bytes)
    write_text(dir / "mem_info_vram_total", std::to_string(*d.vram_total_bytes));
  if (d.vram_used_bytes) write_text(dir / "mem_info_vram_used", std::to_string(*d.vram_used_bytes));
  if (d.busy_percent) write_text(dir / "gpu_busy_percent", std::to_string(*d.busy_percent));
  auto links = root / "sys/bus/pci/devices";
  fs::create_directories(links);
  fs::create_symlink(dir, links / d.pci_address);
}

}  // namespace brisko::platform::gpu::testing
