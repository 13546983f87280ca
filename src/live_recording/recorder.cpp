#include "src/live_recording/recorder.h"

#include "foundation/utf8.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <set>

#include <boost/url/parse.hpp>

#include "foundation/events.h"
#include "foundation/program_folder.h"
#include "src/file_info/file_info.h"
#include "src/live_recording/manager.h"
#include "src/live_recording/resolvers.h"

namespace brisko::live_recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The wait loop's poll: the end of FFmpeg or a stop is seen within this time.
constexpr auto kPoll = 100ms;
// The pause after a recording before the room is checked again.
constexpr auto kAfterRecordingPause = 2s;
constexpr std::string_view kUserAgent =
    "User-Agent: Mozilla/5.0 (Linux; Android 5.0; SM-G900P Build/LRX21T) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/75.0.3770.100 Mobile Safari/537.36";
constexpr std::string_view kHuyaDomain = "huya.com";

std::mutex g_print_mutex;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The user name and password inside a proxy address ("http://user:pass@host:port").
std::optional<std::string> proxy_credentials(const std::string& proxy) {
  auto at = proxy.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  auto scheme = proxy.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  if (at <= start) return std::nullopt;
  return proxy.substr(start, at - start);
}

void emit_status(const std::string& id, LiveRecordingStatus status) {
  events::emit("live-recording-status-change",
               {{"taskId", id}, {"status", std::string(status_text(status))}});
}

void store_status(const std::string& id, LiveRecordingStatus status) {
  auto& m = live_recording_manager();
  std::lock_guard lock(m.mutex);
  (void)m.update_status(id, status);
}

// Conversions in progress, by FLV path: only one runs per file.
struct Conversions {
  std::mutex mutex;
  std::condition_variable done;
  std::set<std::string> running;
};
Conversions& conversions() {
  static Conversions c;
  return c;
}

}  // namespace

RecordingProcesses& recording_processes() {
  static RecordingProcesses table;
  return table;
}

std::string mask_secrets(std::string line, const LiveStreamConfig& config) {
  if (config.cookie && !config.cookie->empty()) replace_all(line, *config.cookie, "******");
  if (config.proxy) {
    if (auto creds = proxy_credentials(*config.proxy); creds && !creds->empty()) {
      replace_all(line, *creds, "******");
    }
  }
  return line;
}

