// The editor's export: every kept range is cut into a re-encoded segment by the ffmpeg program,
// the segments are joined into one file, and advanced output settings, when the user chose any,
// are applied in a second ffmpeg pass. The source videos are never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fresh_file.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

namespace brisko::editor {

// One kept range of a source video, in seconds of that video.
struct PlaybackRange {
  double start = 0;
  double end = 0;
  // The range's own source; none or blank: the export's main video.
  std::optional<json::FilePath> video_path;
};

// The export dialog's advanced settings. A field is set when present and not the text "null".
struct AdvancedSettingsInput {
  std::optional<std::string> video_codec;
  std::optional<std::string> frame_rate;
  std::optional<std::string> resolution;
  std::optional<std::string> video_bitrate;
  std::optional<std::string> audio_codec;
  std::optional<std::string> audio_channel;
  std::optional<std::string> sample_rate;
  std::optional<std::string> audio_bitrate;
};

bool any_setting_set(const AdvancedSettingsInput& settings);
// Checks every set field before it reaches ffmpeg's arguments; the error names the field.
Status check_advanced_settings(const AdvancedSettingsInput& settings);
// The debug form of the settings for the log.
std::string debug_form(const std::optional<AdvancedSettingsInput>& settings);

struct ExportRequest {
  std::string video_path;
  std::vector<PlaybackRange> ranges;
  std::string output_path;
  double video_fps = 30;
  std::optional<AdvancedSettingsInput> advanced_settings;
  std::optional<std::uint32_t> output_width;
  std::optional<std::uint32_t> output_height;
};

// Runs the whole export. `program_folder`: where ffmpeg is looked for; none: beside the
// running executable.
Status trim_and_concat_video(const ExportRequest& request,
                             const std::optional<std::filesystem::path>& program_folder = {});

// Pieces of the export, for tests.
Status check_ranges(const std::vector<PlaybackRange>& ranges);
// The output's extension, lower-cased; "mp4" when it has none.
std::string extension_text(const std::string& output_path);
// Whether segments of H.264 and AAC can be joined into this container by stream copy.
bool holds_h264_aac(const std::string& extension);
// A new file for an output under work, beside the output: the output's stem + "_" + `kind` +
// "_" + random letters + `extension` (with its dot), created by us (never a file that existed,
// so never the output itself nor the source) and removed when dropped unless kept.
Result<FreshFile> create_temporary_output(const std::filesystem::path& output,
                                          std::string_view kind, const std::string& extension);
// Succeeds when `output` names nothing or a regular file (not a link).
Status check_output_is_file(const std::filesystem::path& output);
std::string three_decimals(double seconds);
std::string shortest_decimal(double value);
// The cut of one range. `size`: the even target size, or none.
std::vector<std::string> cut_arguments(const std::string& source, const PlaybackRange& range,
                                       double fps,
                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                                       const std::string& segment);
std::vector<std::string> second_pass_arguments(const std::string& input,
                                               const AdvancedSettingsInput& settings,
                                               const std::string& output);

}  // namespace brisko::editor

template <>
struct brisko::json::Record<brisko::editor::PlaybackRange> {
  using T = brisko::editor::PlaybackRange;
  static constexpr std::string_view expecting = "struct PlaybackRange";
  static constexpr auto fields = std::make_tuple(field("start", &T::start), field("end", &T::end),
                                                 field("videoPath", &T::video_path));
};

template <>
struct brisko::json::Record<brisko::editor::AdvancedSettingsInput> {
  using T = brisko::editor::AdvancedSettingsInput;
  static constexpr std::string_view expecting = "struct AdvancedSettingsInput";
  static constexpr auto fields = std::make_tuple(
      field("videoCodec", &T::video_codec), field("frameRate", &T::frame_rate),
      field("resolution", &T::resolution), field("videoBitrate", &T::video_bitrate),
      field("audioCodec", &T::audio_codec), field("audioChannel", &T::audio_channel),
      field("sampleRate", &T::sample_rate), field("audioBitrate", &T::audio_bitrate));
};
