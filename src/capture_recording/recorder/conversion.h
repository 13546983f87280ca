// The conversion that follows a video recording when another container than MP4 was asked for.
#pragma once

#include "src/capture_recording/encoder/pipeline.h"

namespace brisko::capture_recording::recorder {

// Converts the finished MP4 of `summary` to `config.format` and removes the MP4;
// `summary.final_path` then names the converted file. An MP4 (in any case), an unknown format
// or a failed conversion keep the MP4, with the reason in the log.
void convert_after_recording(const EncoderConfig& config, RecordingSummary& summary);

}  // namespace brisko::capture_recording::recorder
