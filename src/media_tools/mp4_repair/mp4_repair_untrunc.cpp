#include "src/media_tools/mp4_repair/mp4_repair_untrunc.h"

#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/events.h"
#include "foundation/fresh_file.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/program_folder.h"
#include "foundation/quoted.h"
#include "foundation/regular_file.h"
#include "foundation/runtime.h"

namespace brisko::media_tools::mp4_repair {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "recorder_lib::models::mp4_repair::mp4_repair_untrunc";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Paths handed to the repair program are absolute, so a name can never be taken for an option.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

void log_lines(const std::string& text, const char* indent) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log::debug(kTarget, "{}{}", indent, line);
    pos = end + 1;
  }
}

void log_stream(const char* name, const std::string& text) {
  if (text.empty()) {
    log::debug(kTarget, "   {}: (空)", name);
  } else {
    log::debug(kTarget, "   {} 内容:", name);
    log_lines(text, "     ");
  }
}

// The file the repair program wrote: the name its last "output: " line gives when that is
// `<stem>_fixed.mp4` or `<stem>_fixed_<n>.mp4` in `dir` (ours takes the next free name when
// the first is taken), else `<stem>_fixed.mp4`.
fs::path written_output(const std::string& out, const fs::path& dir, const std::string& stem) {
  const fs::path fixed = dir / (stem + "_fixed.mp4");
  std::string said;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    if (line.starts_with("output: ")) said = line.substr(8);
    at = end + 1;
  }
  if (said.empty()) return fixed;
  const fs::path path = said;
  const std::string name = path.filename().string();
  const std::string head = stem + "_fixed_";
  if (path.parent_path() != dir || !name.starts_with(head) || !name.ends_with(".mp4")) return fixed;
  const std::string number = name.substr(head.size(), name.size() - head.size() - 4);
  if (number.empty() || number.size() > 5 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return fixed;
  }
  return path;
}

}  // namespace

std::chrono::milliseconds repair_time_limit(std::uint64_t damaged_bytes) {
  // The repair reads the damaged file twice and writes it once: a second or two per hundred
  // megabytes here, and a few times that under a debug build on a busy machine. One that takes
  // ten minutes plus a second per megabyte is stuck or fed a hostile file, and is stopped.
  return std::chrono::minutes(10) + std::chrono::seconds(damaged_bytes >> 20);
}

std::string exit_code_text(int exit_code, int signal) {
  return signal != 0 ? std::string("None") : fmt::format("Some({})", exit_code);
}

