// The one running recording: its state, the start with its capture handshake, the waiting stop
// and the quick stop.
//
// Lock order: the start guard, then the record's lock. The record's lock is never held while
// waiting for a thread: the waiting stop takes the handles out under the lock, marks the record
// as stopping, releases the lock and only then waits, so `is_recording` and the tray never wait
// for a stopping recording.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/result.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "platform/screen_capture/capture.h"
#include "src/capture_recording/audio/recording_audio.h"
#include "src/capture_recording/encoder/pipeline.h"
#include "src/capture_recording/recorder/capture.h"

namespace brisko::capture_recording::recorder {

// What one recording is started with: the records of its target, its sound and its file.
struct SessionInputs {
  std::optional<std::string> recording_id;
  // The screen, window or area (video recordings).
  ResolvedTarget target;
  // The sound's sources, devices, gains and rate. Its `audio_only` is the one below.
  RecordingAudioParams audio;
  // The file and its video: path, container, frame rate, quality, preset, resolution and the
  // sound's bit rate. Its sample rate and sound switches are those of `audio`.
  EncoderConfig encoder;
  bool yellow_border = false;
  bool audio_only = false;
};

// What the encoding thread body receives.
struct EncodingInputs {
  std::shared_ptr<VideoQueue> video_frames;
  AudioReceiver mixed_audio;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> capture_failed;
  EncoderConfig config;
};

struct AudioOnlyInputs {
  std::string output_path;
  AudioReceiver mixed_audio;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::uint32_t sample_rate = 48'000;
  std::uint32_t audio_bitrate_kbps = 128;
  bool capture_system_audio = false;
  bool capture_microphone = false;
};

// The pieces of other subsystems a recording runs; empty members take the real ones. Tests
// replace them.
struct Pipelines {
  std::function<Status(EncodingInputs)> encoding;
  std::function<Status(AudioOnlyInputs)> audio_only;
  // The capture-engine gate.
  std::function<bool()> engine_unsupported;
};
void set_pipelines(Pipelines pipelines);
Pipelines pipelines();

// Bounded waits of the waiting stop.
struct StopTimeouts {
  std::chrono::milliseconds mixer{30'000};
  std::chrono::milliseconds encoding{60'000};
  std::chrono::milliseconds capture{30'000};
};
void set_stop_timeouts(StopTimeouts timeouts);

Status start_recording_session(const SessionInputs& inputs);
// The start's answer when the capture did not come up within its handshake.
inline constexpr const char* kCaptureStartFailed =
    "捕获线程启动失败：设备断开或权限不足。请检查设备连接和权限设置后重试。";

// The waiting stop; blocks its caller (run it on a thread of its own) until the threads have
// ended or their waits ran out.
Status stop_recording_session(const std::optional<std::string>& recording_id);

// The quick stop: sets the stop flag, marks the recording finished, plays the stop sound and
// leaves the joining to detached joiners.
Status quick_stop_recording();

// Before the process ends: waits until a stopped recording's file is finished. After a quick
// stop that is the mixer and then the encoding thread, each within the waiting stop's bound; a
// waiting stop under way is waited for. Returns at once when no recording is stopping or
// finishing (none, one still running, or one already waited for).
void wait_stopped_recording_finished();

// Before the process ends on a termination request (or any other way): a running recording is
// stopped with the waiting stop, within its bounds, and a stopped one is waited for, so that its
// file is finished.
void finish_recording_before_exit();

// Whether a recording runs (false while it is being stopped).
bool is_recording();

// The id of the recording that runs (none while it is being stopped, when none runs, or when it
// was started without one).
std::optional<std::string> running_recording_id();

// The duration text of the stop's log lines: 30s, 1.25s, 850.5ms, 12µs, 300ns.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace brisko::capture_recording::recorder
