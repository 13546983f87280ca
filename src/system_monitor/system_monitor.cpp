/*
 * Turns the text of /proc and the readings of the gpu layer into one SystemStats per call. Sampler
 * keeps the jiffy counters of its previous refresh, so processor usage is a difference between two
 * calls and needs an earlier sample as its base. SystemMonitorState puts a lock around the sampler
 * and another around the graphics query, and a call takes them in that order and holds both until
 * it returns. The graphics query is tried on each call until a device with a load figure turns up;
 * from then on its device list is kept and just the loads are read again.
 */
#include "src/system_monitor/system_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/gpu/gpu.h"
#include "platform/processes/processes.h"

namespace brisko::system_monitor {
namespace {

namespace fs = std::filesystem;
namespace gpu = brisko::platform::gpu;

fs::path gpu_root(const Sources& s) {
  return s.sys_root.empty() ? gpu::default_root() : s.sys_root;
}

// A /proc file read in one go; empty when it cannot be read.
std::string read_whole(const fs::path& path) {
  // A missing file becomes empty text, so the parsing loops find no lines and the figures fall to
  // zero instead of raising an error.
  return brisko::platform::processes::read_text(path).value_or(std::string());
}

// The first "model name" of /proc/cpuinfo: the brand of logical processor 0.
std::string read_brand(const fs::path& cpuinfo) {
  std::istringstream in(read_whole(cpuinfo));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("model name")) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For "model name\t: Test CPU" the text after the colon is " Test CPU", and the leading blank
    // is cut here. A value of blanks alone gives an empty brand.
    std::size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : value.substr(start);
  }
  return {};
}

}  // namespace

Sampler::Sampler(Sources sources) : sources_(std::move(sources)) {
  // The first full sample: the base of the first usage reading.
  refresh();
  std::string brand = read_brand(sources_.proc_root / "cpuinfo");
  for (auto& c : cpus_) c.brand = brand;
}

// Reads the current counters, compares them with those in previous_, then stores them as the base
// for the next call. On the first call previous_ is empty, so each usage stays 0.
void Sampler::refresh() {
  // Per logical processor: the busy and total jiffies since boot, compared with the last call.
  std::istringstream stat(read_whole(sources_.proc_root / "stat"));
  std::vector<Times> now;
  for (std::string line; std::getline(stat, line);) {
    // Keeps "cpu0", "cpu1" and so on, and drops the summary line, whose fourth character is a
    // space. The length test must come before line[3] is read, and the cast keeps isdigit()
    // defined for bytes above 127.
    if (!line.starts_with("cpu") || line.size() < 4 ||
        !std::isdigit(static_cast<unsigned char>(line[3]))) {
      continue;
    }
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    // A line with fewer than eight figures leaves the rest at 0, so they add nothing to the total.
    std::uint64_t v[8] = {};
    for (auto& x : v) fields >> x;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    Times t;
    for (auto x : v) t.total += x;
    // Idle and iowait (v[3] and v[4]) are time without work. Both are part of the total.
    t.busy = t.total - v[3] - v[4];
    now.push_back(t);
  }
  std::string brand = cpus_.empty() ? read_brand(sources_.proc_root / "cpuinfo") : cpus_[0].brand;
  // Processors already known keep their last usage, new ones start at 0 with the shared brand, and
  // surplus ones are dropped.
  cpus_.resize(now.size(), Cpu{0, brand});
  for (std::size_t i = 0; i < now.size(); ++i) {
    // A strictly larger total rules out both a division by zero and an unsigned difference that
    // wraps.
    if (i < previous_.size() && now[i].total > previous_[i].total) {
      // If the busy counter went backwards, min() makes the difference 0 instead of a huge wrapped
      // number. Example: 50 more busy jiffies out of 100 more in all give 50 %.
      double busy = static_cast<double>(now[i].busy - std::min(now[i].busy, previous_[i].busy));
      double total = static_cast<double>(now[i].total - previous_[i].total);
      cpus_[i].usage = static_cast<float>(std::clamp(busy / total * 100.0, 0.0, 100.0));
    }
    // An interval without a tick keeps the last reading.
  }
  previous_ = std::move(now);

  std::istringstream meminfo(read_whole(sources_.proc_root / "meminfo"));
  std::uint64_t total_kib = 0, available_kib = 0;
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t value = 0;
    fields >> key >> value;
    // The key is read up to the blank and so includes its colon. Values are in KiB, and a key that
    // does not appear leaves 0.
    if (key == "MemTotal:") total_kib = value;
    if (key == "MemAvailable:") available_kib = value;
  }
  total_memory_ = total_kib * 1024;
  // Limited to the total so that the subtraction in get_system_stats() cannot wrap.
  available_memory_ = std::min(available_kib * 1024, total_memory_);
}

