// The sound of one recording: the mixer and its output channel, the microphone feed and its
// thread, the loopback capture with its adapter and the watcher that moves the capture to a new
// default output. Recording control builds it at the start of a recording, hands the mixed
// channel to the encoder, sets the recording's stop flag at the end and then calls join().
//
//   auto audio = RecordingAudio::start(params, stop_flag, capture_start);
//   encoder.audio = audio->take_mixed();   // packed float stereo at params.sample_rate, pts in us
//   ...
//   stop_flag->store(true); audio->join(std::chrono::seconds(30));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/result.h"
#include "libs/media/audio_input.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "src/capture_recording/audio/loopback_threads.h"
#include "src/capture_recording/audio/output_device_watcher.h"

namespace brisko::capture_recording {

struct RecordingAudioParams {
  std::uint32_t sample_rate = 48000;
  float mic_gain_db = 0.0f;
  float system_gain_db = 0.0f;
  bool capture_microphone = false;
  std::optional<std::string> microphone_device;  // a microphone name of list_audio_devices
  bool mic_noise_reduction = false;
  bool capture_system_audio = false;
  std::optional<std::string> system_audio_device;  // an output id; none: the default output
  std::optional<std::uint32_t> app_process_id;     // set: that application's sound instead
  bool app_include_tree = true;
  bool audio_only = false;  // a recording of sound alone (frames pass the adapter unchanged)
};

class RecordingAudio {
 public:
  // Mixed frames a full encoder lets queue before the mixer waits.
  static constexpr std::size_t kMixedCapacity = 1024;
  // Loopback frames queued on each side of the adapter.
  static constexpr std::size_t kLoopbackCapacity = 100;

  // Fails only when the microphone cannot be opened ("初始化麦克风失败: ..."); a loopback
  // capture that cannot start is logged and the recording goes on with its other sound.
  static Result<std::unique_ptr<RecordingAudio>> start(
      const RecordingAudioParams& params, std::shared_ptr<std::atomic<bool>> stop,
      std::chrono::system_clock::time_point capture_start);
  ~RecordingAudio();
  RecordingAudio(const RecordingAudio&) = delete;
  RecordingAudio& operator=(const RecordingAudio&) = delete;

  // The encoder's end of the mixed channel (once). With no source it is closed and empty.
  media::Receiver<media::FramePtr> take_mixed();
  std::size_t source_count() const { return source_count_; }
  bool has_mixer() const { return mixer_thread_.joinable(); }

  // After the stop flag: ends the watcher and the capture, waits up to `bound` for the mixer,
  // then for the other audio threads. True when everything ended in time.
  bool join(std::chrono::milliseconds bound);

  // Moves the loopback capture to the current default output now (what a device change does).
  void restart_loopback();
  std::uint64_t loopback_restarts() const;

 private:
  RecordingAudio() = default;

  std::shared_ptr<std::atomic<bool>> stop_;
  media::Receiver<media::FramePtr> mixed_;
  std::size_t source_count_ = 0;
  std::optional<media::AudioInputFeed> feed_;
  std::unique_ptr<LoopbackCapture> loopback_;
  std::unique_ptr<OutputDeviceWatcher> watcher_;
  std::thread mixer_thread_;
  std::shared_ptr<std::atomic<bool>> mixer_done_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> helpers_;
  // Guards loopback_ and last_restart_ between a device-change restart and the stop.
  mutable std::mutex restart_mutex_;
  std::chrono::steady_clock::time_point last_restart_{};
};

}  // namespace brisko::capture_recording
