/*
 * Turns the library's calls into requests on one open device and into readings of the system's
 * device and display lists. Requests pass through one helper that shapes the input and reduces
 * every outcome to success or failure. The open device lives in a single atomic, so the keep-alive
 * thread can read it while an export replaces or clears it. Adding, removing and asking the
 * version need a device opened earlier and fail without sending when there is none; the status and
 * monitor queries work without one.
 */
#include "velarix/src/driver.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "velarix/src/protocol.h"

namespace velarix::driver {

namespace {

// What every monitor entry is called; only the number of entries matters to the exports.
constexpr const char* kMonitorName = "Virtual Display";

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) {
                          // The casts matter: tolower is undefined for a negative char, which a
                          // non-ASCII byte in a device id can be.
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it != haystack.end();
}

}  // namespace

void Driver::close_handle() {
  // Taking the handle out before closing it means other threads stop picking it up first, and a
  // second call finds nothing to close.
  device_io::Handle h = handle_.exchange(device_io::kNoHandle);
  if (device_io::is_valid_handle(h)) devices_.close(h);
}

bool Driver::io_control(device_io::Handle handle, std::uint32_t code,
                        std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                        std::chrono::milliseconds timeout, device_io::LateSuccess late) {
  std::array<std::uint8_t, protocol::kInputSize> block{};
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes. Shorter
  // input keeps zeros behind it, longer input is cut.
  if (!input.empty()) std::memcpy(block.data(), input.data(), std::min(input.size(), block.size()));
  auto outcome = devices_.request(handle, code, std::span<const std::uint8_t, 32>(block), output,
                                  timeout, std::move(late));
  return outcome == device_io::RequestOutcome::Completed;
}

void Driver::send_update() {
  (void)io_control(handle(), protocol::kUpdate, {}, {}, kUpdateTimeout);
}

bool Driver::open_device_handle() {
  auto interfaces = devices_.interfaces(protocol::kInterfaceClass);
  if (!interfaces) return false;
  for (const auto& entry : *interfaces) {
    if (!entry) continue;  // its details could not be read: try the next interface
    device_io::Handle opened = devices_.open(*entry);
    // The handle holds whatever the last attempt gave, as a failed open leaves it.
    device_io::Handle previous = handle_.exchange(opened);
    // The old device is closed only after its replacement is published, and also when the new open
    // failed. The comparison keeps a handle that was just opened from being closed.
    if (device_io::is_valid_handle(previous) && previous != opened) devices_.close(previous);
    if (device_io::is_valid_handle(opened)) {
      send_update();
      return true;
    }
  }
  return false;
}

namespace {

std::optional<int> monitor_index(const std::array<std::uint8_t, protocol::kOutputSize>& out) {
  const auto index = static_cast<std::int32_t>(protocol::get_u32(out.data()));
  // A larger index would lose bits in the one-byte remove request: 300 would arrive as 44.
  if (index < 0 || index > kMaxMonitorIndex) return std::nullopt;
  return index;
}

}  // namespace

bool Driver::execute_add_display(int& index) {
  index = -1;
  if (!has_valid_handle()) return false;
  const device_io::Handle device = handle();
  // The host heard "not added" and holds no index for it: a monitor that exists anyway would
  // stay for as long as the driver lives.
  auto take_back = [this, device](const std::array<std::uint8_t, protocol::kOutputSize>& late) {
    // This may run on the keep-alive thread without the library's lock, so it uses the handle the
    // add was sent on, not whichever is open by then.
    if (auto added = monitor_index(late)) (void)remove_on(device, *added);
  };
  std::array<std::uint8_t, protocol::kOutputSize> out{};
  if (!io_control(device, protocol::kAdd, {}, out, kAddTimeout, take_back)) return false;
  // A success with an index outside 0..255 (the all-ones answer reads as -1) names no monitor
  // the host could remove.
  auto added = monitor_index(out);
  if (!added) return false;
  index = *added;
  send_update();
  return true;
}

bool Driver::remove_on(device_io::Handle device, int index) {
  // The index goes in the second byte. The cast keeps eight bits, so callers check the range
  // first.
  std::array<std::uint8_t, 2> in{0, static_cast<std::uint8_t>(index)};
  return io_control(device, protocol::kRemove, in, {}, kRemoveTimeout);
}

bool Driver::execute_remove_display(int index) {
  if (!has_valid_handle()) return false;
  if (index < 0 || index > kMaxMonitorIndex) return false;
  if (!remove_on(handle(), index)) return false;
  send_update();
  return true;
}

std::string Driver::get_version_internal() {
  // GetDriverVersion compares against this exact text to detect failure, so both must change
  // together.
  if (!has_valid_handle()) return "(unknown)";
  std::array<std::uint8_t, protocol::kOutputSize> out{};
  if (!io_control(handle(), protocol::kVersion, {}, out, kVersionTimeout)) return "(unknown)";
  std::uint32_t v = protocol::get_u32(out.data());
  // The high 16 bits are the major number, the low 16 the minor: 0x00010002 gives "1.2".
  return std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF);
}

DeviceStatus Driver::query_device_status_internal() {
  auto nodes = devices_.devices(protocol::kDisplayAdapterClass);
  if (!nodes) return DeviceStatus::NoDeviceList;
  const std::string_view wanted = protocol::kHardwareId;
  for (std::uint32_t node : *nodes) {
    auto value = devices_.hardware_id(node);
    if (!value || (value->type != 1 && value->type != 7)) continue;
    // The first text of the value, up to its terminator (as a C string reads it).
    std::string first(value->bytes.c_str());
    if (first.size() != wanted.size() || first != wanted) continue;
    // The first matching device decides, even if its status is bad; later ones are not looked at.
    return get_device_status(node);
  }
  return DeviceStatus::NotFound;
}

DeviceStatus Driver::get_device_status(std::uint32_t node) {
  auto status = devices_.node_status(node);
  if (!status) return DeviceStatus::StatusQueryFailed;
  // Tested before the problem code: flags 0x400 with problem 43 give Disabled, while 0x408 with 43
  // give DeviceFailed.
  if ((status->flags & device_io::kNodeStarted) == 0) return DeviceStatus::Disabled;
  if ((status->flags & device_io::kNodeHasProblem) == 0) return DeviceStatus::Ready;
  switch (status->problem) {
    case 14:
      return DeviceStatus::RestartNeeded;
    case 22:
    case 29:
      return DeviceStatus::Disabled;
    case 32:
      return DeviceStatus::ServiceDisabled;
    case 43:
      return DeviceStatus::DeviceFailed;
    default:
      return DeviceStatus::OtherProblem;
  }
}

std::vector<VirtualMonitorEntry> Driver::get_displays_internal() {
  std::vector<VirtualMonitorEntry> list;
  for (const auto& adapter : devices_.display_adapters()) {
    for (const auto& monitor : adapter.monitors) {
      if ((monitor.state_flags & device_io::kMonitorAttached) == 0) continue;
      if (!contains_ignoring_case(monitor.device_id, protocol::kMonitorIdMark)) continue;
      // The index is the position in this list across all adapters, not the driver's own index, so
      // it must not be used for removal.
      list.push_back({static_cast<int>(list.size()), kMonitorName, adapter.device_name});
    }
  }
  return list;
}

}  // namespace velarix::driver
