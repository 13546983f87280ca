/*
 * Checks the encoder list built from chosen vendor ids, the reading of adapters from a fake sysfs
 * tree, and the process-wide cache together with HardwareManager. The cache tests need a process
 * in which nothing has filled the cache yet. They set or clear BRISKO_SYSFS_ROOT before the first
 * refresh, because that is when the adapters are read and fixed for the rest of the process.
 */
#include "libs/brisko-hw/hw.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fake_sysfs.h"
#include "tests/support/services.h"

using namespace brisko::hw;
using brisko::platform::gpu::testing::add_device;

namespace {
// Only the vendor influences the encoder list; the name, device id and memory size are filler.
GpuInfo gpu_of(std::uint32_t vendor_id) {
  return {"gpu", vendor_from_id(vendor_id), vendor_id, 1, 0};
}
// Joins name and priority, as in "h264_nvenc/0", so one comparison covers both order and
// numbering.
std::vector<std::string> names_of(const std::vector<EncoderInfo>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name + "/" + std::to_string(e.priority));
  return out;
}
}  // namespace

TEST(EncoderList, FollowsVendorsInFixedOrderWithSoftwareLast) {
  struct Case {
    std::vector<std::uint32_t> vendors;
    std::vector<std::string> encoders;
    std::vector<std::string> h264;
  };
  // The first two cases give the same vendors in opposite order and expect the same list. Two
  // NVIDIA adapters yield a single pair, and an unknown vendor or no adapter at all leaves libx264
  // alone.
  const Case cases[] = {
      {{0x10DE, 0x8086},
       {"h264_nvenc/0", "hevc_nvenc/1", "h264_qsv/2", "hevc_qsv/3", "libx264/100"},
       {"h264_nvenc", "h264_qsv", "libx264"}},
      {{0x8086, 0x10DE},
       {"h264_nvenc/0", "hevc_nvenc/1", "h264_qsv/2", "hevc_qsv/3", "libx264/100"},
       {"h264_nvenc", "h264_qsv", "libx264"}},
      {{0x1002}, {"h264_amf/0", "hevc_amf/1", "libx264/100"}, {"h264_amf", "libx264"}},
      {{0x8086}, {"h264_qsv/0", "hevc_qsv/1", "libx264/100"}, {"h264_qsv", "libx264"}},
      {{0x10DE, 0x10DE},
       {"h264_nvenc/0", "hevc_nvenc/1", "libx264/100"},
       {"h264_nvenc", "libx264"}},
      {{0x1af4}, {"libx264/100"}, {"libx264"}},
      {{}, {"libx264/100"}, {"libx264"}},
  };
  for (const auto& c : cases) {
    std::vector<GpuInfo> gpus;
    for (auto v : c.vendors) gpus.push_back(gpu_of(v));
    auto list = build_encoder_list(gpus);
    EXPECT_EQ(names_of(list), c.encoders);
    EXPECT_EQ(h264_encoder_names(list), c.h264);
  }
}

TEST(EncoderList, GpusComeFromTheSysfsTree) {
  brisko::testing::TempDir root;
  add_device(root.path(),
             {.pci_address = "0000:01:00.0", .vendor_id = 0x10DE, .vram_total_bytes = 8ull << 30});
  add_device(
      root.path(),
      {.pci_address = "0000:02:00.0", .vendor_id = 0x1234, .vram_total_bytes = (512ull << 20) - 1});
  auto gpus = enumerate_gpus(root.path());
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].vendor, GpuVendor::Nvidia);
  EXPECT_EQ(gpus[0].dedicated_memory_mb, 8192u);
  EXPECT_EQ(gpus[1].vendor, GpuVendor::Unknown);
  // (512 << 20) - 1 bytes is cut down to 511, where rounding to the nearest would give 512.
  EXPECT_EQ(gpus[1].dedicated_memory_mb, 511u);
  // Ids are written as decimal numbers: 0x10DE is 4318. No device id was set above, so 8708
  // (0x2204) comes from the fixture's default.
  EXPECT_EQ(
      brisko::json::to_compact(gpus[0]),
      R"({"name":")" + gpus[0].name +
          R"(","vendor":"Nvidia","vendor_id":4318,"device_id":8708,"dedicated_memory_mb":8192})");
}

// Each test runs in its own process under ctest, so the process-wide cache starts empty here.
TEST(HardwareCache, DefaultListUntilFilledThenThisMachinesList) {
  ::unsetenv("BRISKO_SYSFS_ROOT");
  // Asked before anything has filled the cache, this must answer the four default names.
  EXPECT_EQ(available_h264_encoders_or_default(),
            (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf", "libx264"}));
  HardwareManager manager;
  // A manager that was never refreshed has no info and empty lists, yet still recommends libx264.
  EXPECT_FALSE(detect_hardware_info(manager).has_value());
  EXPECT_TRUE(get_available_h264_encoders(manager).empty());
  EXPECT_TRUE(get_available_encoders(manager).empty());
  EXPECT_EQ(get_recommended_h264_encoder(manager), "libx264");

  refresh_hardware_info(manager);
  // Built straight from the root folder without the cache, which gives an independent list to
  // compare the cached and the copied names with.
  auto expected = h264_encoder_names(build_encoder_list(enumerate_gpus("/")));
  EXPECT_EQ(available_h264_encoders_or_default(), expected);
  EXPECT_EQ(get_available_h264_encoders(manager), expected);
  EXPECT_EQ(expected.back(), "libx264");
  if (enumerate_gpus("/").empty()) {
    EXPECT_EQ(expected, std::vector<std::string>{"libx264"});
  }
  EXPECT_EQ(get_recommended_h264_encoder(manager), expected.front());
}

TEST(HardwareCache, AFixtureGpuPutsItsVendorsEncoderFirstAndRefreshDoesNotReenumerate) {
  brisko::testing::TempDir root;
  add_device(root.path(), {.pci_address = "0000:01:00.0", .vendor_id = 0x8086});
  ::setenv("BRISKO_SYSFS_ROOT", root.path().c_str(), 1);
  HardwareManager manager;
  // The first refresh in this process fills the cache from the fixture, so the variable had to be
  // set before it.
  refresh_hardware_info(manager);
  EXPECT_EQ(available_h264_encoders_or_default(),
            (std::vector<std::string>{"h264_qsv", "libx264"}));
  EXPECT_EQ(get_recommended_h264_encoder(manager), "h264_qsv");
  ASSERT_TRUE(detect_hardware_info(manager).has_value());
  EXPECT_EQ(detect_hardware_info(manager)->gpus.size(), 1u);

  // Were the adapters read again, this NVIDIA one would put h264_nvenc first. Even a new manager
  // still gets the Intel list, because a refresh only copies the filled cache.
  add_device(root.path(), {.pci_address = "0000:02:00.0", .vendor_id = 0x10DE});
  HardwareManager second;
  refresh_hardware_info(second);
  EXPECT_EQ(get_available_h264_encoders(second), (std::vector<std::string>{"h264_qsv", "libx264"}));
  ::unsetenv("BRISKO_SYSFS_ROOT");
}
