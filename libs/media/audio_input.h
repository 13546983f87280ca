// Microphones: which ones are offered and in which format (list_input_devices,
// choose_input_config), and the feed that captures one of them on its own thread and hands
// every buffer to its subscribers (AudioInputFeed).
//
// A feed that loses its device retries every second and stops capturing after the fifth lost-
// device failure in a row; it also stops when the default microphone changes while it runs.
// Stopping drops the subscribers, so their threads end and a recording goes on without the
// microphone. The feed thread ends when the last handle of its control channel is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/media/channel_ends.h"
#include "libs/media/data.h"

namespace brisko::media {

struct InputConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  DeviceSampleFormat sample_format = DeviceSampleFormat::F32;
};

// A microphone as the device layer reports it.
struct InputDeviceHandle {
  std::string id;
  std::optional<std::string> name;  // none: unreadable
  Result<std::vector<InputConfigRange>> ranges = std::vector<InputConfigRange>{};
};

struct InputDeviceEntry {
  InputDeviceHandle device;
  InputConfig config;
};

// Insertion-ordered map from microphone name to device and chosen configuration.
class InputDeviceMap {
 public:
  bool contains(const std::string& name) const;
  // Inserts unless the name is present; returns whether it did.
  bool insert(std::string name, InputDeviceEntry entry);
  std::optional<InputDeviceEntry> take(const std::string& name);
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, InputDeviceEntry>> entries_;
};

struct ChosenInput {
  std::string name;
  InputDeviceHandle device;
  InputConfig config;
};
std::optional<ChosenInput> choose_input_config(InputDeviceHandle device);

// The usable microphones, the default first. Never fails.
InputDeviceMap list_input_devices();
// The same from given devices (the default, if any, and the enumeration).
InputDeviceMap build_input_device_map(std::optional<InputDeviceHandle> default_device,
                                      Result<std::vector<InputDeviceHandle>> devices);

struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  static Instant from(std::chrono::nanoseconds t);
  std::chrono::nanoseconds to_duration() const;
  bool operator==(const Instant&) const = default;
  auto operator<=>(const Instant&) const = default;
};

struct CallbackInfo {
  Instant callback;
  Instant capture;
};

struct AudioInputSamples {
  std::vector<std::uint8_t> data;
  CallbackInfo info;
  DeviceSampleFormat format = DeviceSampleFormat::F32;
};

struct AudioInputError {
  enum class Kind { Any, DeviceUnreachable, TaskLaunch, Io };
  Kind kind = Kind::Any;
  std::string text;
  // "Device unreachable: <name>" and so on.
  std::string display() const;
  // DeviceUnreachable("name")
  std::string debug() const;
};

using SwitchReply = std::variant<InputConfig, AudioInputError>;

struct AttachSender {
  Sender<AudioInputSamples> sender;
};
struct SwitchDevice {
  std::string name;
  Sender<SwitchReply> reply;
};
struct Shutdown {};
using AudioInputControl = std::variant<AttachSender, SwitchDevice, Shutdown>;

class AudioInputFeed {
 public:
  static constexpr std::size_t kSubscriberCapacity = 5;

  static std::variant<AudioInputFeed, AudioInputError> init(const std::string& name);

  Sender<AudioInputControl> clone_sender() const { return control_; }
  const AudioInfo& audio_info() const { return audio_info_; }
  void set_audio_info(const AudioInfo& info) { audio_info_ = info; }

  // A subscriber channel of 5 buffers attached to the feed behind `control`; none when the
  // feed no longer takes messages.
  static std::optional<Receiver<AudioInputSamples>> subscribe(Sender<AudioInputControl>& control);

 private:
  AudioInputFeed(Sender<AudioInputControl> control, AudioInfo info)
      : control_(std::move(control)), audio_info_(info) {}
  Sender<AudioInputControl> control_;
  AudioInfo audio_info_;
};

// The default-microphone watcher: runs while at least one feed thread runs; every change of
// the default microphone (or its disappearance) adds one to the generation.
std::uint64_t default_mic_generation();
void start_default_mic_listener();
void stop_default_mic_listener();

}  // namespace brisko::media
