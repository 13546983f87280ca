/*
 * Runs the hardware commands end to end by starting the brisko-invoke program, so each call has a
 * process, and therefore a hardware cache, of its own. BRISKO_SYSFS_ROOT decides which device tree
 * the child reads: it is cleared to use this machine's, or set to a fixture folder holding one
 * adapter. Answers are parsed as JSON from standard output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "libs/brisko-hw/hw.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {
std::string invoke() {
  return (brisko::testing::build_dir() / "brisko-invoke").string();
}
}  // namespace

TEST(HardwareCommands, AnswerThisMachinesListThroughTheRouter) {
  ::unsetenv("BRISKO_SYSFS_ROOT");
  auto r = brisko::testing::run({invoke(), "get_recommended_h264_encoder"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto list = brisko::testing::run({invoke(), "get_available_h264_encoders"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto names = nlohmann::json::parse(list.out);
  ASSERT_TRUE(names.is_array());
  // Holds on any machine, because build_encoder_list appends libx264 after the vendor encoders.
  EXPECT_EQ(names.back(), "libx264");
  // Without a display adapter of a known vendor the list is the software encoder alone.
  const auto gpus = brisko::hw::enumerate_gpus("/");
  const bool any_vendor = std::any_of(gpus.begin(), gpus.end(), [](const auto& g) {
    return g.vendor != brisko::hw::GpuVendor::Unknown;
  });
  if (!any_vendor) {
    EXPECT_EQ(names, (nlohmann::json{"libx264"}));
  }
  EXPECT_EQ(nlohmann::json::parse(r.out), names.front());
  auto refresh = brisko::testing::run({invoke(), "refresh_hardware_info"});
  EXPECT_EQ(refresh.exit_code, 0);
  // A command that returns nothing prints a JSON null and a newline.
  EXPECT_EQ(refresh.out, "null\n");
}

TEST(HardwareCommands, AFixtureGpuIsSeenByEveryCommand) {
  brisko::testing::TempDir root;
  brisko::platform::gpu::testing::add_device(
      root.path(), {.vendor_id = 0x10DE, .device_id = 0x2204, .vram_total_bytes = 24ull << 30});
  ::setenv("BRISKO_SYSFS_ROOT", root.path().c_str(), 1);
  auto list = brisko::testing::run({invoke(), "get_available_h264_encoders"});
  auto info = brisko::testing::run({invoke(), "detect_hardware_info"});
  auto encoders = brisko::testing::run({invoke(), "get_available_encoders"});
  ::unsetenv("BRISKO_SYSFS_ROOT");
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out), (nlohmann::json{"h264_nvenc", "libx264"}));
  auto hw = nlohmann::json::parse(info.out);
  ASSERT_EQ(hw["gpus"].size(), 1u);
  EXPECT_EQ(hw["gpus"][0]["vendor"], "Nvidia");
  // 24 << 30 bytes shifted right by 20 is 24 * 1024 = 24576.
  EXPECT_EQ(hw["gpus"][0]["dedicated_memory_mb"], 24576);
  auto all = nlohmann::json::parse(encoders.out);
  // One known vendor gives an H.264 and an HEVC entry with priorities 0 and 1, and libx264 makes
  // the third.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["name"], "hevc_nvenc");
  EXPECT_EQ(all[1]["priority"], 1);
}
