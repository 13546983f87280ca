/*
 * Turns the display adapters of the machine into an ordered encoder list and serves it from two
 * places. Adapters pass through enumerate_gpus and build_encoder_list into a process-wide
 * HardwareInfo, which hardware_cache fills once and which is only read afterwards.
 * refresh_hardware_info copies that cache into a HardwareManager, and the other commands read the
 * copy under shared locks. Until a refresh has run, a manager answers with empty values, or with
 * libx264 as its recommendation.
 */
#include "libs/brisko-hw/hw.h"

#include <atomic>
#include <mutex>

#include "foundation/log.h"
#include "platform/gpu/gpu.h"

namespace brisko::hw {
namespace {
constexpr std::string_view kTarget = "brisko_hw";

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// The cache: filled once, then read without locking through the atomic pointer.
std::once_flag g_cache_once;
// Null until the fill is complete. The release store pairs with the acquire loads, so a thread
// that sees the pointer also sees the finished HardwareInfo behind it.
std::atomic<const HardwareInfo*> g_cache{nullptr};
}  // namespace

// Compares PCI vendor ids; anything else becomes Unknown, for which build_encoder_list adds no
// hardware encoder.
GpuVendor vendor_from_id(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return GpuVendor::Nvidia;
    case 0x8086:
      return GpuVendor::Intel;
    case 0x1002:
      return GpuVendor::Amd;
    default:
      return GpuVendor::Unknown;
  }
}

std::vector<GpuInfo> enumerate_gpus(const std::filesystem::path& root) {
  std::vector<GpuInfo> out;
  for (const auto& device : platform::gpu::enumerate(root)) {
    GpuInfo info;
    info.name = device.name;
    info.vendor = vendor_from_id(device.vendor_id);
    info.vendor_id = device.vendor_id;
    info.device_id = device.device_id;
    // Whole MiB, rounded down: one byte less than 512 MiB gives 511. An adapter without a reported
    // memory size gets 0.
    info.dedicated_memory_mb = device.vram_total_bytes.value_or(0) >> 20;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<GpuInfo> enumerate_gpus() {
  return enumerate_gpus(platform::gpu::default_root());
}

// Priorities are handed out in pairs to the vendors present: NVIDIA with Intel gives NVENC 0 and 1
// and QSV 2 and 3, while Intel alone gives QSV 0 and 1. Neither the order of gpus nor duplicates
// matter, since has only asks whether a vendor occurs.
std::vector<EncoderInfo> build_encoder_list(const std::vector<GpuInfo>& gpus) {
  auto has = [&](GpuVendor v) {
    for (const auto& g : gpus) {
      if (g.vendor == v) return true;
    }
    return false;
  };
  std::vector<EncoderInfo> out;
  std::uint32_t p = 0;
  auto add_pair = [&](const char* h264, const char* h264_text, const char* hevc,
                      const char* hevc_text, GpuVendor v) {
    out.push_back({h264, h264_text, v, p});
    out.push_back({hevc, hevc_text, v, p + 1});
    p += 2;
  };
  if (has(GpuVendor::Nvidia)) {
    log::debug(kTarget, "检测到 NVIDIA GPU，添加 NVENC 编码器");
    add_pair("h264_nvenc", "NVIDIA NVENC H.264", "hevc_nvenc", "NVIDIA NVENC HEVC",
             GpuVendor::Nvidia);
  }
  if (has(GpuVendor::Intel)) {
    log::debug(kTarget, "检测到 Intel GPU，添加 QSV 编码器");
    add_pair("h264_qsv", "Intel Quick Sync H.264", "hevc_qsv", "Intel Quick Sync HEVC",
             GpuVendor::Intel);
  }
  if (has(GpuVendor::Amd)) {
    log::debug(kTarget, "检测到 AMD GPU，添加 AMF 编码器");
    add_pair("h264_amf", "AMD AMF H.264", "hevc_amf", "AMD AMF HEVC", GpuVendor::Amd);
  }
  // Three vendor pairs reach priority 5 at most, so 100 keeps the software encoder last by number
  // as well as by position.
  out.push_back({"libx264", "软件编码器 (x264)", GpuVendor::Unknown, 100});
  return out;
}

HardwareInfo init_hardware_cache() {
  HardwareInfo info;
  info.gpus = enumerate_gpus();
  info.available_encoders = build_encoder_list(info.gpus);
  return info;
}

bool is_h264_encoder(const std::string& name) {
  return name.find("h264") != std::string::npos;
}

std::vector<std::string> h264_encoder_names(const std::vector<EncoderInfo>& encoders) {
  std::vector<std::string> out;
  for (const auto& e : encoders) {
    // "libx264" does not contain "h264", so it needs a test of its own.
    if (is_h264_encoder(e.name) || e.name == "libx264") out.push_back(e.name);
  }
  return out;
}

const HardwareInfo* cached_hardware_info() {
  return g_cache.load(std::memory_order_acquire);
}

const HardwareInfo& hardware_cache() {
  std::call_once(g_cache_once, [] {
    // Lives until the process ends, like the cache it stands for.
    g_cache.store(new HardwareInfo(init_hardware_cache()), std::memory_order_release);
  });
  return *g_cache.load(std::memory_order_acquire);
}

std::vector<std::string> available_h264_encoders_or_default() {
  if (const auto* info = cached_hardware_info())
    return h264_encoder_names(info->available_encoders);
  log::warn(kTarget, "⚠️ 全局硬件缓存未初始化，使用默认编码器列表");
  return {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
}

std::optional<HardwareInfo> detect_hardware_info(HardwareManager& manager) {
  std::shared_lock lock(*manager.info_lock);
  // The copy is made while the lock is held, so the caller gets a consistent snapshot and no
  // reference into shared state.
  return *manager.hardware_info;
}

std::vector<std::string> get_available_h264_encoders(HardwareManager& manager) {
  std::shared_lock lock(*manager.encoders_lock);
  return *manager.h264_encoders;
}

std::string get_recommended_h264_encoder(HardwareManager& manager) {
  std::shared_lock lock(*manager.encoders_lock);
  // front() on an empty vector is undefined, and the list is empty before the first refresh.
  return manager.h264_encoders->empty() ? std::string("libx264") : manager.h264_encoders->front();
}

std::vector<EncoderInfo> get_available_encoders(HardwareManager& manager) {
  std::shared_lock lock(*manager.info_lock);
  if (!manager.hardware_info->has_value()) return {};
  return (*manager.hardware_info)->available_encoders;
}

void refresh_hardware_info(HardwareManager& manager) {
  // Enumeration, if still due, and the name list are finished before any lock is taken, so readers
  // are not held up by them. As the cache fills once, a repeated refresh stores the same adapters
  // again.
  HardwareInfo copy = hardware_cache();
  auto names = h264_encoder_names(copy.available_encoders);
  log::info(kTarget, "✅ 检测到 {} 个 H.264 编码器: {}", names.size(), debug_list(names));
  {
    std::unique_lock lock(*manager.info_lock);
    *manager.hardware_info = std::move(copy);
  }
  {
    std::unique_lock lock(*manager.encoders_lock);
    *manager.h264_encoders = std::move(names);
  }
}

}  // namespace brisko::hw
