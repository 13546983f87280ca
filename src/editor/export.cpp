#include "src/editor/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "foundation/fresh_file.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/program_folder.h"
#include "foundation/quoted.h"
#include "foundation/regular_file.h"
#include "foundation/text.h"
#include "src/editor/probes.h"
#include "src/media_tools/segment_join/merge.h"

namespace brisko::editor {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "editor::commands";

bool is_set(const std::optional<std::string>& field) {
  return field && *field != "null";
}

// Every path handed to ffmpeg is absolute, so a page's text can never be taken for a protocol
// ("concat:", "http:") or an option ("-i").
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<fs::path> find_ffmpeg(const std::optional<fs::path>& folder) {
  if (folder) {
    auto path = *folder / "ffmpeg";
    if (!exists(path.string())) return fail("ffmpeg 未找到，路径: " + quoted(path.string()));
    return path;
  }
  auto lookup = program_folder::look_up_tool("ffmpeg");
  if (!lookup) return fail(lookup.error());
  if (!lookup->found) return fail("ffmpeg 未找到，路径: " + quoted(lookup->expected.string()));
  return *lookup->found;
}

std::string random_folder_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return "trim_" + std::to_string(generator());
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Runs ffmpeg to its end; `started` false when it could not be started.
struct FfmpegRun {
  bool started = false;
  bool ok = false;
  std::string error;  // the start failure or ffmpeg's standard error
};

FfmpegRun run_ffmpeg(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = process::run(argv);
  if (!out) return {false, false, out.error()};
  // A full disk after the header leaves an unfinished file behind an exit status of 0.
  const std::string unfinished = process::ffmpeg_unfinished_output(out->err);
  return {true, out->success() && unfinished.empty(), unfinished.empty() ? out->err : unfinished};
}

// "(field = value)" for the settings' debug form.
void append_field(std::string& out, const char* name, const std::optional<std::string>& value) {
  if (!out.empty()) out += ", ";
  out += name;
  out += ": ";
  out += value ? "Some(" + quoted(*value) + ")" : std::string("None");
}

}  // namespace

bool any_setting_set(const AdvancedSettingsInput& s) {
  return is_set(s.video_codec) || is_set(s.frame_rate) || is_set(s.resolution) ||
         is_set(s.video_bitrate) || is_set(s.audio_codec) || is_set(s.audio_channel) ||
         is_set(s.sample_rate) || is_set(s.audio_bitrate);
}

namespace {

// Frame rates an export can mean: above 0 and at most 1000 a second (recordings have 1 to 240,
// fast cameras a few hundred). Larger ones made ffmpeg write a picture per millisecond or less
// and run until it was killed ("99999" turned one second into 102,102 pictures).
constexpr double kMostFramesPerSecond = 1000;
constexpr const char* kFrameRateExpected = "大于 0、不超过 1000 的帧率";

bool frame_rate_in_range(double fps) {
  return std::isfinite(fps) && fps > 0 && fps <= kMostFramesPerSecond;
}

// The value of a frame-rate text that passed its pattern: "30", "29.97" or "30000/1001".
bool frame_rate_text_in_range(const std::string& text) {
  const auto slash = text.find('/');
  const double num = std::strtod(text.substr(0, slash).c_str(), nullptr);
  const double den =
      slash == std::string::npos ? 1 : std::strtod(text.c_str() + slash + 1, nullptr);
  return den > 0 && frame_rate_in_range(num / den);
}

Status check_video_fps(double fps) {
  if (frame_rate_in_range(fps)) return {};
  return fail(fmt::format("videoFps 的值无效: {}（应为{}）", fps, kFrameRateExpected));
}

}  // namespace

