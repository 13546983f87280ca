// The machine identifier: cleaning, composition, the firmware table and the sources on Linux.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>

#include "libs/brisko-device/device.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

using namespace brisko::device;
namespace fs = std::filesystem;

// Folds success and failure into one string so that a table of cases can compare both; "ERR:"
// marks a failure.
std::string composed(std::string_view u, std::string_view p, std::string_view d) {
  auto r = compose_machine_id(u, p, d);
  return r ? *r : "ERR:" + r.error();
}

TEST(MachineId, CleaningAndComposition) {
  // The tab survives, because only line breaks, spaces and the listed names are removed.
  EXPECT_EQ(clean_command_output("  UUID \r\n4C4C4544-0042 \r\nSerialNumber\tX  \r\n"),
            "4C4C4544-0042\tX");
  EXPECT_EQ(clean_command_output("To Be Filled By O.E.M."), "ToBeFilledByO.E.M.");
  const std::string uuid = "4C4C4544-0042-3510-8052-B2C04F4A4B32";
  struct Case {
    std::string uuid, cpu, disk, expected;
  };
  // Each rejected UUID form shows what takes over: the disk serial carries the identifier, or the
  // composition fails even though a processor id is given. Accepted forms come back as written,
  // with braces, prefix and letter case kept.
  const Case cases[] = {
      {uuid, "BFEBFBFF000906EA", "S3Z1NB0K", uuid + "_BFEBFBFF000906EA_S3Z1NB0K"},
      {uuid, "", "NONE", uuid + "_NONE"},  // the disk is looked at only without a usable UUID
      {"03000200-0400-0500-0006-000700080009", "CPU", "DISK1", "CPU_DISK1"},
      {"00000000-0000-0000-0000-000000000000", "CPU", "0000",
       "ERR:" + std::string(kNoIdentityText)},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "", "d1", "d1"},
      {"garbage", "CPU", "ToBeFilledByO.E.M.", "ERR:" + std::string(kNoIdentityText)},
      {"", "CPU", "", "ERR:" + std::string(kNoIdentityText)},
      {"{4c4c4544-0042-3510-8052-b2c04f4a4b32}", "", "", "{4c4c4544-0042-3510-8052-b2c04f4a4b32}"},
      {"urn:uuid:4c4c4544-0042-3510-8052-b2c04f4a4b32", "", "",
       "urn:uuid:4c4c4544-0042-3510-8052-b2c04f4a4b32"},
      {"4c4c454400423510 8052b2c04f4a4b32", "", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(composed(c.uuid, c.cpu, c.disk), c.expected) << c.uuid;
  // Cut at 99 bytes, never inside a character.
  std::string long_disk = std::string(60, 'a') + "磁盘" + std::string(20, 'b');
  auto cut = composed(uuid, "", long_disk);
  EXPECT_LE(cut.size(), 99u);
  EXPECT_EQ(cut.size(), 36u + 1 + 60 + 0) << "the cut moved back to the start of 磁";
}

// A raw SMBIOS table of the given version holding the given structures.
std::vector<std::uint8_t> table(std::uint8_t major, std::uint8_t minor,
                                const std::vector<std::vector<std::uint8_t>>& structures) {
  std::vector<std::uint8_t> body;
  for (const auto& s : structures) body.insert(body.end(), s.begin(), s.end());
  // An end-of-table structure: type 127, formatted length 4, a two-byte handle and the double zero
  // that closes its empty string set.
  body.insert(body.end(), {127, 4, 0, 0, 0, 0});
  std::vector<std::uint8_t> raw = {0, major, minor, 0};
  auto n = static_cast<std::uint32_t>(body.size());
  // Writes the body length as header bytes 4 to 7, lowest byte first, the order firmware_identity
  // reads.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  raw.insert(raw.end(), body.begin(), body.end());
  return raw;
}

// The UUID must have 16 bytes: with the 8 already there it ends at offset 24, and the resize pads
// the formatted area to the 27 bytes announced in byte 1.
std::vector<std::uint8_t> system_info(std::vector<std::uint8_t> uuid, const std::string& serial) {
  std::vector<std::uint8_t> s = {1, 27, 1, 0, 1, 2, 3, 4};  // type 1, 27 bytes; serial is string 4
  s.reserve(27 + serial.size() + 2);
  // The serial is the only string appended, so its index is 1.
  s[7] = 1;
  s.insert(s.end(), uuid.begin(), uuid.end());
  s.resize(27, 0);
  s.insert(s.end(), serial.begin(), serial.end());
  // The first zero ends the string, the second ends the string set.
  s.push_back(0);
  s.push_back(0);
  return s;
}

// Type 2 with an 8-byte formatted area, the shortest that still holds the serial's string index in
// byte 7.
std::vector<std::uint8_t> board_info(const std::string& serial) {
  std::vector<std::uint8_t> s = {2, 8, 2, 0, 0, 0, 0, 1};
  // Sized up front here and above: g++ 12 at -O2 and more takes the growth of the 8-byte start
  // for a copy out of its bounds (-Warray-bounds).
  s.reserve(s.size() + serial.size() + 2);
  s.insert(s.end(), serial.begin(), serial.end());
  s.push_back(0);
  s.push_back(0);
  return s;
}

TEST(MachineId, FirmwareIdentityFromTheSmbiosTable) {
  std::vector<std::uint8_t> uuid = {0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x35,
                                    0x80, 0x52, 0xB2, 0xC0, 0x4F, 0x4A, 0x4B, 0x32};
  std::vector<std::uint8_t> zero(16, 0);
  // The board comes first and has a valid serial, yet the UUID behind it must win.
  EXPECT_EQ(firmware_identity(table(2, 6, {board_info("bb-1234"), system_info(uuid, "SYS1234")})),
            "4C4C4544-0042-3510-8052-B2C04F4A4B32");
  EXPECT_EQ(firmware_identity(table(2, 5, {system_info(uuid, " sys 9876 ")})), "SYS-SYS 9876")
      << "no UUID before SMBIOS 2.6; the serial is trimmed and upper-cased";
  // The zero UUID is unusable and the system serial is a placeholder once its blanks are ignored,
  // which leaves the board's.
  EXPECT_EQ(firmware_identity(
                table(3, 0, {board_info("  ab12cd "), system_info(zero, "System Serial Number")})),
            "BOARD-AB12CD");
  // Four equal characters are long enough but rejected as a repetition.
  EXPECT_EQ(firmware_identity(table(3, 0, {system_info(zero, "0000")})), std::nullopt);
  // 95 characters, over the limit of 93; the final B keeps the repetition rule from being the
  // reason.
  EXPECT_EQ(firmware_identity(table(3, 0, {system_info(zero, std::string(94, 'A') + "B")})),
            std::nullopt);
  auto broken = table(3, 0, {board_info("AB12CD")});
  // Drops the 6-byte end structure and 2 bytes of the board's, while the header still announces
  // the full length.
  broken.resize(broken.size() - 8);
  EXPECT_EQ(firmware_identity(broken), std::nullopt) << "a table shorter than its length";
}

TEST(MachineId, TheLinuxSourcesGiveAStableIdAcrossProcesses) {
  brisko::testing::TempDir root;
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  put("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b2c04f4a4b32\n");
  put("sys/block/loop0/removable", "0\n");
  put("sys/block/sda/removable", "0\n");
  put("sys/block/sda/dev", "8:0\n");
  put("run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL_SHORT=WD-1234ABCD\n");
  put("sys/block/sdb/removable", "1\n");
  std::string old = std::getenv("BRISKO_SYSFS_ROOT") ? std::getenv("BRISKO_SYSFS_ROOT") : "";
  // Points the sources at the temporary tree. The setting lives in the environment, so the process
  // started below inherits it.
  setenv("BRISKO_SYSFS_ROOT", root.path().c_str(), 1);
  auto first = get_device_uuid();
  ASSERT_TRUE(first) << first.error();
  // Only the two ends are checked, since the processor id in the middle depends on the machine
  // running the test. If it is empty, one separator satisfies both checks.
  EXPECT_TRUE(first->starts_with("4c4c4544-0042-3510-8052-b2c04f4a4b32_")) << *first;
  EXPECT_TRUE(first->ends_with("_WD-1234ABCD")) << *first;
  // Another process reads the same identifier.
  auto invoke = brisko::testing::run(
      {(brisko::testing::build_dir() / "brisko-invoke").string(), "get_device_uuid", "{}"});
  // The command prints its result as a JSON string, hence the quotes around the identifier.
  EXPECT_EQ(invoke.out, "\"" + *first + "\"\n") << invoke.err;

  // Without DMI and disks, the firmware table; without that, the system's machine id.
  fs::remove_all(root / "sys");
  put("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  auto fallback = get_device_uuid();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, "MID-0123456789abcdef0123456789abcdef");
  fs::remove(root / "etc/machine-id");
  auto none = get_device_uuid();
  ASSERT_FALSE(none);
  // The sources answer with empty values here rather than errors. The text after "CPU=" is left
  // open because it varies by machine.
  EXPECT_TRUE(none.error().starts_with(std::string(kNoIdentityText) + "（机器 UUID=空，CPU="))
      << none.error();
  EXPECT_TRUE(none.error().ends_with("，固定磁盘=空）；固件也未提供有效标识")) << none.error();
  // An empty value is treated like an unset one when the environment is put back.
  if (old.empty()) {
    unsetenv("BRISKO_SYSFS_ROOT");
  } else {
    setenv("BRISKO_SYSFS_ROOT", old.c_str(), 1);
  }
}

// Every child that ends sends SIGCHLD to its parent: counted while the sources are read.
std::atomic<int> g_ended_children{0};
// Runs as a signal handler, so it does nothing but an atomic increment.
void count_ended_child(int) {
  g_ended_children.fetch_add(1);
}

// Linux lists children per thread, so the lists of all the threads are joined; an empty result
// means no child is left.
std::string living_children() {
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// A started child has either ended, which the SIGCHLD counter sees, or is still there, which
// living_children sees. Both are needed to rule one out.
TEST(MachineId, ReadingTheSourcesStartsNoChildProcess) {
  struct sigaction counting {};
  struct sigaction previous {};
  counting.sa_handler = count_ended_child;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &counting, &previous), 0);
  // Reset after the handler is in place, so the count covers just the reads that follow.
  g_ended_children = 0;
  // The machine's own sources, then a root where none can be read (every fallback is tried).
  (void)get_device_uuid();
  brisko::testing::TempDir root;
  std::string old = std::getenv("BRISKO_SYSFS_ROOT") ? std::getenv("BRISKO_SYSFS_ROOT") : "";
  setenv("BRISKO_SYSFS_ROOT", root.path().c_str(), 1);
  // An empty root leaves no UUID, disk, firmware table or machine id, so the whole chain runs and
  // fails.
  EXPECT_FALSE(get_device_uuid());
  if (old.empty()) {
    unsetenv("BRISKO_SYSFS_ROOT");
  } else {
    setenv("BRISKO_SYSFS_ROOT", old.c_str(), 1);
  }
  // Taken before the old handler returns, so a child is looked for while endings are still being
  // counted.
  const std::string running = living_children();
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(g_ended_children.load(), 0) << "a child process was started and ended";
  EXPECT_EQ(running, "") << "a child process is still running";
}

}  // namespace
