// The machine identifier the pages use as the device's stable id: the system UUID, the
// processor id and the serial of the first fixed disk joined by "_" (at most 99 bytes), or,
// when those give no usable identity, one taken from the firmware's SMBIOS table, or the
// system's machine id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"

namespace brisko::device {

inline constexpr std::size_t kMachineIdMaxBytes = 99;
inline constexpr std::string_view kMachineIdSeparator = "_";
inline constexpr std::string_view kNoIdentityText = "未读取到有效的机器 UUID 或磁盘序列号";

// Line breaks, blanks and the property names a query prints removed.
std::string clean_command_output(std::string_view text);
// The identifier from the three values (empty where a source failed), or kNoIdentityText.
Result<std::string> compose_machine_id(std::string_view uuid, std::string_view processor_id,
                                       std::string_view disk_serial);
// The identity in a raw SMBIOS table (8-byte header, then the structures): a usable type-1
// UUID, else "SYS-" + the system serial, else "BOARD-" + the baseboard serial; none.
std::optional<std::string> firmware_identity(std::span<const std::uint8_t> raw);

// The command's body: reads the sources and composes the identifier.
Result<std::string> get_device_uuid();

void register_device_commands(ipc::CommandTable& table);

}  // namespace brisko::device
