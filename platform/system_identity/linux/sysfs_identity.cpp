// Identity sources on Linux: sysfs DMI attributes and tables, the block devices' serials (the
// kernel's or udev's), CPUID, and the machine-id file.
#include <cpuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "foundation/c_file.h"
#include "platform/system_identity/identity.h"

namespace brisko::platform::system_identity {

namespace fs = std::filesystem;

namespace {

// A file's bytes: empty when it does not exist, an error text when it cannot be read.
Result<std::string> read_source(const fs::path& path) {
  const CFile in = open_for_reading(path);
  if (!in) {
    // Copied at once, since building the message could change errno. ENOTDIR counts as absent too:
    // part of the path is then not a directory.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::string();
    if (err == EACCES || err == EPERM) return fail("拒绝访问 (" + path.string() + ")");
    return fail("无法读取设备信息: " + path.string() + ": " + std::strerror(err));
  }
  std::string all;
  if (!read_rest(in.get(), all)) {
    return fail("无法读取设备信息: " + path.string() + ": " + std::strerror(errno));
  }
  return all;
}

// Sysfs values usually end in a newline, so "0\n" must become "0" before it is compared. Text of
// nothing but blanks becomes empty, which callers read as "no value".
std::string trimmed(std::string s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// Block devices that are disks of their own (not partitions, loops, RAM or mapper devices).
bool is_fixed_disk(const fs::path& block) {
  std::string name = block.filename().string();
  // Matched as prefixes, so "loop0" and "dm-3" are skipped while "sda" and "nvme0n1" go on to the
  // next check.
  for (const char* skip : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (name.starts_with(skip)) return false;
  }
  auto removable = read_source(block / "removable");
  // A missing or unreadable attribute also rules the device out; only a plain "0" lets it pass.
  return removable && trimmed(*removable) == "0";
}

// The serial of a disk: the kernel's attribute where its driver gives one, else udev's record.
Result<std::string> disk_serial(const fs::path& root, const fs::path& block) {
  for (const char* attr : {"device/serial", "device/vpd_pg80"}) {
    auto v = read_source(block / attr);
    // A missing attribute reads as empty and moves on to the next source, but a refused or failed
    // read ends the search with its error.
    if (!v) return v;
    if (!trimmed(*v).empty()) return trimmed(*v);
  }
  auto dev = read_source(block / "dev");
  if (!dev || trimmed(*dev).empty()) return dev ? Result<std::string>(std::string()) : dev;
  // `dev` holds the device's major and minor number: "8:0\n" leads to the record
  // run/udev/data/b8:0.
  auto record = read_source(root / "run/udev/data" / ("b" + trimmed(*dev)));
  if (!record) return record;
  std::istringstream lines(*record);
  for (std::string line; std::getline(lines, line);) {
    // 18 is the length of the "E:ID_SERIAL_SHORT=" prefix; the two must change together.
    if (line.starts_with("E:ID_SERIAL_SHORT=")) return line.substr(18);
  }
  return std::string();
}

}  // namespace

fs::path default_root() {
  const char* root = std::getenv("BRISKO_SYSFS_ROOT");
  // An empty variable counts as unset; an empty root would make the source paths relative to the
  // working directory.
  return (root != nullptr && *root != '\0') ? fs::path(root) : fs::path("/");
}

Result<std::string> system_uuid(const fs::path& root) {
  return read_source(root / "sys/class/dmi/id/product_uuid");
}

Result<std::string> fixed_disk_serial(const fs::path& root) {
  std::vector<fs::path> disks;
  std::error_code ec;
  // The error_code forms keep the iteration from throwing. An error ends the loop and is judged
  // after it, where a missing sys/block simply means no disks.
  for (fs::directory_iterator it(root / "sys/block", ec), end; !ec && it != end; it.increment(ec)) {
    if (is_fixed_disk(it->path())) disks.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("无法读取设备信息: " + (root / "sys/block").string() + ": " + ec.message());
  }
  // The first fixed disk by name, as the system numbers its disks.
  std::sort(disks.begin(), disks.end());
  if (disks.empty()) return std::string();
  return disk_serial(root, disks.front());
}

Result<std::string> processor_id() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Zero means the processor does not offer leaf 1; that gives an empty text, not an error.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::string();
  char text[17];
  // Both halves are zero-padded: edx 0x1F and eax 0xA0 give "0000001F000000A0". The 17th byte is
  // for the terminator.
  std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
  return std::string(text);
}

std::optional<std::vector<std::uint8_t>> raw_smbios_table(const fs::path& root) {
  auto entry = read_source(root / "sys/firmware/dmi/tables/smbios_entry_point");
  auto table = read_source(root / "sys/firmware/dmi/tables/DMI");
  if (!entry || !table || entry->size() < 8 || table->empty()) return std::nullopt;
  std::uint8_t major = 0, minor = 0, revision = 0;
  const auto* e = reinterpret_cast<const std::uint8_t*>(entry->data());
  // The two entry-point forms keep the version at different offsets, and this one needs 10 bytes
  // because e[9] is read. The "_SM_" form leaves revision at 0.
  if (entry->compare(0, 5, "_SM3_") == 0 && entry->size() >= 10) {
    major = e[7];
    minor = e[8];
    revision = e[9];
  } else if (entry->compare(0, 4, "_SM_") == 0 && entry->size() >= 8) {
    major = e[6];
    minor = e[7];
  } else {
    return std::nullopt;
  }
  std::vector<std::uint8_t> raw(8 + table->size());
  raw[0] = 0;
  raw[1] = major;
  raw[2] = minor;
  raw[3] = revision;
  auto length = static_cast<std::uint32_t>(table->size());
  // Lowest byte first: a table of 4660 bytes (0x1234) is stored as 34 12 00 00.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::memcpy(raw.data() + 8, table->data(), table->size());
  return raw;
}

std::optional<std::string> machine_id(const fs::path& root) {
  // The paths have no leading slash on purpose: joining an absolute path would discard `root`.
  // Unlike in disk_serial, a read error is not reported; the next file is tried.
  for (const char* p : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto v = read_source(root / p);
    if (v && !trimmed(*v).empty()) return trimmed(*v);
  }
  return std::nullopt;
}

}  // namespace brisko::platform::system_identity
