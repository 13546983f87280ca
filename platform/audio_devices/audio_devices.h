// Sound devices of the desktop: output devices and microphones with names and default flags,
// capture of a microphone, of everything an output device plays (its monitor) and of single
// application streams, change notifications, and the process list that tells which program
// plays. One connection to the sound server per object; every call is blocking and may run on
// any thread.
//
// Capture streams never follow a device that goes away: opening or reading fails with the kind
// DeviceErrorKind::DeviceGone (and the server's text for it), so the caller's lost-device
// handling runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/processes/processes.h"

namespace brisko::platform::audio_devices {

enum class SampleFormat { U8, S16, S24, S32, F32, Other };

// Why a capture could not be opened or ended: callers branch on the kind, and show the text.
enum class DeviceErrorKind { Other, DeviceGone };
struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::Other;
  std::string text;
};
template <class T>
using DeviceResult = std::expected<T, DeviceError>;

struct SampleSpec {
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 48000;
  std::uint8_t channels = 2;
};
std::size_t bytes_per_sample(SampleFormat format);

// An output device (a sink). `id` is stable while the device exists.
struct OutputDevice {
  std::string id;
  std::string name;  // the device's description
  bool is_default = false;
  SampleSpec spec;  // the device's own mix format
};

// A microphone: an input device that is not the monitor of an output.
struct InputDevice {
  std::string id;
  std::string name;  // the device's description
  bool is_default = false;
  SampleSpec spec;
};

// One playing stream of an application.
struct PlayingStream {
  std::uint32_t index = 0;
  std::uint32_t output_index = 0;
  std::optional<std::uint32_t> process_id;
  std::string application_name;
  std::string binary;
};

using ProcessEntry = processes::ProcessEntry;

// Errors are the server's texts.
Result<std::vector<OutputDevice>> list_output_devices();
Result<std::vector<InputDevice>> list_input_devices();
// None when there is no default output.
Result<std::optional<std::string>> default_output_id();
// None when there is no default input, or the default input is the monitor of an output.
Result<std::optional<std::string>> default_input_id();
// The mix rate of the default output, Hz.
Result<std::uint32_t> default_output_rate();
Result<std::vector<PlayingStream>> list_playing_streams();

// Every running process with its executable name and parent.
std::vector<ProcessEntry> process_snapshot();
// The processes of `ids` that are still running, with their names and parents: only those are
// read, so the cost follows the number of ids, not of the processes on the machine.
std::vector<ProcessEntry> processes_of(const std::vector<std::uint32_t>& ids);
// `pid` itself, and with `with_descendants` every process below it.
std::vector<std::uint32_t> process_tree(std::uint32_t pid, bool with_descendants);
std::uint32_t own_process_id();

// One captured buffer: interleaved samples in the stream's format and the monotonic time at
// which its first sample was captured.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::chrono::nanoseconds capture_time{0};
};

enum class ReadStatus { Data, TimedOut, Failed };

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Waits up to `timeout` for the next buffer. After Failed, error() says why and error_kind()
  // whether the device went away.
  virtual ReadStatus read(Packet& packet, std::chrono::milliseconds timeout) = 0;
  virtual std::string error() const = 0;
  virtual DeviceErrorKind error_kind() const = 0;
  virtual SampleSpec spec() const = 0;
  // Buffers dropped because the reader fell more than two seconds behind.
  virtual std::uint64_t dropped() const = 0;
};

// A microphone by id, in the given format (the server converts).
DeviceResult<std::unique_ptr<CaptureStream>> open_input(const std::string& id,
                                                        const SampleSpec& spec);
// Everything an output device plays; no id: the default output. `spec` none: the device's own
// rate and channel count in 32-bit float.
DeviceResult<std::unique_ptr<CaptureStream>> open_output_monitor(
    const std::optional<std::string>& id, const std::optional<SampleSpec>& spec);
// What one playing stream plays, in the given format.
DeviceResult<std::unique_ptr<CaptureStream>> open_playing_stream(std::uint32_t index,
                                                                 const SampleSpec& spec);

// Change notifications of devices, defaults and playing streams.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // Waits up to `timeout` for a change; true when one (or more) arrived since the last call.
  virtual bool wait_for_change(std::chrono::milliseconds timeout) = 0;
};
Result<std::unique_ptr<ChangeWatch>> watch_changes();

// The text of DeviceErrorKind::DeviceGone: what a capture or a device query reports once its
// device has gone (unplugged, or removed from the server).
inline constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";

}  // namespace brisko::platform::audio_devices
