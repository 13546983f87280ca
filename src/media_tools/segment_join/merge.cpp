/*
 * Joins video segments by running ffmpeg on them and judging what it reports. Inputs are checked
 * first, then resolved to absolute paths and written to a temporary list that must be closed
 * before ffmpeg starts. GIF output goes through a filter graph with each segment as its own input;
 * other formats copy the streams named in the list. The list lives until ffmpeg has ended, and
 * success needs both a good exit and no report of unfinished output.
 */
#include "src/media_tools/segment_join/merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "foundation/fd_write.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/program_folder.h"
#include "foundation/text.h"

namespace brisko::media_tools::segment_join {
namespace {

constexpr const char* kTarget = "recorder_lib::capture_recording";

// A fresh list file of our own in the temporary folder; removed by the destructor.
class ListFile {
 public:
  // The 4 passed to mkstemps is the length of ".txt", which stays fixed while the X's before it
  // are replaced in place, so `pattern` then holds the real name.
  static Result<ListFile> create() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brisko-concat-XXXXXX.txt").string();
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) return fail(std::strerror(errno));
    ListFile f;
    f.fd_ = fd;
    f.path_ = pattern;
    return f;
  }
  ListFile() = default;
  // The source gives up both descriptor and path, so its destructor neither closes the file nor
  // deletes the list the new owner still needs. A moved-from string may keep its text, hence the
  // explicit clear.
  ListFile(ListFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {
    o.path_.clear();
  }
  ~ListFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  Status write(const std::string& text) {
    if (!write_all(fd_, text)) return fail(std::strerror(errno));
    return ok();
  }
  // The descriptor is forgotten before the result is known, so even after a failed close the
  // destructor does not close the same number again.
  Status close() {
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return fail(std::strerror(errno));
    return ok();
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// canonical fails for a path that does not exist. The result must be absolute because the concat
// demuxer resolves relative entries against the list's folder, not the working directory.
Result<std::string> absolute(const std::string& segment) {
  std::error_code ec;
  auto p = std::filesystem::canonical(segment, ec);
  if (ec) return fail("获取片段绝对路径失败 " + segment + ": " + ec.message());
  return p.string();
}

}  // namespace

std::string concat_list_line(const std::string& absolute_path) {
  std::string line = "file '";
  for (char c : absolute_path) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

// a=0 means the joined result carries no audio. A count of 0 would name no inputs; the caller has
// already refused an empty list.
std::string concat_filter(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "[" + std::to_string(i) + ":v]";
  return text + "concat=n=" + std::to_string(count) + ":v=1:a=0[out]";
}

Status merge_video_segments(const std::vector<std::string>& segments,
                            const std::string& output_path, const std::string& output_format,
                            const std::optional<std::filesystem::path>& program_folder) {
  if (segments.empty()) return fail("没有视频片段需要合成");
  // All segments are checked before the list is created, so a bad last one costs no work. The
  // error_code overload makes a failed lookup count as missing instead of throwing.
  for (const auto& segment : segments) {
    std::error_code ec;
    if (!std::filesystem::exists(segment, ec)) return fail("片段文件不存在: " + segment);
    // A line break would end the list entry early and let the rest of the name be read as a
    // directive of its own.
    if (segment.find_first_of("\r\n") != std::string::npos) {
      return fail("片段路径包含换行符: " + segment);
    }
  }
  if (output_path.find_first_of("\r\n") != std::string::npos) {
    return fail("输出路径包含换行符: " + output_path);
  }
  log::debug(kTarget, "🎬 开始合成 {} 个视频片段", segments.size());
  // Lowercased so that "GIF" and "Gif" take the filter route too. The format only picks the route:
  // ffmpeg derives the container from the output's extension.
  const std::string format = text::lower(output_format);
  log::debug(kTarget, "📁 输出格式: {}", format);

  auto list = ListFile::create();
  if (!list) return fail("创建文件列表失败: " + list.error());
  std::vector<std::string> resolved;
  for (const auto& segment : segments) {
    auto path = absolute(segment);
    if (!path) return fail(path.error());
    if (auto written = list->write(concat_list_line(*path)); !written) {
      return fail("写入文件列表失败: " + written.error());
    }
    resolved.push_back(std::move(*path));
  }
  if (auto closed = list->close(); !closed) return fail("写入文件列表失败: " + closed.error());

  auto ffmpeg = program_folder ? program_folder::find_in(*program_folder, "ffmpeg")
                               : program_folder::ffmpeg_path();
  if (!ffmpeg) return fail(ffmpeg.error());

  // The output as an absolute path, so that ffmpeg cannot read it as an option or a protocol.
  const std::string output = std::filesystem::absolute(output_path).string();
  std::vector<std::string> argv{ffmpeg->string()};
  if (format == "gif") {
    log::debug(kTarget, "🔄 使用concat filter合成GIF...");
    for (const auto& path : resolved) {
      argv.push_back("-i");
      argv.push_back(path);
    }
    argv.insert(argv.end(),
                {"-filter_complex", concat_filter(resolved.size()), "-map", "[out]", "-y", output});
  } else {
    log::debug(kTarget, "🔄 使用concat demuxer合成{}格式...", text::upper(format));
    // "-safe 0" is needed because the demuxer otherwise rejects absolute paths. "-c copy" does not
    // re-encode, so the segments need matching codec parameters.
    argv.insert(argv.end(),
                {"-f", "concat", "-safe", "0", "-i", list->path(), "-c", "copy", "-y", output});
  }
  auto ran = process::run(argv);
  { auto done = std::move(*list); }  // the list file is removed now, whatever ffmpeg did
  if (!ran) return fail("执行 ffmpeg 失败: " + ran.error());
  // Looked for even when ffmpeg exits with 0, since the exit code alone does not decide success
  // here.
  const std::string unfinished = process::ffmpeg_unfinished_output(ran->err);
  if (ran->success() && unfinished.empty()) {
    log::debug(kTarget, "✅ 视频合成完成: {}", output_path);
    return ok();
  }
  log::error(kTarget, "❌ ffmpeg 合成失败: {}", ran->err);
  if (!unfinished.empty()) {
    // What ffmpeg could not finish does not play: it is not left under the output's name.
    std::error_code ec;
    std::filesystem::remove(output, ec);
  }
  return fail("视频合成失败: " +
              (unfinished.empty() ? process::last_error_line(ran->err) : unfinished));
}

}  // namespace brisko::media_tools::segment_join
