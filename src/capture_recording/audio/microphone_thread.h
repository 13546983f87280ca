// The bridge between a recording's microphone feed and its mixer: stamps every buffer with the
// moment its first sample was captured, in seconds since the recording's start (the picture's
// clock), replaces it by silence while the microphone is muted, denoises it when asked, and
// sends it as a frame to the mixer.
#pragma once

#include <atomic>
#include <chrono>

#include "foundation/result.h"
#include "libs/media/audio_input.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"

namespace brisko::capture_recording {

// The process-wide mute switch of the microphone during a recording.
std::atomic<bool>& microphone_muted();

// Command bodies: mute and unmute the recording's microphone.
Status stop_microphone_capture();
Status start_microphone_capture();
bool is_microphone_muted();

struct MicrophoneContext {
  media::Sender<media::AudioInputControl> feed_control;
  media::AudioInfo info;
  media::DeviceSampleFormat format = media::DeviceSampleFormat::F32;
  media::Sender<media::TimestampedFrame> mixer;
  bool noise_suppression = false;
  // The recording's start: buffers are stamped with the seconds since it.
  std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();
};

// Ends when the feed closes the subscription or the mixer side is gone.
void microphone_thread(MicrophoneContext context);

}  // namespace brisko::capture_recording