Result<std::string> run_untrunc_repair(const std::string& reference_arg,
                                       const std::string& broken_arg,
                                       const std::optional<fs::path>& program_folder,
                                       std::optional<std::chrono::milliseconds> time_limit) {
  fs::path folder;
  if (program_folder) {
    folder = *program_folder;
  } else {
    auto exe = program_folder::executable_folder();
    if (!exe) {
      return fail("获取当前程序路径失败: " + exe.error());
    }
    folder = *exe;
  }
  log::debug(kTarget, "📍 程序目录: {}", quoted(folder.string()));
  // The build puts ours in untrunc/ beside the executable, an installation in its helper
  // folder; Debian has no such program, but a user may have one of their own on the PATH.
  const auto lookup = program_folder::look_up_tool_from(folder, "untrunc", "untrunc/untrunc");
  log::debug(kTarget, "📍 untrunc 路径: {}", quoted(lookup.expected.string()));
  if (!lookup.found) {
    log::error(kTarget, "❌ 未找到 untrunc: {}", quoted(lookup.expected.string()));
    return fail("未找到 untrunc: " + quoted(lookup.expected.string()));
  }
  const fs::path program = *lookup.found;
  if (program != lookup.expected) {
    log::debug(kTarget, "📍 使用 {} 中的 untrunc: {}",
               program.parent_path() == program_folder::installed_tools_folder(folder) ? "安装目录"
                                                                                       : "PATH",
               quoted(program.string()));
  }
  const std::string reference = absolute_text(reference_arg);
  const std::string broken = absolute_text(broken_arg);
  log::debug(kTarget, "🔄 [MP4修复-Untrunc] 执行 untrunc 命令...");
  log::debug(kTarget, "   命令: {} {} {}", quoted(program.string()), quoted(reference),
             quoted(broken));
  log::debug(kTarget, "   参考视频存在: {}", path_exists(reference));
  log::debug(kTarget, "   损坏视频存在: {}", path_exists(broken));
  if (!time_limit) {
    std::error_code ec;
    const auto size = fs::file_size(broken, ec);
    time_limit = repair_time_limit(ec ? 0 : size);
  }
  process::Options options;
  options.timeout = time_limit;
  auto run = process::run({program.string(), reference, broken}, std::move(options));
  if (!run) {
    log::error(kTarget, "❌ 执行 untrunc 命令失败: {}", run.error());
    return fail("执行 untrunc 失败: " + run.error());
  }
  const std::string code = exit_code_text(run->exit_code, run->signal);
  log::debug(kTarget, "📊 [MP4修复-Untrunc] 执行结果:");
  log::debug(kTarget, "   退出码: {}", code);
  log::debug(kTarget, "   stdout 长度: {} 字节", run->out.size());
  log::debug(kTarget, "   stderr 长度: {} 字节", run->err.size());
  log_stream("stdout", run->out);
  log_stream("stderr", run->err);
  if (!run->success()) {
    log::error(kTarget, "❌ untrunc 执行失败 (退出码: {})", code);
    return fail(fmt::format("untrunc 修复失败 (退出码: {}):\nstdout: {}\nstderr: {}", code,
                            run->out, run->err));
  }
  const fs::path broken_path = broken;
  const fs::path dir = broken_path.parent_path();
  if (dir.empty()) return fail("无法获取文件目录");
  const std::string stem = broken_path.stem().string();
  if (stem.empty()) return fail("无法获取文件名");
  const fs::path expected = written_output(run->out, dir, stem);
  log::debug(kTarget, "🔍 [MP4修复-Untrunc] 检查输出文件:");
  log::debug(kTarget, "   预期输出路径: {}", quoted(expected.string()));
  log::debug(kTarget, "   文件是否存在: {}", path_exists(expected));
  if (!path_exists(expected)) {
    log::error(kTarget, "❌ 修复失败：未生成输出文件 {}", expected.string());
    std::error_code ec;
    log::debug(kTarget, "📂 目录中的文件:");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      log::debug(kTarget, "   - {}", quoted(entry.path().string()));
    }
    return fail("修复失败：未生成输出文件 " + expected.string());
  }
  log::debug(kTarget, "📝 [MP4修复-Untrunc] 重命名文件:");
  log::debug(kTarget, "   原文件名: {}", quoted(expected.string()));
  // An earlier repair under the name is kept: this one takes the first free name.
  auto final_path = move_to_free_name(expected, dir, stem + "_已修复", ".mp4");
  if (!final_path) return fail("重命名文件失败: " + final_path.error());
  log::debug(kTarget, "   新文件名: {}", quoted(final_path->string()));
  if (!run->out.empty()) {
    log::debug(kTarget, "📋 [MP4修复-Untrunc] untrunc 输出:");
    log_lines(run->out, "   ");
  }
  log::debug(kTarget, "✅ [MP4修复-Untrunc] 修复完成！");
  return final_path->string();
}

Result<std::string> repair_mp4_untrunc(const std::string& broken_path,
                                       const std::string& reference_path,
                                       const std::optional<fs::path>& program_folder) {
  log::info(kTarget, "🔧 [MP4修复-Untrunc] 开始修复");
  log::debug(kTarget, "   损坏视频: {}", broken_path);
  log::debug(kTarget, "   参考视频: {}", reference_path);
  if (broken_path.empty() || !path_exists(broken_path))
    return fail("损坏视频不存在: " + broken_path);
  if (reference_path.empty() || !path_exists(reference_path)) {
    return fail("参考视频不存在: " + reference_path);
  }
  // The repair program would wait on a FIFO for ever, or read a device without end.
  if (!check_regular_file(broken_path)) return fail("损坏视频不是普通文件: " + broken_path);
  if (!check_regular_file(reference_path)) return fail("参考视频不是普通文件: " + reference_path);
  auto repaired = run_untrunc_repair(reference_path, broken_path, program_folder);
  if (!repaired) return repaired;
  events::emit(kRepairCompleteEvent, {{"input_path", broken_path}, {"output_path", *repaired}});
  log::info(kTarget, "🎉 [MP4修复-Untrunc] 修复成功: {}", *repaired);
  return repaired;
}

void register_mp4_repair_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async(
      "repair_mp4_untrunc",
      [](std::string broken_path,
         std::string reference_path) -> runtime::awaitable<Result<std::string>> {
        co_return co_await runtime::run_blocking(
            [&] { return repair_mp4_untrunc(broken_path, reference_path); });
      },
      Json<json::FilePath>{"brokenPath"}, Json<json::FilePath>{"referencePath"});
}

}  // namespace brisko::media_tools::mp4_repair
