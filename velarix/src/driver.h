// Talking to the virtual-display driver: finding and opening its device, its four requests,
// its device's status and the list of its monitors. Nothing here takes the library's lock; the
// exports hold it around every call but the keep-alive thread's requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velarix/src/device_io.h"

namespace velarix::driver {

// The driver device's status as the exports hand it out.
enum class DeviceStatus : int {
  Ready = 0,
  NoDeviceList = 1,
  StatusQueryFailed = 2,
  OtherProblem = 3,
  Disabled = 4,
  DeviceFailed = 5,
  RestartNeeded = 6,
  ServiceDisabled = 7,
  NotFound = 8,
};

struct VirtualMonitorEntry {
  int index = 0;
  std::string name;
  std::string device_name;
};

// Time limits of the requests: the add and version requests may make the driver work, the
// others only record a change.
inline constexpr std::chrono::milliseconds kAddTimeout{5000};
inline constexpr std::chrono::milliseconds kVersionTimeout{5000};
inline constexpr std::chrono::milliseconds kRemoveTimeout{1000};
inline constexpr std::chrono::milliseconds kUpdateTimeout{1000};

// A monitor's index travels to the driver in one byte (the remove request's input): an index
// outside 0..255 names no monitor that could ever be removed.
inline constexpr int kMaxMonitorIndex = 255;

class Driver {
 public:
  explicit Driver(device_io::DeviceSystem& devices) : devices_(devices) {}

  // The open device; read without the lock by the keep-alive thread.
  device_io::Handle handle() const { return handle_.load(); }
  bool has_valid_handle() const { return device_io::is_valid_handle(handle()); }
  // Closes the device, if one is open, and forgets it.
  void close_handle();

  bool io_control(device_io::Handle handle, std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::chrono::milliseconds timeout,
                  device_io::LateSuccess late = {});
  // One keep-alive request on the open device; its outcome does not matter.
  void send_update();

  bool open_device_handle();
  // Index -1 unless it succeeded. An add the driver answers after its time limit was reported
  // as failed, so the monitor it made is removed again when its answer comes.
  bool execute_add_display(int& index);
  // `index` in 0..kMaxMonitorIndex.
  bool execute_remove_display(int index);
  std::string get_version_internal();
  DeviceStatus query_device_status_internal();
  DeviceStatus get_device_status(std::uint32_t node);
  std::vector<VirtualMonitorEntry> get_displays_internal();

 private:
  bool remove_on(device_io::Handle handle, int index);

  device_io::DeviceSystem& devices_;
  std::atomic<device_io::Handle> handle_{device_io::kNoHandle};
};

}  // namespace velarix::driver
