// Graphics adapters of the machine: which display devices there are, who made them, which driver
// runs them, and the load figures their drivers publish. Read afresh on every call; nothing is
// cached here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisko::platform::gpu {

struct GpuDevice {
  std::string pci_address;  // e.g. "0000:01:00.0"
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t class_code = 0;  // 0x03xxxx: display controller
  std::string name;              // from the PCI id database when present, else vendor and ids
  std::string driver;            // kernel driver name, empty when none is bound
  std::string drm_card;          // e.g. "card0", empty without a DRM device
  std::optional<std::uint64_t> vram_total_bytes;
  std::optional<std::uint64_t> vram_used_bytes;
  std::optional<std::uint32_t> busy_percent;
};

// Load figures of one adapter at this moment (absent where the driver publishes none).
struct GpuLoad {
  std::optional<std::uint32_t> busy_percent;
  std::optional<std::uint64_t> vram_total_bytes;
  std::optional<std::uint64_t> vram_used_bytes;
};

// The file-system root the devices are read under: the value of BRISKO_SYSFS_ROOT when set
// (tests point it at a fixture tree), "/" otherwise.
std::filesystem::path default_root();

// Every PCI display device under <root>/sys/bus/pci/devices, in address order. Never fails:
// unreadable devices are left out.
std::vector<GpuDevice> enumerate(const std::filesystem::path& root = default_root());

// Fresh load figures of the device with this PCI address; none when it is gone.
std::optional<GpuLoad> read_load(const std::string& pci_address,
                                 const std::filesystem::path& root = default_root());

}  // namespace brisko::platform::gpu