void print_line(const std::string& line, const LiveStreamConfig* secrets) {
  std::string text = utf8::lossy(secrets != nullptr ? mask_secrets(line, *secrets) : line);
  text += '\n';
  std::lock_guard lock(g_print_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string single_file_name(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  replace_all(name, "..", "_");
  return name;
}

Status check_interval(std::uint32_t seconds) {
  if (seconds >= 1 && seconds <= kLongestCheckInterval) return ok();
  return fail("检查间隔 interval 无效: " + std::to_string(seconds) + "（应为 1 到 " +
              std::to_string(kLongestCheckInterval) + " 秒）");
}

Status check_output_folder(const std::string& directory) {
  // Anything else would be taken relative to the process's folder, or by FFmpeg as an address
  // ("http://host/upload" would upload the recording).
  if (directory.empty() || directory.front() != '/')
    return fail("保存目录必须是本地绝对路径: " + utf8::lossy(directory));
  return ok();
}

Result<std::string> build_output_path(const LiveStreamConfig& config) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32], time_text[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(time_text, sizeof time_text, "%H-%M-%S", &local);
  if (auto folder = check_output_folder(config.directory.value); !folder)
    return fail(folder.error());
  std::string name = config.filename;
  replace_all(name, "{title}", config.title);
  replace_all(name, "{date}", date);
  replace_all(name, "{time}", time_text);
  // The title is the room's (the page's default is the room's address): the name is one file
  // name in the folder, whatever separators or ".." it holds.
  name = single_file_name(std::move(name)) + ".flv";
  // A NUL would cut the name short.
  if (name.find('\0') != std::string::npos) {
    return fail("文件名含有空字符 (NUL): " + utf8::lossy(config.filename.value));
  }
  return (fs::path(config.directory.value) / name).string();
}

Status prepare_output_folder(const std::string& output_path) {
  fs::path folder = fs::path(output_path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
      return fail("无法创建保存目录: " + utf8::lossy(folder.string()) + " (" +
                  (ec ? ec.message() : std::string("不是文件夹")) + ")");
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return fail("保存目录不可写: " + utf8::lossy(folder.string()) + " (" +
                std::generic_category().message(errno) + ")");
  return ok();
}

std::optional<std::string> file_room_failure(std::string_view ffmpeg_line) {
  if (ffmpeg_line.find("No space left on device") != std::string_view::npos)
    return std::string("磁盘空间不足，录制已中断: ");
  if (ffmpeg_line.find("File too large") != std::string_view::npos)
    return std::string("录制文件超出文件系统允许的大小，录制已中断: ");
  return std::nullopt;
}

bool lookup_says_offline(std::string_view lookup_error) {
  return lookup_error.find("未开播") != std::string_view::npos ||
         lookup_error == "playurl_info为空";
}

Result<std::string> ffmpeg_path_string() {
  auto path = program_folder::ffmpeg_path();
  if (!path) return fail(path.error());
  return utf8::lossy(path->string());
}

std::vector<std::string> recording_arguments(const std::string& ffmpeg,
                                             const LiveStreamConfig& config,
                                             const std::string& stream_url,
                                             const std::string& output) {
  // One -headers option with every line ended by CRLF: FFmpeg keeps only the last of several
  // -headers options, which would drop the User-Agent and Referer when a cookie is given.
  std::string headers = std::string(kUserAgent) + "\r\n";
  if (config.room_url.find(kHuyaDomain) == std::string::npos)
    headers += "Referer: " + config.room_url + "\r\n";
  if (config.cookie) headers += "Cookie: " + *config.cookie + "\r\n";
  std::vector<std::string> argv{ffmpeg, "-headers", headers};
  if (config.proxy) {
    argv.push_back("-http_proxy");
    argv.push_back(*config.proxy);
  }
  for (const char* a : {"-i"}) argv.push_back(a);
  argv.push_back(stream_url);
  for (const char* a : {"-c", "copy", "-y"}) argv.push_back(a);
  // Named as a local file, so that FFmpeg never takes the name for another protocol.
  argv.push_back("file:" + output);
  return argv;
}

std::string recording_failure_text(const process::ExitStatus& status) {
  if (status.signal != 0)
    return "录制失败，FFmpeg 被信号 " + std::to_string(status.signal) + " 终止";
  return "录制失败，退出码: Some(" + std::to_string(status.code) + ")";
}

namespace {

std::string printed_command(const std::vector<std::string>& argv, const LiveStreamConfig& config) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string a = argv[i];
    // The cookie's value is never shown; CR/LF are shown as written so the line stays one line.
    if (config.cookie) replace_all(a, "Cookie: " + *config.cookie, "Cookie: ******");
    a = mask_secrets(a, config);
    replace_all(a, "\r\n", "\\r\\n");
    if (i > 0) line += ' ';
    line += '"' + a + '"';
  }
  return line;
}

}  // namespace