SystemMonitorState::SystemMonitorState(Sources sources) : system_(std::move(sources)) {}

// False until a get_system_stats() call has found a device with a load figure. It waits while such
// a call holds the lock.
bool SystemMonitorState::gpu_ready() {
  std::lock_guard lock(gpu_mutex_);
  return gpu_.has_value();
}

// Runs with both mutexes held by get_system_stats(), so it must not lock either of them again.
std::optional<GpuQuery> SystemMonitorState::init_gpu_query() {
  log::debug(kTarget, "初始化 GPU 性能查询...");
  const auto devices = gpu::enumerate(gpu_root(system_.sources()));
  GpuQuery q;
  for (const auto& d : devices) {
    if (d.busy_percent) q.counters.push_back(d.pci_address);
  }
  // Returning nothing leaves gpu_ empty, so the next call enumerates again. The adapter's name
  // stays unset too, even if a device without a load figure was found.
  if (q.counters.empty()) {
    log::warn(kTarget, "未找到任何显卡的 3D 引擎实例");
    return std::nullopt;
  }
  // The reported adapter: the last NVIDIA device, else the first display device.
  const gpu::GpuDevice* chosen = nullptr;
  // There is no break, so a later match replaces an earlier one. The pointer refers into devices,
  // which lives until the return.
  for (const auto& d : devices) {
    if (text::lower(d.name).find("nvidia") != std::string::npos) chosen = &d;
  }
  if (chosen == nullptr && !devices.empty()) chosen = &devices.front();
  if (chosen != nullptr) {
    // The chosen adapter need not be one of the counters, so the name and the load can come from
    // different devices.
    q.adapter_name = chosen->name;
    if (chosen->vram_total_bytes) q.adapter_memory_mb = *chosen->vram_total_bytes / 1'048'576;
  }
  log::debug(kTarget, "GPU 查询初始化成功，计数器数量: {}", q.counters.size());
  return q;
}

SystemStats SystemMonitorState::get_system_stats() {
  std::lock_guard system_lock(system_mutex_);
  system_.refresh();
  SystemStats s;
  const auto& cpus = system_.cpus();
  double sum = 0;
  for (const auto& c : cpus) sum += c.usage;
  // The divisor is at least 1, so an empty list gives 0 and not 0/0. Usages of 50 and 10 give 30.
  s.cpu_usage =
      static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(cpus.size(), 1)));
  s.cpu_name = cpus.empty() ? "Unknown" : cpus.front().brand;
  s.cpu_cores = static_cast<std::uint32_t>(cpus.size());

  const std::uint64_t total = system_.total_memory_bytes();
  const std::uint64_t used = total - system_.available_memory_bytes();
  s.memory_usage =
      total == 0
          ? 0.0f
          : static_cast<float>(static_cast<double>(used) / static_cast<double>(total) * 100.0);
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  s.memory_used_gb = static_cast<double>(used) / kGiB;
  s.memory_total_gb = static_cast<double>(total) / kGiB;

  // Taken while system_mutex_ is still held; code that needs both must keep this order or risk a
  // deadlock.
  std::lock_guard gpu_lock(gpu_mutex_);
  if (!gpu_) gpu_ = init_gpu_query();
  if (gpu_) {
    std::optional<float> highest;
    for (const auto& address : gpu_->counters) {
      auto load = gpu::read_load(address, gpu_root(system_.sources()));
      if (!load || !load->busy_percent) continue;  // a reading that fails is skipped
      float v = std::min(100.0f, static_cast<float>(*load->busy_percent));
      highest = std::max(highest.value_or(0.0f), v);
    }
    if (!highest) log::warn(kTarget, "GPU 负载读取失败");
    // If no device could be read, the usage is null while the name and memory from the stored
    // query are still reported.
    s.gpu_usage = highest;
    s.gpu_name = gpu_->adapter_name;
    s.gpu_memory_total_mb = gpu_->adapter_memory_mb;
  }
  return s;
}

SystemStats get_system_stats(SystemMonitorState& state) {
  return state.get_system_stats();
}

}  // namespace brisko::system_monitor
