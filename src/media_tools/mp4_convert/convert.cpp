/*
 * Converts a finished recording into another format by running ffmpeg as a child process.
 * convert_recording leads the way: it hands MP4 back unchanged, otherwise derives the output path
 * from the input, finds the program, has the argument list built and passes both to run_ffmpeg.
 * The output path must stay the last argument, because run_ffmpeg deletes exactly that file when
 * ffmpeg left it unfinished. Each step reports failure as a text in its result, and no state is
 * kept between calls.
 */
#include "src/media_tools/mp4_convert/convert.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/program_folder.h"
#include "foundation/quoted.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "src/capture_recording/resolution/video_resolution.h"

namespace brisko::media_tools::mp4_convert {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = "recorder_lib::models::mp4_convert::convert";
// The fastest frame rate a GIF plays at in time (delays of 2/100 s).
constexpr std::uint32_t kGifMaxFps = 50;

}  // namespace

// The text is put in lower case first, so "GIF" and "gif" are the same. An unknown name gives
// nullopt and no default, which leaves the choice to the caller.
std::optional<OutputFormat> parse_output_format(std::string_view text) {
  auto t = text::lower(text);
  if (t == "mp4") return OutputFormat::Mp4;
  if (t == "avi") return OutputFormat::Avi;
  if (t == "mov") return OutputFormat::Mov;
  if (t == "flv") return OutputFormat::Flv;
  if (t == "gif") return OutputFormat::Gif;
  return std::nullopt;
}

// The name has no leading dot; replace_extension adds it when the output path is made.
std::string_view extension(OutputFormat format) {
  switch (format) {
    case OutputFormat::Mp4:
      return "mp4";
    case OutputFormat::Avi:
      return "avi";
    case OutputFormat::Mov:
      return "mov";
    case OutputFormat::Flv:
      return "flv";
    case OutputFormat::Gif:
      return "gif";
  }
  // Reached only by a value outside the enumerators, since all of them return above.
  return "mp4";
}

std::string_view display_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::Mp4:
      return "MP4";
    case OutputFormat::Avi:
      return "AVI";
    case OutputFormat::Mov:
      return "MOV";
    case OutputFormat::Flv:
      return "FLV";
    case OutputFormat::Gif:
      return "GIF";
  }
  return "MP4";
}

// Only the width is set; the -1 lets ffmpeg work out the height from the aspect ratio. A width of
// 480 gives "scale=480:-1:flags=lanczos". An unknown resolution gives nullopt, and the GIF then
// keeps its size.
std::optional<std::string> gif_scale_filter(std::string_view resolution) {
  const auto r = capture_recording::find_resolution(resolution);
  if (!r) return std::nullopt;
  return "scale=" + std::to_string(capture_recording::resolution_info(*r).gif_width) +
         ":-1:flags=lanczos";
}

// gif_fps and resolution count for GIF only and are ignored by the other formats. The -y makes
// ffmpeg replace an existing output; without it ffmpeg would ask or refuse.
std::vector<std::string> conversion_arguments(const std::string& input, const std::string& output,
                                              OutputFormat format,
                                              std::optional<std::uint32_t> gif_fps,
                                              std::optional<std::string> resolution) {
  switch (format) {
    case OutputFormat::Avi:
    case OutputFormat::Mov:
      return {"-i",  input,     "-c:v",         "libx264", "-c:a",
              "aac", "-strict", "experimental", "-y",      output};
    // Differs from AVI and MOV only in resampling the audio to 44100 Hz.
    case OutputFormat::Flv:
      return {"-i",  input,   "-c:v",    "libx264",      "-c:a", "aac",
              "-ar", "44100", "-strict", "experimental", "-y",   output};
    case OutputFormat::Gif: {
      // A GIF's frame delays are counted in hundredths of a second and players show delays
      // under two hundredths as a tenth: faster than 50 frames a second cannot play in time.
      const std::uint32_t fps = std::min(gif_fps.value_or(15), kGifMaxFps);
      auto scale = resolution ? gif_scale_filter(*resolution) : std::nullopt;
      // Filters are joined by commas and applied in order. No rate gives "fps=15", a rate of 60
      // gives "fps=50", and a known resolution adds its scale behind that.
      std::string filter = "fps=" + std::to_string(fps);
      if (scale) filter += "," + *scale;
      log::debug(kTarget, "🎬 GIF转换参数: fps={}, scale={}", fps,
                 scale ? "Some(\"" + *scale + "\")" : std::string("None"));
      return {"-i", input, "-vf", filter, "-c:v", "gif", "-y", output};
    }
    // MP4 needs no conversion, so the list is empty; convert_recording returns before it would ask
    // for one.
    case OutputFormat::Mp4:
      break;
  }
  return {};
}

