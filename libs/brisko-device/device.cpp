/*
 * Builds one identifier string for the machine from up to three system values and falls back step
 * by step when they do not suffice. get_device_uuid cleans each source's text, hands the three to
 * compose_machine_id and, only if that fails, walks the raw SMBIOS table and at last asks for the
 * system's machine id. Both the composed and the firmware path judge a UUID by usable_uuid, while
 * a firmware serial must also pass accepted_serial. No state is kept between calls, so the sources
 * are read again each time.
 */
#include "libs/brisko-device/device.h"

#include "foundation/text.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "foundation/runtime.h"
#include "platform/system_identity/identity.h"

namespace brisko::device {

namespace identity = platform::system_identity;

namespace {

// Compared with the upper-cased disk serial, from which cleaning has taken the blanks but not the
// dots, hence the dots in the last entry.
constexpr std::array<std::string_view, 4> kDiskSerialPlaceholders = {
    "NONE", "UNKNOWN", "DEFAULTSTRING", "TOBEFILLEDBYO.E.M."};
// Compared with the letters and digits alone, so one entry covers several spellings: "To Be Filled
// By O.E.M." becomes TOBEFILLEDBYOEM.
constexpr std::array<std::string_view, 11> kFirmwareSerialPlaceholders = {
    "NONE",          "UNKNOWN",         "123456789",         "0123456789",
    "1234567890",    "SERIALNUMBER",    "NOTSPECIFIED",      "DEFAULTSTRING",
    "NOTAPPLICABLE", "TOBEFILLEDBYOEM", "SYSTEMSERIALNUMBER"};

void remove_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at))
    s.erase(at, what.size());
}

bool hex_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The 32 hexadecimal digits of a UUID in one of its standard text forms.
std::optional<std::string> uuid_digits(std::string_view text) {
  std::string_view t = text;
  if (t.size() == 32)
    return hex_digits(t) ? std::optional<std::string>(std::string(t)) : std::nullopt;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  // Braces come off only as a pair; 38 characters then leave the 36 of the dashed form.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing dash at one of the four places and for a dash anywhere else.
    if (dash_place != (t[i] == '-')) return std::nullopt;
    if (!dash_place) digits += t[i];
  }
  return hex_digits(digits) ? std::optional<std::string>(digits) : std::nullopt;
}

bool usable_uuid(std::string_view text) {
  auto digits = uuid_digits(text);
  if (!digits) return false;
  if (text.starts_with("03000200")) return false;
  std::string lower = text::upper(*digits);
  // Well-formed digits that SMBIOS uses for a UUID that is absent or not set. Upper-casing first
  // lets one comparison catch "ffff..." too.
  if (lower == std::string(32, '0') || lower == std::string(32, 'F')) return false;
  return true;
}

std::string cut_to_limit(std::string s) {
  if (s.size() <= kMachineIdMaxBytes) return s;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to that
  // character's first byte. With a three-byte character at offsets 97 to 99 it moves from 99 to
  // 97.
  std::size_t cut = kMachineIdMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// A firmware serial as it may stand in an identity, or none.
std::optional<std::string> accepted_serial(std::string_view raw) {
  if (!utf8::is_valid(raw)) return std::nullopt;
  std::string s(raw);
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  s = text::upper(s.substr(start));
  // Only used to judge the serial; the returned text keeps its inner blanks and punctuation.
  std::string letters;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (std::isalnum(c)) letters += static_cast<char>(c);
  }
  // 93 bytes plus the longest prefix, "BOARD-" with 6, make 99, so a prefixed serial fits
  // kMachineIdMaxBytes uncut.
  if (s.size() > 93 || letters.size() < 4) return std::nullopt;
  // One character repeated, as in "0000", tells no machine from another. The length check above
  // guarantees that letters[0] exists.
  if (std::all_of(letters.begin(), letters.end(), [&](char c) { return c == letters[0]; }))
    return std::nullopt;
  if (std::find(kFirmwareSerialPlaceholders.begin(), kFirmwareSerialPlaceholders.end(), letters) !=
      kFirmwareSerialPlaceholders.end()) {
    return std::nullopt;
  }
  return s;
}

std::string state_of(const Result<std::string>& q) {
  if (!q) return q.error();
  return q->empty() ? "空" : "有返回值";
}

}  // namespace

std::string clean_command_output(std::string_view text) {
  std::string s(text);
  // The order matters: blanks go first, so "Serial Number" has become "SerialNumber" by the time
  // that name is searched for.
  for (std::string_view what :
       {"\n", "\r", " ", "UUID", "ProcessorId", "SerialNumber", "Hardware", "Overview:"}) {
    remove_all(s, what);
  }
  return s;
}

// Fails only when neither the UUID nor the disk serial is usable; a processor id alone is not
// enough. With a usable UUID the disk serial is appended unchecked.
Result<std::string> compose_machine_id(std::string_view uuid, std::string_view processor_id,
                                       std::string_view disk_serial) {
  std::string_view u = uuid;
  if (!usable_uuid(uuid)) {
    std::string serial = text::upper(disk_serial);
    bool zeros = std::all_of(serial.begin(), serial.end(), [](char c) { return c == '0'; });
    if (serial.empty() || zeros ||
        std::find(kDiskSerialPlaceholders.begin(), kDiskSerialPlaceholders.end(), serial) !=
            kDiskSerialPlaceholders.end()) {
      return fail(std::string(kNoIdentityText));
    }
    u = {};
  }
  std::string joined;
  for (std::string_view part : {u, processor_id, disk_serial}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += kMachineIdSeparator;
    joined += part;
  }
  return cut_to_limit(std::move(joined));
}

