// Questions to the ffprobe program about a video: its frame rate and its key frames.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::editor {

// `program_folder`: where ffprobe is looked for; none: beside the running executable.
Result<double> get_video_frame_rate(
    const std::string& video_path, const std::optional<std::filesystem::path>& program_folder = {});
Result<std::vector<double>> get_keyframe_timestamps(
    const std::string& video_path, const std::optional<std::filesystem::path>& program_folder = {});

// The length of a video in seconds as ffprobe reads its container; none when it cannot be told
// (no ffprobe, not a video, no duration written).
std::optional<double> get_video_duration(
    const std::string& video_path, const std::optional<std::filesystem::path>& program_folder = {});

// The readings of ffprobe's output, for tests. `second`: the r_frame_rate reading, where only
// a zero denominator is an error.
Result<double> parse_frame_rate(std::string_view output, bool second);
std::vector<double> parse_keyframes(std::string_view output);

}  // namespace brisko::editor
