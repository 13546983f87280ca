/*
 * Asks ffprobe for a video's frame rate, duration and key-frame times and turns its text output
 * into numbers. Each query locates the program, runs it under a time limit on an absolute path,
 * and parses what it printed; the two parse functions work on text alone and need no ffprobe.
 * Frame rate and key frames report why they failed, while the duration query turns every failure
 * into nullopt.
 */
#include "src/editor/probes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "foundation/process.h"
#include "foundation/program_folder.h"
#include "foundation/regular_file.h"
#include "foundation/text.h"
#include "foundation/utf8.h"
#include "src/editor/export.h"

namespace brisko::editor {
namespace {

namespace fs = std::filesystem;

// ffprobe lists every packet of a video for its key frames: seconds for hours of video. One
// still running after five minutes is stuck (a file that never ends, a hostile one) and is
// stopped.
constexpr std::chrono::minutes kProbeTimeLimit{5};

// ffprobe with the probe's time limit, on a video that is no FIFO or device: ffprobe opens the
// name itself and would wait on a FIFO for ever.
Result<process::Output> run_ffprobe(std::vector<std::string> argv, const std::string& video) {
  // A missing file is left to ffprobe, whose complaint names it.
  std::error_code ec;
  if (fs::exists(video, ec) && !check_regular_file(video)) {
    return fail("视频文件不是普通文件: " + video);
  }
  argv.push_back(video);
  process::Options options;
  options.timeout = kProbeTimeLimit;
  return process::run(argv, std::move(options));
}

// Reads a 64-bit float as a strict reader does: the whole text, no blanks.
Result<double> read_float(const std::string& text) {
  // strtod skips leading blanks, hence the test of the first character, and stops at the first
  // character it cannot use, hence the comparison of end. It also accepts "inf" and "nan", so
  // parse_keyframes and get_video_duration test for finite values themselves.
  if (text.empty()) return fail("cannot parse float from empty string");
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return fail("invalid float literal");
  }
  return v;
}

// A given folder is the one place searched; the program's default lookup applies when there is
// none.
Result<fs::path> locate(const std::optional<fs::path>& folder) {
  Result<fs::path> path =
      folder ? program_folder::find_in(*folder, "ffprobe") : program_folder::ffprobe_path();
  if (!path) return fail("获取 ffprobe 路径失败: " + path.error());
  return path;
}

// An absolute path starts with a slash, so a video named "-v.mp4" is not taken by ffprobe for an
// option. If the path cannot be made absolute, it is passed on unchanged.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Looks at the first video stream only. A non-zero exit becomes an error carrying what ffprobe
// wrote to stderr.
Result<std::string> probe(const fs::path& ffprobe, const std::string& entries,
                          const std::string& format, const std::string& video) {
  auto out = run_ffprobe({ffprobe.string(), "-v", "error", "-select_streams", "v:0",
                          "-show_entries", entries, "-of", format},
                         absolute_text(video));
  if (!out) return fail("执行 ffprobe 失败: " + out.error());
  if (!out->success()) return fail("ffprobe 执行失败: " + utf8::lossy(out->err));
  return utf8::lossy(out->out);
}

}  // namespace

// Parses a fraction such as "30000/1001", about 29.97. On the first pass (second is false) a zero
// on either side, as in "0/0", returns 0.0 as a signal to try the other field; on the second pass
// a zero denominator is an error.
Result<double> parse_frame_rate(std::string_view output, bool second) {
  const std::string text(text::trim(output));
  if (text.empty()) return fail("无法获取视频帧率，输出为空");
  const auto slash = text.find('/');
  // Exactly one slash is accepted, so both "30" and "30/1/1" are format errors.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) {
    return fail("帧率格式不正确: " + text);
  }
  auto num = read_float(text.substr(0, slash));
  if (!num) return fail("解析帧率分子失败: " + num.error());
  auto den = read_float(text.substr(slash + 1));
  if (!den) return fail("解析帧率分母失败: " + den.error());
  if (second && *den == 0) return fail("帧率分母不能为0");
  if (!second && (*num == 0 || *den == 0)) return 0.0;  // the caller asks again
  return *num / *den;
}

// A line such as "1.000000,K__" holds a time and flags; fields after a second comma are ignored.
// Lines without a K flag or with an unusable time such as "N/A" are skipped, so one bad packet
// does not lose the rest.
std::vector<double> parse_keyframes(std::string_view output) {
  std::vector<double> times;
  std::size_t pos = 0;
  while (pos < output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    // For a last line without a newline this goes one past the size, which ends the loop.
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    const auto next = line.find(',', comma + 1);
    const std::string time(text::trim(line.substr(0, comma)));
    const std::string_view flags = text::trim(line.substr(
        comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1));
    if (flags.find('K') == std::string::npos) continue;
    auto t = read_float(time);
    if (!t || !std::isfinite(*t) || *t < 0) continue;
    times.push_back(*t);
  }
  // Packets come in stored order, which can differ from presentation order, so the times are
  // sorted for the caller.
  std::ranges::sort(times);
  return times;
}

Result<double> get_video_frame_rate(const std::string& video_path,
                                    const std::optional<fs::path>& program_folder) {
  auto ffprobe = locate(program_folder);
  if (!ffprobe) return fail(ffprobe.error());
  const std::string format = "default=noprint_wrappers=1:nokey=1";
  auto avg = probe(*ffprobe, "stream=avg_frame_rate", format, video_path);
  if (!avg) return fail(avg.error());
  auto rate = parse_frame_rate(*avg, false);
  // Returns both a parse error and a usable rate; only the 0.0 signal goes on to r_frame_rate.
  if (!rate || *rate != 0) return rate;
  auto r = probe(*ffprobe, "stream=r_frame_rate", format, video_path);
  if (!r) return fail(r.error());
  return parse_frame_rate(*r, true);
}

// Reads the duration of the container rather than of a stream, so probe with its stream selection
// is not used here.
std::optional<double> get_video_duration(const std::string& video_path,
                                         const std::optional<fs::path>& program_folder) {
  auto ffprobe = locate(program_folder);
  if (!ffprobe) return std::nullopt;
  auto out = run_ffprobe({ffprobe->string(), "-v", "error", "-show_entries", "format=duration",
                          "-of", "default=noprint_wrappers=1:nokey=1"},
                         absolute_text(video_path));
  if (!out || !out->success()) return std::nullopt;
  auto seconds = read_float(std::string(text::trim(out->out)));
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  return *seconds;
}

Result<std::vector<double>> get_keyframe_timestamps(const std::string& video_path,
                                                    const std::optional<fs::path>& program_folder) {
  auto ffprobe = locate(program_folder);
  if (!ffprobe) return fail(ffprobe.error());
  // print_section=0 drops the leading section name from each line, which makes the time the first
  // field, as parse_keyframes expects.
  auto out = probe(*ffprobe, "packet=pts_time,flags", "csv=print_section=0", video_path);
  if (!out) return fail(out.error());
  return parse_keyframes(*out);
}

}  // namespace brisko::editor