Status check_advanced_settings(const AdvancedSettingsInput& s) {
  struct Check {
    const char* key;
    const std::optional<std::string>* value;
    const char* pattern;
    const char* expected;
  };
  const Check checks[] = {
      {"videoCodec", &s.video_codec, "[A-Za-z0-9_]+", "编码器名称（字母、数字或 _）"},
      {"frameRate", &s.frame_rate, "[0-9]+(\\.[0-9]+)?(/[0-9]+)?", "数字，如 30 或 30000/1001"},
      {"resolution", &s.resolution, "[0-9]+x[0-9]+", "宽x高，如 1920x1080"},
      {"videoBitrate", &s.video_bitrate, "[0-9]+(\\.[0-9]+)?[kKmM]?", "码率，如 5000k"},
      {"audioCodec", &s.audio_codec, "[A-Za-z0-9_]+", "编码器名称（字母、数字或 _）"},
      {"audioChannel", &s.audio_channel, "[0-9]+", "声道数，如 2"},
      {"sampleRate", &s.sample_rate, "[0-9]+", "采样率，如 48000"},
      {"audioBitrate", &s.audio_bitrate, "[0-9]+(\\.[0-9]+)?[kKmM]?", "码率，如 128k"},
  };
  for (const auto& c : checks) {
    if (!is_set(*c.value)) continue;
    const std::string& v = **c.value;
    if (v.size() > 64 || !std::regex_match(v, std::regex(c.pattern))) {
      return fail(fmt::format("高级设置 {} 的值无效: {}（应为{}）", c.key, quoted(v), c.expected));
    }
  }
  if (is_set(s.frame_rate) && !frame_rate_text_in_range(*s.frame_rate)) {
    return fail(fmt::format("高级设置 frameRate 的值无效: {}（应为{}）", quoted(*s.frame_rate),
                            kFrameRateExpected));
  }
  return {};
}

std::string debug_form(const std::optional<AdvancedSettingsInput>& settings) {
  if (!settings) return "None";
  std::string f;
  append_field(f, "video_codec", settings->video_codec);
  append_field(f, "frame_rate", settings->frame_rate);
  append_field(f, "resolution", settings->resolution);
  append_field(f, "video_bitrate", settings->video_bitrate);
  append_field(f, "audio_codec", settings->audio_codec);
  append_field(f, "audio_channel", settings->audio_channel);
  append_field(f, "sample_rate", settings->sample_rate);
  append_field(f, "audio_bitrate", settings->audio_bitrate);
  return "Some(AdvancedSettingsInput { " + f + " })";
}

Status check_ranges(const std::vector<PlaybackRange>& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (!std::isfinite(r.start) || !std::isfinite(r.end)) {
      return fail(fmt::format("第 {} 个片段时间无效：start/end 不是有限数值", i));
    }
    if (r.start < 0 || r.end < 0) {
      return fail(fmt::format("第 {} 个片段时间无效：start/end 不能为负数", i));
    }
    if (!(r.start < r.end)) {
      return fail(fmt::format("第 {} 个片段时间无效：end 必须大于 start", i));
    }
  }
  return {};
}

std::string extension_text(const std::string& output_path) {
  auto ext = fs::path(output_path).extension().string();
  if (ext.size() <= 1) return "mp4";
  return text::lower(ext.substr(1));
}

bool holds_h264_aac(const std::string& extension) {
  static const char* kContainers[] = {"mp4", "mov", "m4v", "mkv", "avi", "flv", "ts", "3gp"};
  return std::ranges::any_of(kContainers, [&](const char* c) { return extension == c; });
}

Result<FreshFile> create_temporary_output(const fs::path& output, std::string_view kind,
                                          const std::string& extension) {
  auto file = FreshFile::create(output.parent_path(),
                                output.stem().string() + "_" + std::string(kind) + "_", extension);
  if (!file) return fail("创建临时文件失败: " + file.error());
  file->close_fd();  // ffmpeg writes it by its name
  return file;
}

Status check_output_is_file(const fs::path& output) {
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("无法检查输出文件 " + quoted(output.string()) + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("输出路径不是普通文件: " + quoted(output.string()));
  return {};
}

std::string three_decimals(double seconds) {
  if (!std::isfinite(seconds)) return "0.000";
  return fmt::format("{:.3f}", std::max(seconds, 0.0));
}

std::string shortest_decimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "30";
  return std::string(buffer, end);
}

std::vector<std::string> cut_arguments(const std::string& source, const PlaybackRange& range,
                                       double fps,
                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                                       const std::string& segment) {
  std::vector<std::string> a{"-y",        "-hide_banner",
                             "-loglevel", "error",
                             "-i",        source,
                             "-ss",       three_decimals(std::max(range.start, 0.0)),
                             "-t",        three_decimals(range.end - range.start),
                             "-r",        shortest_decimal(fps)};
  if (size) {
    const auto [w, h] = *size;
    a.push_back("-vf");
    a.push_back(fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1",
        w, h));
  }
  for (const char* s : {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-c:a",
                        "aac", "-ar", "48000", "-ac", "2"}) {
    a.emplace_back(s);
  }
  a.push_back(segment);
  return a;
}