Result<bool> convert_flv_to_mp4_now(const std::string& flv_path, const LiveStreamConfig* secrets) {
  auto& c = conversions();
  {
    std::unique_lock lock(c.mutex);
    c.done.wait(lock, [&] { return c.running.count(flv_path) == 0; });
    std::error_code ec;
    if (!fs::exists(flv_path, ec)) return false;  // converted by the one that ran before
    c.running.insert(flv_path);
  }
  auto finish = [&] {
    std::lock_guard lock(c.mutex);
    c.running.erase(flv_path);
    c.done.notify_all();
  };
  std::string mp4 = flv_path.substr(0, flv_path.size() - 4) + ".mp4";
  print_line("🔄 转换 FLV 到 MP4: " + flv_path + " -> " + mp4, secrets);
  auto ffmpeg = ffmpeg_path_string();
  if (!ffmpeg) {
    finish();
    return fail("获取FFmpeg路径失败: " + ffmpeg.error());
  }
  auto out = process::run({*ffmpeg, "-i", "file:" + flv_path, "-c", "copy", "-y", "file:" + mp4});
  if (!out) {
    finish();
    return fail("转换失败: " + out.error());
  }
  if (!out->success()) {
    std::string s = utf8::lossy(out->err);
    print_line("❌ 转换失败: " + s, secrets);
    finish();
    return fail("转换失败: " + s);
  }
  std::error_code ec;
  fs::remove(flv_path, ec);
  print_line("✅ 转换完成: " + mp4, secrets);
  finish();
  return true;
}

namespace {

struct ProgressContext {
  std::string task_id;
  std::string output_path;
  std::shared_ptr<CancelFlag> monitor_cancel;
  std::shared_ptr<CancelFlag> recording_cancel;
  std::shared_ptr<process::Child> child;
};

// Reports time and size once a second while this recording's FFmpeg runs.
runtime::awaitable<void> run_progress_monitor(ProgressContext* raw) {
  std::unique_ptr<ProgressContext> ctx(raw);
  const auto start = std::chrono::system_clock::now();
  for (;;) {
    if (ctx->monitor_cancel->raised() || ctx->recording_cancel->raised()) {
      print_line("🛑 进度监控被取消: " + ctx->task_id);
      break;
    }
    bool running = false;
    {
      auto& table = recording_processes();
      std::lock_guard lock(table.mutex);
      auto it = table.entries.find(ctx->task_id);
      running = it != table.entries.end() && it->second.child == ctx->child &&
                !ctx->child->wait_for(0ms).has_value();
    }
    if (!running) {
      print_line("🛑 FFmpeg 进程已结束，停止进度监控: " + ctx->task_id);
      break;
    }
    auto elapsed = std::chrono::system_clock::now() - start;
    std::uint64_t seconds =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    std::string size = file_info::format_file_size(ctx->output_path);
    {
      auto& m = live_recording_manager();
      std::lock_guard lock(m.mutex);
      (void)m.update_progress(ctx->task_id, seconds, size);
    }
    events::emit("live-recording-progress",
                 {{"taskId", ctx->task_id}, {"time", seconds}, {"size", size}});
    co_await runtime::sleep_for(1000ms);
  }
  print_line("✅ 进度监控任务结束: " + ctx->task_id);
}

struct LoopContext {
  LiveStreamConfig config;
  std::shared_ptr<CancelFlag> monitor_cancel;
};

// One recording of a live stream; success, or the error text of the cycle.
runtime::awaitable<Status> record_once(LoopContext& ctx, const std::vector<std::string>& urls) {
  const auto& cfg = ctx.config;
  const std::string& id = cfg.id;
  std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(cfg.line, urls.size() - 1));
  const std::string& address = urls[index];
  print_line("🎬 开始录制: " + address, &cfg);
  auto output = build_output_path(cfg);
  if (!output) co_return fail(output.error());
  if (auto folder = prepare_output_folder(*output); !folder) co_return fail(folder.error());
  auto ffmpeg = ffmpeg_path_string();
  if (!ffmpeg) co_return fail("获取FFmpeg路径失败: " + ffmpeg.error());
  auto argv = recording_arguments(*ffmpeg, cfg, address, *output);
  print_line("🎬 FFmpeg 命令: " + printed_command(argv, cfg), &cfg);

