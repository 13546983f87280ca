/*
 * Checks the system monitor against made-up /proc and sysfs trees, then on the real machine
 * through the command table, and last the arithmetic that places the window. FakeProc writes jiffy
 * counters that move on by a fixed step, so the usage expected from a state is known exactly. The
 * order matters: the state takes its base sample when it is built, and counters written after that
 * show up in its next reading.
 */
#include "src/system_monitor/system_monitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "foundation/ipc/router.h"
#include "platform/gpu/gpu.h"
#include "src/system_monitor/commands.h"
#include "src/system_monitor/window.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/services.h"

namespace brisko::system_monitor {
namespace {

namespace fs = std::filesystem;
using platform::gpu::testing::FakeDevice;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before a reader opens it. An existing file is replaced.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A /proc with two logical processors and 16 GiB of memory, 4 GiB of it available.
struct FakeProc {
  testing::TempDir dir;
  FakeProc() {
    write(dir / "cpuinfo",
          "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n\n"
          "processor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\n");
    // Writes the starting counters with no ticks elapsed and sets the clock to 100 for the next
    // call.
    stat(0, 0);
    write(dir / "meminfo",
          "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    4194304 kB\n");
  }
  // Both processors after `busy0` / `busy1` more busy jiffies out of 100 more in all.
  void stat(std::uint64_t busy0, std::uint64_t busy1) {
    // The busy jiffies are split between user and system, so both fields must be counted to get
    // the right sum. For busy 50 and idle 50 the line holds 1025, 25 and 5050, a total of 6100
    // against 6000 at the start.
    auto line = [&](const char* label, std::uint64_t busy, std::uint64_t idle) {
      // user nice system idle iowait irq softirq steal guest guest_nice
      return fmt::format("{} {} 0 {} {} 0 0 0 0 0 0\n", label, 1000 + busy / 2, busy - busy / 2,
                         5000 + idle);
    };
    // The old count is used for this write and raised afterwards. The busy arguments count from
    // the start, not from the last call, and must not exceed the ticks so far, or the unsigned
    // idle value wraps. The first call after the constructor has 100 ticks, so stat(50, 10) leaves
    // 50 and 90 idle.
    std::uint64_t ticks = total_ticks_;
    write(dir / "stat", line("cpu", busy0 + busy1, 2 * ticks - busy0 - busy1) +
                            line("cpu0", busy0, ticks - busy0) +
                            line("cpu1", busy1, ticks - busy1) + "intr 0\nctxt 0\n");
    total_ticks_ += 100;
  }
  std::uint64_t total_ticks_ = 0;
};

TEST(SystemStats, ProcessorAndMemoryFigures) {
  FakeProc proc;
  testing::TempDir no_gpu;
  // Built before the counters move, because its constructor takes the sample that the next reading
  // is compared with.
  SystemMonitorState state(Sources{proc.dir.path(), no_gpu.path()});
  proc.stat(50, 10);  // 50 % and 10 % over the interval
  SystemStats s = state.get_system_stats();
  EXPECT_FLOAT_EQ(s.cpu_usage, 30.0f);
  EXPECT_EQ(s.cpu_name, "Test CPU @ 3.00GHz");
  EXPECT_EQ(s.cpu_cores, 2u);
  // 16 GiB in all less 4 GiB available is 12 GiB in use, or 75 %. MemFree plays no part.
  EXPECT_FLOAT_EQ(s.memory_usage, 75.0f);
  EXPECT_DOUBLE_EQ(s.memory_used_gb, 12.0);
  EXPECT_DOUBLE_EQ(s.memory_total_gb, 16.0);
  // Fixes the field order and shows that absent figures are written as null, not left out.
  EXPECT_EQ(json::to_compact(s),
            "{\"cpu_usage\":30.0,\"cpu_name\":\"Test CPU @ 3.00GHz\",\"cpu_cores\":2,"
            "\"memory_usage\":75.0,\"memory_used_gb\":12.0,\"memory_total_gb\":16.0,"
            "\"gpu_usage\":null,\"gpu_name\":null,\"gpu_memory_used_mb\":null,"
            "\"gpu_memory_total_mb\":null,\"fps\":null,\"latency\":null}");
}

// With no processor lines and a total of zero, both divisions would be 0/0, so this covers the
// guards against that. The tree has no cpuinfo at all, which must not fail either.
TEST(SystemStats, NoProcessorsAndNoMemory) {
  testing::TempDir proc;
  write(proc / "stat", "intr 0\n");
  write(proc / "meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  testing::TempDir no_gpu;
  SystemMonitorState state(Sources{proc.path(), no_gpu.path()});
  SystemStats s = state.get_system_stats();
  EXPECT_EQ(s.cpu_name, "Unknown");
  EXPECT_EQ(s.cpu_cores, 0u);
  EXPECT_EQ(s.cpu_usage, 0.0f);
  EXPECT_EQ(s.memory_usage, 0.0f);
}

TEST(SystemStats, GpuFiguresFromSysfs) {
  FakeProc proc;
  testing::TempDir sys;
  // The names come from this table, and the choice of adapter looks for "nvidia" in the name
  // without regard to case. The vendor line "NVIDIA Corporation" is what makes the two cards
  // match.
  write(sys / "usr/share/misc/pci.ids",
        "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21\n"
        "10de  NVIDIA Corporation\n\t2204  GA102 [GeForce RTX 3090]\n\t1c82  GP107\n");
  // An AMD card listed first and two NVIDIA cards: the later NVIDIA card is reported; the
  // highest busy figure of all cards is the usage.
  add_device(sys.path(), FakeDevice{.pci_address = "0000:01:00.0",
                                    .vendor_id = 0x1002,
                                    .device_id = 0x73bf,
                                    .vram_total_bytes = 8ull << 30,
                                    .busy_percent = 12});
  // Would be the reported card if the search stopped at its first match. It has no memory size, so
  // the memory check below would fail as well.
  add_device(sys.path(), FakeDevice{.pci_address = "0000:02:00.0",
                                    .vendor_id = 0x10de,
                                    .device_id = 0x1c82,
                                    .busy_percent = 3});
  add_device(sys.path(), FakeDevice{.pci_address = "0000:03:00.0",
                                    .vendor_id = 0x10de,
                                    .device_id = 0x2204,
                                    .vram_total_bytes = 2'146'435'072,
                                    .busy_percent = 80});
  SystemMonitorState state(Sources{proc.dir.path(), sys.path()});
  SystemStats s = state.get_system_stats();
  EXPECT_TRUE(state.gpu_ready());
  EXPECT_EQ(s.gpu_usage, 80.0f);
  EXPECT_EQ(s.gpu_name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
  // 2146435072 bytes / 1048576 = 2047 MiB.
  EXPECT_EQ(s.gpu_memory_total_mb, 2047u);
  EXPECT_EQ(s.gpu_memory_used_mb, std::nullopt);
  EXPECT_EQ(s.fps, std::nullopt);
  EXPECT_EQ(s.latency, std::nullopt);

  // Later readings follow the cards' figures; a reading above 100 is limited to 100.
  platform::gpu::testing::write_text(sys / "sys/devices/pci0000:00/0000:01:00.0/gpu_busy_percent",
                                     "250");
  // The query was set up by the first call, but loads are read afresh: the first card now gives
  // 250, limited to 100, which beats the 80 of the third.
  EXPECT_EQ(state.get_system_stats().gpu_usage, 100.0f);
}

TEST(SystemStats, WithoutNvidiaTheFirstDeviceIsReportedAndNoLoadMeansNull) {
  FakeProc proc;
  testing::TempDir sys;
  // A display device without a load figure (as Intel's i915 publishes none): no query.
  add_device(sys.path(),
             FakeDevice{.pci_address = "0000:00:02.0", .vendor_id = 0x8086, .device_id = 0x9bc4});
  SystemMonitorState state(Sources{proc.dir.path(), sys.path()});
  SystemStats s = state.get_system_stats();
  // The device exists but has no busy figure, so there is nothing to count, and its name is
  // withheld together with the load.
  EXPECT_FALSE(state.gpu_ready());
  EXPECT_EQ(s.gpu_usage, std::nullopt);
  EXPECT_EQ(s.gpu_name, std::nullopt);
  EXPECT_EQ(s.gpu_memory_total_mb, std::nullopt);

  // Once a device publishes a load, the next call sets the query up; with no NVIDIA card the
  // first device is reported.
  add_device(sys.path(), FakeDevice{.pci_address = "0000:01:00.0",
                                    .vendor_id = 0x1002,
                                    .device_id = 0x73bf,
                                    .busy_percent = 40});
  s = state.get_system_stats();
  EXPECT_TRUE(state.gpu_ready());
  // The load is that of the AMD card, the one device with a figure, while the name below belongs
  // to the Intel device listed first. That device gives no memory size, hence the null.
  EXPECT_EQ(s.gpu_usage, 40.0f);
  EXPECT_EQ(s.gpu_name, "Intel display adapter [8086:9bc4]");
  EXPECT_EQ(s.gpu_memory_total_mb, std::nullopt);
}

TEST(SystemStats, ThisMachineThroughTheRouter) {
  runtime::start(1);
  ipc::CommandTable table;
  register_system_monitor_commands(table);
  ipc::StateStore states;
  states.manage(std::make_shared<SystemMonitorState>());
  auto app = std::make_shared<ipc::AppHandle>();
  // Lets the processor counters advance between the base sample taken by the state's constructor
  // and the command's own sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = ipc::call(table, states, app, "get_system_stats");
  ASSERT_TRUE(r.ok) << r.text;
  auto v = nlohmann::ordered_json::parse(r.text);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage", "cpu_name", "cpu_cores", "memory_usage",
                                            "memory_used_gb", "memory_total_gb", "gpu_usage",
                                            "gpu_name", "gpu_memory_used_mb", "gpu_memory_total_mb",
                                            "fps", "latency"}));
  // The number of per-processor lines in /proc/stat is expected to match what the standard library
  // reports.
  EXPECT_EQ(v["cpu_cores"].get<unsigned>(), std::thread::hardware_concurrency());
  EXPECT_GT(v["memory_total_gb"].get<double>(), 0.0);
  EXPECT_GE(v["cpu_usage"].get<double>(), 0.0);
  EXPECT_LE(v["cpu_usage"].get<double>(), 100.0);
  for (const char* key : {"gpu_memory_used_mb", "fps", "latency"})
    EXPECT_TRUE(v[key].is_null()) << key;
  if (platform::gpu::enumerate().empty()) {
    for (const char* key : {"gpu_usage", "gpu_name", "gpu_memory_total_mb"}) {
      EXPECT_TRUE(v[key].is_null()) << key;
    }
  }
  // Without a window, hiding and closing answer null.
  for (const char* command : {"hide_system_monitor_window", "close_system_monitor_window"}) {
    // Both commands return success early when the window does not exist, and a success without a
    // value is answered as null.
    auto reply = ipc::call(table, states, app, command);
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
  }
  runtime::stop();
}

TEST(SystemMonitorWindow, PlacedAtTheTopRightOfThePrimaryMonitor) {
  // 0 + 2560 - 300 x 1.5 - 30 x 1.5 = 2065.
  EXPECT_EQ(window_position(0, 0, 2560, 1.5), std::pair(2065, 0));
  // The origin of the monitor is added in, and a negative y passes through unchanged.
  EXPECT_EQ(window_position(1920, -200, 1920, 1.0), std::pair(1920 + 1920 - 330, -200));
  EXPECT_EQ(window_position(std::nan(""), 0, 100, 1.0), std::pair(0, 0));
  // About 1e12 is far beyond 32 bits, so x stops at the largest value instead of overflowing.
  EXPECT_EQ(window_position(1e12, 0, 0, 1.0).first, std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace brisko::system_monitor
