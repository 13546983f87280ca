// The machine's own identity sources: the firmware's system UUID, the processor's signature, the
// serial number of the first fixed disk, the raw SMBIOS table, and the system's machine id.
// Everything is read from files (or the processor itself); no child process is started and no
// privilege is asked for: a source the process may not read answers so.
//
// Threads: every function may be called from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::platform::system_identity {

// The file-system root the sources are read under: BRISKO_SYSFS_ROOT when set (tests point it
// at a fixture tree), "/" otherwise.
std::filesystem::path default_root();

// A source's text (trimmed of nothing: as the source gives it; empty when the source has no
// value, e.g. no such file), or an error text: "拒绝访问 (<path>)" when reading is not allowed,
// "无法读取设备信息: <path>: <reason>" otherwise.
Result<std::string> system_uuid(const std::filesystem::path& root = default_root());
Result<std::string> fixed_disk_serial(const std::filesystem::path& root = default_root());
// The processor signature as the firmware tables show it: the 64 bits of CPUID leaf 1 (feature
// flags in EDX, then the signature in EAX) in 16 upper-case hexadecimal digits.
Result<std::string> processor_id();

// The raw SMBIOS data: an 8-byte header (calling method 0, SMBIOS major and minor version, DMI
// revision, structure-table length little-endian) followed by the structure table. None when
// the tables cannot be read.
std::optional<std::vector<std::uint8_t>> raw_smbios_table(
    const std::filesystem::path& root = default_root());

// The system's machine id (/etc/machine-id, else /var/lib/dbus/machine-id), trimmed; none when
// neither can be read or is empty.
std::optional<std::string> machine_id(const std::filesystem::path& root = default_root());

}  // namespace brisko::platform::system_identity
