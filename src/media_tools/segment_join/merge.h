// Joining recorded segments into one file with the ffmpeg program: stream copy through the
// concat demuxer, or, for GIF, the concat filter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::media_tools::segment_join {

// `program_folder`: where ffmpeg is looked for; none: beside the running executable.
Status merge_video_segments(const std::vector<std::string>& segments,
                            const std::string& output_path, const std::string& output_format,
                            const std::optional<std::filesystem::path>& program_folder = {});

// One line of the concat demuxer's list for an absolute path: file '<path>' with every quote
// written as '\'' (close, escaped quote, reopen).
std::string concat_list_line(const std::string& absolute_path);

// The concat filter text for `count` inputs: [0:v][1:v]concat=n=2:v=1:a=0[out].
std::string concat_filter(std::size_t count);

}  // namespace brisko::media_tools::segment_join
