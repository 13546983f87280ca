// The system's device access as velarix needs it: device-interface discovery, opening a device,
// one request with a time limit, display-class devices with their hardware id and status, and
// the list of display adapters with their monitors.
//
// Threads: every call may come from any thread, at the same time as others; `request` calls on
// one handle may be in flight together (each waits for its own answer). Nothing here throws for
// a device that is missing, refuses or vanishes: results say so.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velarix::device_io {

// A device handle is an index into the backend's table of open devices, never a descriptor.
using Handle = std::uint64_t;
inline constexpr Handle kNoHandle = 0;
inline constexpr Handle kInvalidHandle = ~Handle{0};

inline bool is_valid_handle(Handle h) {
  return h != kNoHandle && h != kInvalidHandle;
}

// One device interface of a class: its device path, or none when its details cannot be read.
using InterfaceEntry = std::optional<std::string>;

// A registry-style property value: its type (1 a text, 7 a list of texts) and raw bytes.
struct PropertyValue {
  std::uint32_t type = 0;
  std::string bytes;
};

// A device node's state as the device manager reports it.
struct NodeStatus {
  std::uint32_t flags = 0;
  std::uint32_t problem = 0;
};
inline constexpr std::uint32_t kNodeStarted = 0x8;
inline constexpr std::uint32_t kNodeHasProblem = 0x400;

struct DisplayMonitor {
  std::string device_id;
  std::uint32_t state_flags = 0;
};
inline constexpr std::uint32_t kMonitorAttached = 0x2;

struct DisplayAdapter {
  std::string device_name;
  std::vector<DisplayMonitor> monitors;
};

enum class RequestOutcome {
  Completed,      // the driver answered with success; the output was written
  Failed,         // the driver answered with an error, or the connection broke
  TimedOut,       // not sent or not answered within the time limit; a later answer is dropped
  InvalidHandle,  // refused at once: the handle names no open device
};

// Told about a success answer that came after its request had timed out (the driver did the
// work after all), with the answer's output. Called on whichever thread reads the device next,
// outside every lock of the device layer, so it may send requests of its own.
using LateSuccess = std::function<void(const std::array<std::uint8_t, 4>& output)>;

class DeviceSystem {
 public:
  virtual ~DeviceSystem() = default;

  // The present interfaces of `interface_class`, in order; none when the set cannot be had.
  virtual std::optional<std::vector<InterfaceEntry>> interfaces(
      const std::string& interface_class) = 0;
  // Opens a device path for requests; kInvalidHandle when it cannot be opened.
  virtual Handle open(const std::string& device_path) = 0;
  virtual void close(Handle handle) = 0;
  // Sends one request (input of 32 bytes, output of 0 or 4 bytes) and waits for its end, at
  // most `timeout` in all: a driver that stops reading holds neither the caller nor the other
  // requests longer than that. The output is written only when the outcome is Completed.
  // `late`, when given, hears of a success answer that comes after the request timed out.
  virtual RequestOutcome request(Handle handle, std::uint32_t code,
                                 std::span<const std::uint8_t, 32> input,
                                 std::span<std::uint8_t> output, std::chrono::milliseconds timeout,
                                 LateSuccess late = {}) = 0;

  // The present devices of a device class, as opaque node numbers; none when the list cannot be
  // had.
  virtual std::optional<std::vector<std::uint32_t>> devices(const std::string& device_class) = 0;
  virtual std::optional<PropertyValue> hardware_id(std::uint32_t node) = 0;
  virtual std::optional<NodeStatus> node_status(std::uint32_t node) = 0;

  // The display adapters with their monitors, in the system's order.
  virtual std::vector<DisplayAdapter> display_adapters() = 0;
};

// The process's device system (the Linux backend). Lives until the library is unloaded.
DeviceSystem& system_devices();

}  // namespace velarix::device_io
