#include <gtest/gtest.h>

#include "platform/gpu/gpu.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/services.h"

namespace gpu = brisko::platform::gpu;
using gpu::testing::FakeDevice;

TEST(SysfsGpu, ListsOnlyDisplayDevicesInAddressOrderWithTheirFigures) {
  brisko::testing::TempDir root;
  gpu::testing::add_device(root.path(), {.pci_address = "0000:03:00.0",
                                         .vendor_id = 0x1002,
                                         .device_id = 0x73bf,
                                         .driver = "amdgpu",
                                         .drm_card = "card1",
                                         .vram_total_bytes = 8ull << 30,
                                         .vram_used_bytes = 512ull << 20,
                                         .busy_percent = 37});
  gpu::testing::add_device(root.path(), {.pci_address = "0000:00:02.0",
                                         .class_code = 0x038000,
                                         .vendor_id = 0x8086,
                                         .device_id = 0x3e92,
                                         .driver = "i915",
                                         .drm_card = "card0"});
  // A network card is not a display device.
  gpu::testing::add_device(root.path(), {.pci_address = "0000:00:1f.6",
                                         .class_code = 0x020000,
                                         .vendor_id = 0x8086,
                                         .device_id = 0x15bc});

  auto devices = gpu::enumerate(root.path());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].pci_address, "0000:00:02.0");
  EXPECT_EQ(devices[0].vendor_id, 0x8086u);
  EXPECT_EQ(devices[0].driver, "i915");
  EXPECT_EQ(devices[0].drm_card, "card0");
  EXPECT_FALSE(devices[0].busy_percent.has_value());
  EXPECT_FALSE(devices[0].vram_total_bytes.has_value());
  EXPECT_NE(devices[0].name.find("Intel"), std::string::npos);

  EXPECT_EQ(devices[1].vendor_id, 0x1002u);
  EXPECT_EQ(devices[1].device_id, 0x73bfu);
  EXPECT_EQ(devices[1].driver, "amdgpu");
  EXPECT_EQ(devices[1].vram_total_bytes, 8ull << 30);
  EXPECT_EQ(devices[1].vram_used_bytes, 512ull << 20);
  EXPECT_EQ(devices[1].busy_percent, 37u);
}

TEST(SysfsGpu, NamesComeFromThePciDatabaseWhenInstalled) {
  brisko::testing::TempDir root;
  gpu::testing::add_device(root.path(), {.vendor_id = 0x10de, .device_id = 0x2204});
  gpu::testing::write_text(root.path() / "usr/share/misc/pci.ids",
                           "# comment\n10de  NVIDIA Corporation\n\t1234  Other\n"
                           "\t2204  GA102 [GeForce RTX 3090]\n\t\t1043 87b3  sub\n"
                           "1002  Advanced Micro Devices\n");
  auto devices = gpu::enumerate(root.path());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
}

TEST(SysfsGpu, MissingTreeGivesNoDevices) {
  brisko::testing::TempDir root;
  EXPECT_TRUE(gpu::enumerate(root.path()).empty());
  EXPECT_FALSE(gpu::read_load("0000:01:00.0", root.path()).has_value());
}

TEST(SysfsGpu, LoadIsReadAfreshAndRefusesPathsOutsideTheTree) {
  brisko::testing::TempDir root;
  gpu::testing::add_device(root.path(), {.pci_address = "0000:03:00.0", .busy_percent = 5});
  auto dir = root.path() / "sys/bus/pci/devices/0000:03:00.0";
  EXPECT_EQ(gpu::read_load("0000:03:00.0", root.path())->busy_percent, 5u);
  gpu::testing::write_text(dir / "gpu_busy_percent", "93");
  EXPECT_EQ(gpu::read_load("0000:03:00.0", root.path())->busy_percent, 93u);
  EXPECT_FALSE(gpu::read_load("../../../etc", root.path()).has_value());
}
