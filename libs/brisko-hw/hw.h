// Graphics adapters and the video encoders worth trying on them. The adapters are read once per
// process into a cache; the encoding pipeline asks the cache for its ordered H.264 encoder list
// each time it sets up an encoder, and the managed HardwareManager copies the cache for the pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/json_record.h"

namespace brisko::hw {

enum class GpuVendor { Nvidia, Intel, Amd, Unknown };

GpuVendor vendor_from_id(std::uint32_t vendor_id);

struct GpuInfo {
  std::string name;
  GpuVendor vendor = GpuVendor::Unknown;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint64_t dedicated_memory_mb = 0;
  bool operator==(const GpuInfo&) const = default;
};

struct EncoderInfo {
  std::string name;
  std::string description;
  GpuVendor vendor = GpuVendor::Unknown;
  std::uint32_t priority = 0;
  bool operator==(const EncoderInfo&) const = default;
};

struct HardwareInfo {
  std::vector<GpuInfo> gpus;
  std::vector<EncoderInfo> available_encoders;
  bool operator==(const HardwareInfo&) const = default;
};

// The display adapters under the given file-system root (sysfs PCI display devices).
std::vector<GpuInfo> enumerate_gpus(const std::filesystem::path& root);
std::vector<GpuInfo> enumerate_gpus();

// NVIDIA, Intel, AMD (each once, when present) with their H.264 and HEVC encoders, then libx264.
// On Linux, Debian's FFmpeg builds h264_nvenc and h264_qsv; h264_amf is listed for AMD as well
// and is passed over by the pipeline when FFmpeg does not know it.
std::vector<EncoderInfo> build_encoder_list(const std::vector<GpuInfo>& gpus);

HardwareInfo init_hardware_cache();

bool is_h264_encoder(const std::string& name);
std::vector<std::string> h264_encoder_names(const std::vector<EncoderInfo>& encoders);

// The filled cache, or none while it is being filled or not yet filled. Never waits.
const HardwareInfo* cached_hardware_info();
// Fills the cache once per process (later callers wait for the first) and returns it.
const HardwareInfo& hardware_cache();

// The pipeline's list: the cached H.264 names, or the four default names (with a warning) while
// the cache is not filled. Never fails, never fills the cache.
std::vector<std::string> available_h264_encoders_or_default();

class HardwareManager {
 public:
  HardwareManager() = default;

  // Two independent locks; a refresh never holds both.
  std::shared_ptr<std::shared_mutex> info_lock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<std::optional<HardwareInfo>> hardware_info =
      std::make_shared<std::optional<HardwareInfo>>();
  std::shared_ptr<std::shared_mutex> encoders_lock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<std::vector<std::string>> h264_encoders =
      std::make_shared<std::vector<std::string>>();
};

// Command bodies.
std::optional<HardwareInfo> detect_hardware_info(HardwareManager& manager);
std::vector<std::string> get_available_h264_encoders(HardwareManager& manager);
std::string get_recommended_h264_encoder(HardwareManager& manager);
std::vector<EncoderInfo> get_available_encoders(HardwareManager& manager);
void refresh_hardware_info(HardwareManager& manager);

}  // namespace brisko::hw

template <>
struct brisko::json::Enum<brisko::hw::GpuVendor> {
  static constexpr auto variants = std::to_array<brisko::json::Variant<brisko::hw::GpuVendor>>(
      {{"Nvidia", brisko::hw::GpuVendor::Nvidia},
       {"Intel", brisko::hw::GpuVendor::Intel},
       {"Amd", brisko::hw::GpuVendor::Amd},
       {"Unknown", brisko::hw::GpuVendor::Unknown}});
};

template <>
struct brisko::json::Record<brisko::hw::GpuInfo> {
  static constexpr std::string_view expecting = "struct GpuInfo";
  static constexpr auto fields = std::make_tuple(
      brisko::json::field("name", &brisko::hw::GpuInfo::name),
      brisko::json::field("vendor", &brisko::hw::GpuInfo::vendor),
      brisko::json::field("vendor_id", &brisko::hw::GpuInfo::vendor_id),
      brisko::json::field("device_id", &brisko::hw::GpuInfo::device_id),
      brisko::json::field("dedicated_memory_mb", &brisko::hw::GpuInfo::dedicated_memory_mb));
};

template <>
struct brisko::json::Record<brisko::hw::EncoderInfo> {
  static constexpr std::string_view expecting = "struct EncoderInfo";
  static constexpr auto fields =
      std::make_tuple(brisko::json::field("name", &brisko::hw::EncoderInfo::name),
                      brisko::json::field("description", &brisko::hw::EncoderInfo::description),
                      brisko::json::field("vendor", &brisko::hw::EncoderInfo::vendor),
                      brisko::json::field("priority", &brisko::hw::EncoderInfo::priority));
};

template <>
struct brisko::json::Record<brisko::hw::HardwareInfo> {
  static constexpr std::string_view expecting = "struct HardwareInfo";
  static constexpr auto fields = std::make_tuple(
      brisko::json::field("gpus", &brisko::hw::HardwareInfo::gpus),
      brisko::json::field("available_encoders", &brisko::hw::HardwareInfo::available_encoders));
};
