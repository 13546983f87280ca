// Conversion of a finished MP4 recording to another container by the ffmpeg program beside the
// executable. The MP4 itself is never changed or removed here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::media_tools::mp4_convert {

enum class OutputFormat { Mp4, Avi, Mov, Flv, Gif };

std::optional<OutputFormat> parse_output_format(std::string_view text);
std::string_view extension(OutputFormat format);     // "avi"...; "mp4" for Mp4
std::string_view display_name(OutputFormat format);  // "AVI"...; "MP4" for Mp4

// The scale filter of a GIF for a resolution text, or none (keep the size).
std::optional<std::string> gif_scale_filter(std::string_view resolution);

// The ffmpeg arguments (without the program) that convert `input` to `output`.
std::vector<std::string> conversion_arguments(const std::string& input, const std::string& output,
                                              OutputFormat format,
                                              std::optional<std::uint32_t> gif_fps,
                                              std::optional<std::string> resolution);

// Path of ffmpeg in the given program folder (the executable's folder by default).
Result<std::filesystem::path> find_ffmpeg_for_convert();
Result<std::filesystem::path> find_ffmpeg_for_convert(const std::filesystem::path& folder);

// Runs the program with the arguments to its end (standard input closed, both outputs captured);
// fails when it cannot start or ends unsuccessfully.
Status run_ffmpeg(const std::filesystem::path& program, const std::vector<std::string>& args);

// Converts the MP4 at `input` into a file beside it; returns the converted file's path (the input
// path itself for Mp4). `program_folder` is where ffmpeg is looked for; empty: the executable's.
Result<std::string> convert_recording(const std::string& input, OutputFormat format,
                                      std::optional<std::uint32_t> gif_fps = std::nullopt,
                                      std::optional<std::string> resolution = std::nullopt,
                                      const std::filesystem::path& program_folder = {});

}  // namespace brisko::media_tools::mp4_convert
