// `get_system_stats` through brisko-invoke, the program's own router without a window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu/gpu.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

using nlohmann::json;

// The command runs in a child process, so it sees the environment as it is at the time of the
// call. Parsing is told not to throw: output that is not JSON comes back as a discarded value,
// which the caller catches with is_object().
json invoke_stats() {
  auto r = brisko::testing::run(
      {(brisko::testing::build_dir() / "brisko-invoke").string(), "get_system_stats"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return json::parse(r.out, nullptr, false);
}

// The order counts as well as the names, because the list is compared with the keys in the order
// in which the reply prints them.
const std::vector<std::string> kKeys = {"cpu_usage",
                                        "cpu_name",
                                        "cpu_cores",
                                        "memory_usage",
                                        "memory_used_gb",
                                        "memory_total_gb",
                                        "gpu_usage",
                                        "gpu_name",
                                        "gpu_memory_used_mb",
                                        "gpu_memory_total_mb",
                                        "fps",
                                        "latency"};

// Takes ordered_json because the plain json type sorts its keys, which would hide a change of
// field order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The override is removed first because the child inherits this process's environment and would
// otherwise read a fixture tree.
TEST(GetSystemStatsInvoke, AnswersEveryKeyWithTheGpuKeysNullOnThisMachine) {
  ::unsetenv("BRISKO_SYSFS_ROOT");
  auto r = brisko::testing::run(
      {(brisko::testing::build_dir() / "brisko-invoke").string(), "get_system_stats"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto v = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(keys_of(v), kKeys);
  EXPECT_TRUE(v["cpu_name"].is_string());
  EXPECT_GT(v["cpu_cores"].get<unsigned>(), 0u);
  EXPECT_GT(v["memory_total_gb"].get<double>(), 0.0);
  EXPECT_GT(v["memory_used_gb"].get<double>(), 0.0);
  EXPECT_GT(v["memory_usage"].get<double>(), 0.0);
  // These three are null with or without a GPU, since get_system_stats() leaves them unset.
  for (const char* key : {"gpu_memory_used_mb", "fps", "latency"}) {
    EXPECT_TRUE(v[key].is_null()) << key;
  }
  // The skip stands after the checks that hold on every machine, so those still run where a GPU is
  // present.
  if (!brisko::platform::gpu::enumerate().empty()) GTEST_SKIP() << "this machine has a GPU";
  for (const char* key : {"gpu_usage", "gpu_name", "gpu_memory_total_mb"}) {
    EXPECT_TRUE(v[key].is_null()) << key;
  }
}

TEST(GetSystemStatsInvoke, ASysfsFixtureGivesTheGpuFigures) {
  brisko::testing::TempDir root;
  brisko::platform::gpu::testing::add_device(root.path(), {.pci_address = "0000:01:00.0",
                                                           .vendor_id = 0x1002,
                                                           .device_id = 0x73bf,
                                                           .driver = "amdgpu",
                                                           .drm_card = "card0",
                                                           .vram_total_bytes = 17'163'091'968ull,
                                                           .vram_used_bytes = 1ull << 30,
                                                           .busy_percent = 37});
  ::setenv("BRISKO_SYSFS_ROOT", root.path().c_str(), 1);
  // The variable must be set before the child starts. It is removed again before the first ASSERT,
  // which could leave the test early and pass the fixture root on to later tests.
  const json v = invoke_stats();
  ::unsetenv("BRISKO_SYSFS_ROOT");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["gpu_usage"], 37.0);
  EXPECT_EQ(v["gpu_name"], "AMD display adapter [1002:73bf]");
  // 17163091968 bytes / 1048576 = 16368 MiB exactly.
  EXPECT_EQ(v["gpu_memory_total_mb"], 16368);
  // Null although the fixture publishes 1 GiB in use: the used figure is not passed on.
  EXPECT_TRUE(v["gpu_memory_used_mb"].is_null());
}

}  // namespace
