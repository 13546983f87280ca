// Joining recorded segments into one file with the ffmpeg program: stream copy through the
// concat demuxer, or, for GIF, the concat filter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::capture_recording::recorder {

// `program_folder`: where ffmpeg is looked for; none: beside the running executable.
Status merge_video_segments(const std::vector<std::string>& segments,
                            const std::string& output_path, const std::string& output_format,
                            const std::optional<std::filesystem::path>& program_folder = {});

// Whether ffmpeg's standard error says its output file was left unfinished. ffmpeg ends with exit
// status 0 when the disk fills after the file's header was written: it only reports "Error
// writing trailer of <file>: …" or "Error closing file <file>: …", and the file has no index.
bool ffmpeg_left_output_unfinished(std::string_view standard_error);

// One line of the concat demuxer's list for an absolute path: file '<path>' with every quote
// written as '\'' (close, escaped quote, reopen).
std::string concat_list_line(const std::string& absolute_path);

// The concat filter text for `count` inputs: [0:v][1:v]concat=n=2:v=1:a=0[out].
std::string concat_filter(std::size_t count);

}  // namespace brisko::capture_recording::recorder