std::optional<std::string> firmware_identity(std::span<const std::uint8_t> raw) {
  if (raw.size() < 8 || raw.size() > 16'777'216) return std::nullopt;
  const std::uint8_t major = raw[1], minor = raw[2];
  // The table length is little-endian in header bytes 4 to 7: 20 01 00 00 gives 0x120, or 288
  // bytes.
  std::uint32_t length =
      raw[4] | (raw[5] << 8) | (raw[6] << 16) | (static_cast<std::uint32_t>(raw[7]) << 24);
  if (raw.size() - 8 < length) return std::nullopt;
  const std::uint8_t* table = raw.data() + 8;
  std::optional<std::string> system_serial, board_serial;
  std::size_t at = 0;
  const bool uuid_version = major > 2 || (major == 2 && minor >= 6);
  // at never exceeds length, so the unsigned subtraction cannot wrap. A structure header needs 4
  // bytes.
  while (length - at > 3) {
    const std::uint8_t type = table[at];
    const std::uint8_t formatted = table[at + 1];
    if (type == 127) break;
    if (formatted < 4 || formatted > length - at) return std::nullopt;
    std::size_t strings = at + formatted;
    if (length - strings < 2) return std::nullopt;
    // The strings end at the first double zero. Starting right behind the formatted area also
    // covers a structure without strings, which has just the two zeros.
    std::size_t end = strings;
    while (end + 1 < length && !(table[end] == 0 && table[end + 1] == 0)) ++end;
    if (end + 1 >= length) return std::nullopt;
    const std::uint8_t* s = table + at;
    // The UUID fills bytes 8 to 23, so the formatted area must hold at least 24.
    if (type == 1 && formatted >= 24 && uuid_version) {
      std::array<std::uint8_t, 16> b;
      std::copy(s + 8, s + 24, b.begin());
      // The first three UUID fields are stored little-endian: 44 45 4C 4C must read 4C4C4544. The
      // last eight bytes stay in order.
      std::reverse(b.begin(), b.begin() + 4);
      std::swap(b[4], b[5]);
      std::swap(b[6], b[7]);
      char text[37];
      std::snprintf(text, sizeof text,
                    "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                    b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                    b[13], b[14], b[15]);
      // With the other two values empty this succeeds only for a usable UUID, which wins at once
      // over any serial found earlier.
      if (compose_machine_id(text, "", "")) return std::string(text);
    }
    if ((type == 1 || type == 2) && formatted > 7 && s[7] != 0) {
      // Strings are numbered from 1, each ended by a zero byte.
      std::size_t p = strings;
      int number = 1;
      std::optional<std::string_view> value;
      while (p < end + 1 && table[p] != 0) {
        std::size_t q = p;
        while (q < length && table[q] != 0) ++q;
        if (number == s[7]) {
          value = std::string_view(reinterpret_cast<const char*>(table + p), q - p);
          break;
        }
        ++number;
        p = q + 1;
      }
      if (value) {
        if (auto accepted = accepted_serial(*value)) {
          auto& slot = type == 1 ? system_serial : board_serial;
          // The first accepted serial of each type is kept; later structures do not replace it.
          if (!slot) slot = (type == 1 ? "SYS-" : "BOARD-") + *accepted;
        }
      }
    }
    at = end + 2;
  }
  // Decided after the walk, so the system serial wins even if the baseboard came first in the
  // table.
  if (system_serial) return system_serial;
  return board_serial;
}

Result<std::string> get_device_uuid() {
  auto clean = [](Result<std::string> r) -> Result<std::string> {
    if (!r) return r;
    return clean_command_output(*r);
  };
  Result<std::string> uuid = clean(identity::system_uuid());
  Result<std::string> cpu = clean(identity::processor_id());
  Result<std::string> disk = clean(identity::fixed_disk_serial());
  // A failed source counts as empty here; its error text is still reported through state_of below.
  auto composed = compose_machine_id(uuid ? *uuid : "", cpu ? *cpu : "", disk ? *disk : "");
  if (composed) return composed;
  std::string message = composed.error() + "（机器 UUID=" + state_of(uuid) +
                        "，CPU=" + state_of(cpu) + "，固定磁盘=" + state_of(disk) + "）";
  if (auto table = identity::raw_smbios_table()) {
    if (auto id = firmware_identity(*table)) return *id;
  }
  // Where the firmware's sources cannot be read (no privilege, a virtual machine without DMI),
  // the system's own machine id is the device's stable identity.
  if (auto id = identity::machine_id()) return cut_to_limit("MID-" + *id);
  return fail(message + "；固件也未提供有效标识");
}

void register_device_commands(ipc::CommandTable& t) {
  t.add_async("get_device_uuid", []() -> runtime::awaitable<Result<std::string>> {
    // The sources are read in a blocking job that the coroutine awaits, not in the coroutine
    // itself.
    auto job = [] { return get_device_uuid(); };
    Result<std::string> id = co_await runtime::run_blocking(job);
    co_return id;
  });
}

}  // namespace brisko::device