std::vector<std::string> second_pass_arguments(const std::string& input,
                                               const AdvancedSettingsInput& s,
                                               const std::string& output) {
  std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-i", input};
  auto add = [&](const char* option, const std::optional<std::string>& v, const char* prefix) {
    if (!is_set(v)) return;
    a.emplace_back(option);
    a.push_back(prefix + *v);
  };
  add("-c:v", s.video_codec, "");
  add("-r", s.frame_rate, "");
  add("-vf", s.resolution, "scale=");
  add("-b:v", s.video_bitrate, "");
  add("-c:a", s.audio_codec, "");
  add("-ac", s.audio_channel, "");
  add("-ar", s.sample_rate, "");
  add("-b:a", s.audio_bitrate, "");
  a.push_back(output);
  return a;
}

Status trim_and_concat_video(const ExportRequest& request,
                             const std::optional<fs::path>& program_folder) {
  const std::string input = absolute_text(request.video_path);
  if (request.video_path.empty() || !exists(input)) {
    return fail("视频文件不存在: " + quoted(request.video_path));
  }
  // ffmpeg opens the name itself and would wait on a FIFO for ever.
  if (!check_regular_file(input))
    return fail("视频文件不是普通文件: " + quoted(request.video_path));
  if (request.ranges.empty()) return fail("ranges 不能为空");
  auto ffmpeg = find_ffmpeg(program_folder);
  if (!ffmpeg) return fail(ffmpeg.error());
  log::debug(kTarget, "🎞️ trim_and_concat_video: input={}, output={}, advanced_settings={}",
             quoted(input), request.output_path, debug_form(request.advanced_settings));
  if (auto r = check_ranges(request.ranges); !r) return r;
  if (auto r = check_video_fps(request.video_fps); !r) return r;
  const bool second_pass_asked =
      request.advanced_settings && any_setting_set(*request.advanced_settings);
  if (second_pass_asked) {
    if (auto r = check_advanced_settings(*request.advanced_settings); !r) return r;
  }
  if (request.output_path.empty()) return fail("输出路径不能为空");
  const fs::path output = absolute_text(request.output_path);
  log::debug(kTarget, "🎞️ trim_and_concat_video: input={}, output={}", quoted(input),
             output.string());
  if (::access(output.parent_path().c_str(), W_OK | X_OK) != 0) {
    return fail("输出目录不可写: " + quoted(output.parent_path().string()));
  }
  // The export replaces a file of that name, never a link, a device, a pipe or a folder.
  if (auto r = check_output_is_file(output); !r) return r;

  const std::string extension = extension_text(output.string());
  // Segments are H.264 and AAC; a container that cannot hold them (GIF, WebM) gets MP4 segments
  // and is made from them at the join (GIF) or in the second pass.
  const bool copyable = holds_h264_aac(extension);
  const std::string segment_extension = copyable ? extension : "mp4";
  const bool gif = extension == "gif";
  const bool second_pass = second_pass_asked || (!copyable && !gif);

  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec) / "brisko-ravo-editor" / random_folder_name();
  if (fs::create_directories(folder, ec); ec) {
    return fail("创建临时目录失败 " + quoted(folder.string()) + ": " + ec.message());
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (request.output_width && request.output_height && *request.output_width != 0 &&
      *request.output_height != 0) {
    size = std::pair{*request.output_width & ~1u, *request.output_height & ~1u};
  }

  std::vector<std::string> segments;
  segments.reserve(request.ranges.size());
  std::map<std::string, std::optional<double>> durations;  // each source is asked once
  for (std::size_t i = 0; i < request.ranges.size(); ++i) {
    const auto& range = request.ranges[i];
    const bool own = range.video_path &&
                     range.video_path->value.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
    const std::string source = own ? absolute_text(range.video_path->value) : input;
    if (!exists(source)) {
      remove_folder(folder);
      return fail(fmt::format("第 {} 个片段的视频文件不存在: {}", i,
                              quoted(own ? range.video_path->value : source)));
    }
    if (!check_regular_file(source)) {
      remove_folder(folder);
      return fail(fmt::format("第 {} 个片段的视频文件不是普通文件: {}", i,
                              quoted(own ? range.video_path->value : source)));
    }
    // A range that starts at or after the end of its video would cut nothing: ffmpeg writes an
    // empty segment, which the join drops or fails on with a text that names no range.
    auto [known, added] = durations.try_emplace(source);
    if (added) known->second = get_video_duration(source, program_folder);
    if (known->second && range.start >= *known->second) {
      remove_folder(folder);
      return fail(fmt::format("第 {} 个片段超出视频末尾：start {} 秒不小于视频时长 {} 秒", i,
                              three_decimals(range.start), three_decimals(*known->second)));
    }
    const fs::path segment = folder / fmt::format("segment_{:03}.{}", i, segment_extension);
    auto run = run_ffmpeg(*ffmpeg,
                          cut_arguments(source, range, request.video_fps, size, segment.string()));
    if (!run.started) {
      remove_folder(folder);
      return fail("执行 ffmpeg 裁剪失败: " + run.error);
    }
    if (!run.ok) {
      log::error(kTarget, "❌ ffmpeg 裁剪失败 (segment {}): {}", i, run.error);
      remove_folder(folder);
      return fail("ffmpeg 裁剪失败: " + run.error);
    }
    if (!exists(segment.string())) {
      remove_folder(folder);
      return fail("裁剪输出片段未生成: " + quoted(segment.string()));
    }
    segments.push_back(segment.string());
  }

  // The joined file is kept under a fresh name beside the output (made by us, so never a file
  // the user has), and becomes the output only when everything has succeeded: a failure never
  // leaves a partial file under the output's name and removes nothing but our own files.
  // An output without extension is written as MP4 under names ffmpeg can tell the format of.
  const std::string output_extension =
      output.extension().string().size() > 1 ? output.extension().string() : ".mp4";
  auto joined =
      create_temporary_output(output, "temp", second_pass && !copyable ? ".mp4" : output_extension);
  if (!joined) {
    remove_folder(folder);
    return fail(joined.error());
  }
  const std::string join_format = second_pass && !copyable ? "mp4" : extension;
  if (auto r = media_tools::segment_join::merge_video_segments(segments, joined->path().string(),
                                                               join_format, program_folder);
      !r) {
    remove_folder(folder);
    return r;
  }

  // The output is replaced by a rename (a name, never written through), and only while it is
  // still a plain file or free.
  auto put_in_place = [&](FreshFile& done) -> Status {
    if (auto r = check_output_is_file(output); !r) return r;
    if (fs::rename(done.path(), output, ec); ec) return fail("重命名临时文件失败：" + ec.message());
    done.keep();
    return {};
  };

  if (second_pass) {
    log::debug(kTarget, "🎞️ 使用高级设置进行格式转换：{}",
               debug_form(request.advanced_settings));
    // ffmpeg writes beside the output under a fresh name of its own extension, then it is
    // renamed.
    auto converted = create_temporary_output(output, "temp_pass", output_extension);
    if (!converted) {
      remove_folder(folder);
      return fail(converted.error());
    }
    const AdvancedSettingsInput settings =
        request.advanced_settings.value_or(AdvancedSettingsInput{});
    auto run = run_ffmpeg(*ffmpeg, second_pass_arguments(joined->path().string(), settings,
                                                         converted->path().string()));
    { auto done = std::move(*joined); }  // removed now, whatever the second pass did
    if (!run.started) {
      remove_folder(folder);
      return fail("执行 ffmpeg 格式转换失败：" + run.error);
    }
    if (!run.ok) {
      log::error(kTarget, "❌ ffmpeg 格式转换失败：{}", run.error);
      remove_folder(folder);
      return fail("ffmpeg 格式转换失败：" + run.error);
    }
    if (auto r = put_in_place(*converted); !r) {
      remove_folder(folder);
      return r;
    }
    log::info(kTarget, "✅ 格式转换完成：{}", output.string());
  } else if (auto r = put_in_place(*joined); !r) {
    remove_folder(folder);
    return r;
  }
  remove_folder(folder);
  return {};
}

}  // namespace brisko::editor