  process::SpawnOptions options;
  options.stdout_to = process::Null{};
  // FFmpeg's diagnostics are forwarded line by line; bytes that are not UTF-8 are replaced, so
  // a stray byte never ends the reading.
  LiveStreamConfig secrets = cfg;
  // Set when FFmpeg says its file could take no more (the first such line's text).
  auto room = std::make_shared<std::optional<std::string>>();
  auto room_mutex = std::make_shared<std::mutex>();
  options.stderr_to = process::Lines{[id, secrets, room, room_mutex](std::string_view line) {
    std::string l(line);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (auto failure = file_room_failure(l)) {
      std::lock_guard lock(*room_mutex);
      if (!*room) *room = std::move(failure);
    }
    print_line("[FFmpeg " + id + "] " + l, &secrets);
  }};
  auto spawned = process::Child::spawn(argv, std::move(options));
  if (!spawned) co_return fail("启动FFmpeg失败: " + spawned.error());
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  print_line("✅ FFmpeg 进程已启动，PID: " + std::to_string(child->pid()), &cfg);

  std::shared_ptr<CancelFlag> recording_cancel;
  {
    auto& table = recording_processes();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(id);
    // The entry must still be this loop's: a stop (and maybe a newer start) may have come while
    // the address was looked up. Then this FFmpeg is ended here and takes no one's place.
    if (it == table.entries.end() || it->second.monitor_cancel != ctx.monitor_cancel) {
      child->kill();
      child->wait();
      co_return fail(std::string("任务不存在"));
    }
    it->second.recording_cancel->raise();
    recording_cancel = std::make_shared<CancelFlag>();
    it->second.recording_cancel = recording_cancel;
    it->second.child = child;
    it->second.output_path = *output;
  }
  runtime::spawn(run_progress_monitor(
      new ProgressContext{id, *output, ctx.monitor_cancel, recording_cancel, child}));

  std::optional<process::ExitStatus> exited;
  for (;;) {
    if (ctx.monitor_cancel->raised()) {
      print_line("🛑 录制被取消，终止进程", &cfg);
      auto& table = recording_processes();
      std::lock_guard lock(table.mutex);
      auto it = table.entries.find(id);
      if (it != table.entries.end() && it->second.child == child) child->kill();
      break;
    }
    bool gone = false;
    {
      auto& table = recording_processes();
      std::lock_guard lock(table.mutex);
      auto it = table.entries.find(id);
      if (it == table.entries.end() || it->second.child != child) {
        gone = true;
      } else if (auto checked = child->check_exit(); !checked) {
        print_line("❌ 检查进程状态失败: " + checked.error());
      } else {
        exited = *checked;
      }
    }
    if (gone || exited) break;
    co_await runtime::sleep_for(kPoll);
  }
  if (!exited && child->wait_for(0ms)) exited = child->wait_for(0ms);
  print_line("[FFmpeg " + id + "] stderr 流结束", &cfg);

  if (ctx.monitor_cancel->raised()) {
    // A stop ends the recording; its conversion is the stop's. Nothing of ours keeps running.
    print_line("🛑 录制任务已被取消: " + id, &cfg);
    co_return ok();
  }
  std::error_code ec;
  // A file that could take no more ends the recording with that said, not as a clean end;
  // what was written is kept (and converted when asked), an empty file is removed.
  std::optional<std::string> room_failure;
  if (exited && !exited->success()) {
    std::string t = recording_failure_text(*exited);
    print_line("❌ " + t, &cfg);
    if (!fs::exists(*output, ec)) {
      print_line("⚠️ 录制文件不存在，可能是流地址失效或网络问题", &cfg);
      co_return fail(t);
    }
    {
      std::lock_guard lock(*room_mutex);
      if (*room) room_failure = **room + *output;
    }
    // A file-size limit on the process ends FFmpeg with SIGXFSZ at its first write past it.
    if (!room_failure && exited->signal == SIGXFSZ)
      room_failure = *file_room_failure("File too large") + *output;
    if (room_failure && fs::file_size(*output, ec) == 0 && !ec) {
      fs::remove(*output, ec);
      co_return fail(*room_failure);
    }
  } else if (exited) {
    print_line("✅ 录制完成: " + *output, &cfg);
  }
  if (cfg.convert_to_mp4 && output->ends_with(".flv")) {
    if (!fs::exists(*output, ec)) {
      print_line("⚠️ FLV 文件不存在，跳过转换", &cfg);
    } else {
      print_line("🔄 开始转换为 MP4...", &cfg);
      const std::string& flv = *output;
      auto job = [&flv, &secrets] { return convert_flv_to_mp4_now(flv, &secrets); };
      Result<bool> converted = co_await runtime::run_blocking(job);
      if (converted) {
        if (*converted) print_line("✅ 转换完成", &cfg);
      } else {
        print_line("❌ 转换失败: " + converted.error(), &cfg);
      }
    }
  }
  if (room_failure) co_return fail(*room_failure);
  co_return ok();
}