Result<fs::path> find_ffmpeg_for_convert(const fs::path& folder) {
  auto path = folder / "ffmpeg";
  std::error_code ec;
  // With the error code, exists() does not throw, and a folder that cannot be looked into counts
  // as one without ffmpeg.
  if (!fs::exists(path, ec)) return fail("ffmpeg 未找到，路径: " + quoted(path.string()));
  return path;
}

Result<fs::path> find_ffmpeg_for_convert() {
  auto lookup = program_folder::look_up_tool("ffmpeg");
  // Two failures are kept apart: the lookup itself went wrong, or it worked and found nothing, in
  // which case the expected path is named.
  if (!lookup) return fail(lookup.error());
  if (!lookup->found) return fail("ffmpeg 未找到，路径: " + quoted(lookup->expected.string()));
  return *lookup->found;
}

Status run_ffmpeg(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The quoted line is for the log only. The process gets the separate arguments, so spaces or
  // quotes in a path need no escaping.
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(' ');
    line.append(quoted(a));
  }
  log::debug(kTarget, "执行命令: {}", line);
  auto out = process::run(argv);
  if (!out) return fail("执行 ffmpeg 失败: " + out.error());
  // A full disk after the header leaves an unfinished file behind an exit status of 0; it is
  // removed, so only the recording itself stays.
  const std::string unfinished = process::ffmpeg_unfinished_output(out->err);
  if (!unfinished.empty() && !args.empty()) {
    std::error_code ec;
    // An error while removing is dropped, because the failed conversion is what gets reported
    // below.
    fs::remove(args.back(), ec);
  }
  if (!out->success() || !unfinished.empty()) {
    // The output may repeat file names that are not valid UTF-8, so it is made valid before it is
    // logged or returned.
    auto err = utf8::lossy(out->err);
    log::error(kTarget, "ffmpeg 错误输出: {}", err);
    return fail("ffmpeg 转换失败: " +
                (unfinished.empty() ? process::last_error_line(err) : utf8::lossy(unfinished)));
  }
  log::debug(kTarget, "ffmpeg 执行成功");
  return ok();
}

Result<std::string> convert_recording(const std::string& input, OutputFormat format,
                                      std::optional<std::uint32_t> gif_fps,
                                      std::optional<std::string> resolution,
                                      const fs::path& program_folder) {
  // This comes before the existence check, so for MP4 the path is returned without looking at the
  // file.
  if (format == OutputFormat::Mp4) {
    log::info(kTarget, "🎬 目标格式为 MP4，无需转换");
    return input;
  }
  std::error_code ec;
  if (!fs::exists(fs::path(input), ec)) return fail("输入文件不存在: " + input);
  fs::path output_path(input);
  // The result lies beside the input under the same name: "/tmp/a.mp4" becomes "/tmp/a.gif".
  output_path.replace_extension(extension(format));
  std::string output = output_path.string();
  log::info(kTarget, "🔄 开始格式转换: {} -> {}", fs::path(input).filename().string(),
            display_name(format));
  log::debug(kTarget, "输入文件: {}", input);
  log::debug(kTarget, "输出文件: {}", output);
  log::debug(kTarget, "🎬 转换为 {} 格式...", display_name(format));
  // Gathers the ways to fail into one status, so the error is logged in one place. The resolution
  // is moved out inside, so this may run only once.
  auto run = [&]() -> Status {
    // An empty folder means the normal tool lookup; any other is searched directly.
    auto program = program_folder.empty() ? find_ffmpeg_for_convert()
                                          : find_ffmpeg_for_convert(program_folder);
    if (!program) return fail(program.error());
    // A path that starts with '-' would be read by ffmpeg as an option.
    auto safe = [](std::string p) {
      // "-a.mp4" becomes "./-a.mp4", the same file. Only the arguments change; the returned path
      // keeps its form.
      if (!p.empty() && p[0] == '-') p.insert(0, "./");
      return p;
    };
    return run_ffmpeg(*program, conversion_arguments(safe(input), safe(output), format, gif_fps,
                                                     std::move(resolution)));
  };
  if (auto status = run(); !status) {
    log::error(kTarget, "❌ 格式转换失败: {}", status.error());
    return fail(status.error());
  }
  log::debug(kTarget, "格式转换完成: {}", output);
  return output;
}

}  // namespace brisko::media_tools::mp4_convert
