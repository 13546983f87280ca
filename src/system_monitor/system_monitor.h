// The system monitor: processor, memory and graphics load for the monitor strip, sampled from
// /proc and through the gpu layer (sysfs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_record.h"

namespace brisko::system_monitor {

inline constexpr std::string_view kTarget = "recorder_lib::system_monitor";

struct SystemStats {
  float cpu_usage = 0;
  std::string cpu_name;
  std::uint32_t cpu_cores = 0;
  float memory_usage = 0;
  double memory_used_gb = 0;
  double memory_total_gb = 0;
  std::optional<float> gpu_usage;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_memory_used_mb;  // always absent
  std::optional<std::uint64_t> gpu_memory_total_mb;
  std::optional<float> fps;      // always absent
  std::optional<float> latency;  // always absent
};

// Where the figures are read: <proc_root>/stat, <proc_root>/meminfo, <proc_root>/cpuinfo and
// the gpu layer under <sys_root>. Tests point both at fixture trees.
struct Sources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root;  // empty: the gpu layer's default root
};

// Processor and memory readings kept between calls: the usage of a call is measured over the
// time since the previous one.
class Sampler {
 public:
  explicit Sampler(Sources sources);
  struct Cpu {
    float usage = 0;  // percent over the last interval
    std::string brand;
  };
  // Refreshes processor usage and physical memory (nothing else).
  void refresh();
  const std::vector<Cpu>& cpus() const { return cpus_; }
  std::uint64_t total_memory_bytes() const { return total_memory_; }
  std::uint64_t available_memory_bytes() const { return available_memory_; }
  const Sources& sources() const { return sources_; }

 private:
  struct Times {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  Sources sources_;
  std::vector<Cpu> cpus_;
  std::vector<Times> previous_;
  std::uint64_t total_memory_ = 0;
  std::uint64_t available_memory_ = 0;
};

// The graphics load query, set up once: the devices that publish a load figure, and the
// adapter whose name and memory are reported.
struct GpuQuery {
  std::vector<std::string> counters;  // PCI addresses of devices with a busy figure
  std::optional<std::string> adapter_name;
  std::optional<std::uint64_t> adapter_memory_mb;
};

// Managed state `SystemMonitorState`.
class SystemMonitorState {
 public:
  explicit SystemMonitorState(Sources sources = {});
  // Command `get_system_stats`.
  SystemStats get_system_stats();
  bool gpu_ready();

 private:
  std::optional<GpuQuery> init_gpu_query();
  std::mutex system_mutex_;  // guards system_; taken first
  Sampler system_;
  std::mutex gpu_mutex_;  // guards gpu_; taken second
  std::optional<GpuQuery> gpu_;
};

// Command body: `get_system_stats` with the managed state.
SystemStats get_system_stats(SystemMonitorState& state);

}  // namespace brisko::system_monitor

template <>
struct brisko::json::Record<brisko::system_monitor::SystemStats> {
  using S = brisko::system_monitor::SystemStats;
  static constexpr std::string_view expecting = "struct SystemStats";
  static constexpr auto fields = std::make_tuple(
      field("cpu_usage", &S::cpu_usage), field("cpu_name", &S::cpu_name),
      field("cpu_cores", &S::cpu_cores), field("memory_usage", &S::memory_usage),
      field("memory_used_gb", &S::memory_used_gb), field("memory_total_gb", &S::memory_total_gb),
      field("gpu_usage", &S::gpu_usage), field("gpu_name", &S::gpu_name),
      field("gpu_memory_used_mb", &S::gpu_memory_used_mb),
      field("gpu_memory_total_mb", &S::gpu_memory_total_mb), field("fps", &S::fps),
      field("latency", &S::latency));
};