runtime::awaitable<void> run_monitor_loop(LoopContext* raw) {
  std::unique_ptr<LoopContext> ctx(raw);
  const auto& cfg = ctx->config;
  const std::string id = cfg.id;
  print_line("🔍 开始监控循环: " + id, &cfg);
  for (;;) {
    if (ctx->monitor_cancel->raised()) {
      print_line("🛑 监控循环被取消: " + id, &cfg);
      print_line("🏁 监控循环结束: " + id, &cfg);
      co_return;
    }
    store_status(id, LiveRecordingStatus::Monitoring);
    emit_status(id, LiveRecordingStatus::Monitoring);
    print_line("🔍 检测直播状态: " + cfg.room_url, &cfg);
    Result<std::vector<std::string>> urls =
        co_await resolve_stream_urls(cfg.room_url, cfg.cookie, cfg.proxy);
    if (!urls) {
      print_line("⚠️ 获取直播流失败: " + urls.error() + "，等待 " +
                     std::to_string(cfg.interval) + " 秒后重试",
                 &cfg);
      // A room that does not exist, a platform's error code, an answer of another shape or no
      // network is the task's error until the next check; an offline room leaves it waiting.
      if (!lookup_says_offline(urls.error())) {
        {
          auto& m = live_recording_manager();
          std::lock_guard lock(m.mutex);
          (void)m.set_error(id, urls.error());
        }
        events::emit("live-recording-error", {{"taskId", id}, {"error", urls.error()}});
      }
      co_await runtime::sleep_for(std::chrono::seconds(cfg.interval));
      continue;
    }
    if (urls->empty()) {
      print_line("⏸️ 未检测到直播，等待 " + std::to_string(cfg.interval) + " 秒后重试",
                 &cfg);
      co_await runtime::sleep_for(std::chrono::seconds(cfg.interval));
      continue;
    }
    print_line("✅ 检测到直播开启，获取到 " + std::to_string(urls->size()) + " 个流地址", &cfg);
    store_status(id, LiveRecordingStatus::Recording);
    emit_status(id, LiveRecordingStatus::Recording);
    Status recorded = co_await record_once(*ctx, *urls);
    if (recorded) {
      print_line("✅ 录制正常结束", &cfg);
    } else {
      print_line("❌ 录制出错: " + recorded.error(), &cfg);
      {
        auto& m = live_recording_manager();
        std::lock_guard lock(m.mutex);
        (void)m.set_error(id, recorded.error());
      }
      events::emit("live-recording-error", {{"taskId", id}, {"error", recorded.error()}});
    }
    print_line("⏳ 等待 2 秒后重新检测...", &cfg);
    co_await runtime::sleep_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(kAfterRecordingPause));
  }
}

}  // namespace

void spawn_monitor_loop(const LiveStreamConfig& config,
                        std::shared_ptr<CancelFlag> monitor_cancel) {
  runtime::spawn(run_monitor_loop(new LoopContext{config, std::move(monitor_cancel)}));
}

}  // namespace brisko::live_recording
