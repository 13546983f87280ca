// The threads between a recording's loopback capture and its mixer.
#pragma once

#include <cstdint>

#include "libs/media/channel_ends.h"
#include "libs/media/data.h"

namespace brisko::capture_recording {

// Converts every frame to packed float stereo at `target_rate` (the converter is rebuilt when
// the device rate changes); output frames are sized from the converter, so upsampling never
// builds a backlog. Ends when the input has no sender left or the mixer side is gone.
// Returns the number of frames received.
std::int32_t system_audio_resampler_thread(media::Receiver<media::TimestampedFrame> input,
                                           media::Sender<media::TimestampedFrame> output,
                                           std::uint32_t target_rate);

// Passes every frame on unchanged (sound-only recordings).
void system_audio_adapter_thread(media::Receiver<media::TimestampedFrame> input,
                                 media::Sender<media::TimestampedFrame> output);

}  // namespace brisko::capture_recording
