// The audio commands of the pages: microphones and the microphone the pages keep open for the
// level meter, output devices and the applications that play sound, the default output's mix
// rate, and the level previews of system and application sound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "libs/media/audio_input.h"
#include "libs/media/channel_ends.h"

namespace brisko::audio {

struct SystemAudioPreview {
  std::string output_device_id;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::thread preview_thread;
};

struct AppAudioPreview {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::thread preview_thread;
  std::uint32_t target_process_id = 0;
};

// The managed state of the audio commands. `lock` guards mic_feed, system_preview and
// app_preview (sample_sender is set once); it is held by set_mic_input and the preview
// commands for their whole run; nobody waits for it without a bound.
struct AudioInputState {
  explicit AudioInputState(media::Sender<media::AudioInputSamples> sender)
      : sample_sender(std::move(sender)) {}
  ~AudioInputState();
  std::timed_mutex lock;
  std::optional<media::AudioInputFeed> mic_feed;
  media::Sender<media::AudioInputSamples> sample_sender;
  std::optional<SystemAudioPreview> system_preview;
  std::optional<AppAudioPreview> app_preview;
};

// The state with its sample channel, and the level meter reading the channel's other end.
std::shared_ptr<AudioInputState> make_audio_input_state();

struct AudioOutputDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const AudioOutputDeviceInfo&) const = default;
};

struct AudioProcessInfo {
  std::uint32_t process_id = 0;
  std::string process_name;
  std::string display_name;
  bool has_audio = true;
  bool operator==(const AudioProcessInfo&) const = default;
};

// How long a command waits for the state lock and for the feed's answer.
inline constexpr std::chrono::seconds kStateLockWait{20};
inline constexpr std::chrono::seconds kSwitchReplyWait{10};

// Blocking bodies (the commands run them on the blocking pool).
std::vector<std::string> list_audio_devices_now();
Status set_mic_input_now(AudioInputState& state, std::optional<std::string> label);
Result<std::vector<AudioOutputDeviceInfo>> list_audio_output_devices_now();
Result<std::vector<AudioProcessInfo>> get_audio_processes_now();
Result<std::uint32_t> get_default_output_sample_rate_now();
Status set_system_audio_preview_now(AudioInputState& state, std::optional<std::string> device_id);
Status set_app_audio_preview_now(AudioInputState& state, std::optional<std::uint32_t> process_id);

// The list rule of get_audio_processes over given streams' process ids and a process list.
std::vector<AudioProcessInfo> audio_processes_from(
    const std::vector<std::uint32_t>& playing_ids,
    const std::vector<std::pair<std::uint32_t, std::string>>& processes, std::uint32_t own_id);

// RMS level of interleaved float samples in dB; -96 for silence.
double rms_level(const float* samples, std::size_t count);

// Command bodies.
boost::asio::awaitable<std::vector<std::string>> list_audio_devices();
boost::asio::awaitable<std::vector<std::vector<float>>> get_mic_waveforms();
boost::asio::awaitable<Status> set_mic_input(AudioInputState& state,
                                             std::optional<std::string> label);
boost::asio::awaitable<Result<std::vector<AudioOutputDeviceInfo>>> list_audio_output_devices();
boost::asio::awaitable<Result<std::vector<AudioProcessInfo>>> get_audio_processes();
boost::asio::awaitable<Result<std::uint32_t>> get_default_output_sample_rate();
boost::asio::awaitable<std::vector<std::vector<float>>> get_system_audio_waveforms();
boost::asio::awaitable<Status> set_system_audio_preview(AudioInputState& state,
                                                        std::optional<std::string> device_id);
boost::asio::awaitable<Status> set_app_audio_preview(AudioInputState& state,
                                                     std::optional<std::uint32_t> process_id);

}  // namespace brisko::audio

template <>
struct brisko::json::Record<brisko::audio::AudioOutputDeviceInfo> {
  static constexpr std::string_view expecting = "struct AudioOutputDeviceInfo";
  static constexpr auto fields = std::make_tuple(
      brisko::json::field("id", &brisko::audio::AudioOutputDeviceInfo::id),
      brisko::json::field("name", &brisko::audio::AudioOutputDeviceInfo::name),
      brisko::json::field("is_default", &brisko::audio::AudioOutputDeviceInfo::is_default));
};

template <>
struct brisko::json::Record<brisko::audio::AudioProcessInfo> {
  static constexpr std::string_view expecting = "struct AudioProcessInfo";
  static constexpr auto fields = std::make_tuple(
      brisko::json::field("process_id", &brisko::audio::AudioProcessInfo::process_id),
      brisko::json::field("process_name", &brisko::audio::AudioProcessInfo::process_name),
      brisko::json::field("display_name", &brisko::audio::AudioProcessInfo::display_name),
      brisko::json::field("has_audio", &brisko::audio::AudioProcessInfo::has_audio));
};
