/*
 * Carries out the live-recording commands and registers them. Two shared stores work together,
 * each under its own mutex: the manager holds the task list with each task's status, and the
 * process table holds the tasks that are running. A start checks the config, enters the task in
 * the process table and spawns its monitor loop; a stop takes the entry out, raises its cancel
 * flag, ends FFmpeg and may remux the file. Adding, removing and stopping run on the blocking
 * pool, so the runtime's own threads are not held up.
 */
#include "src/live_recording/commands.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/app_folders.h"
#include "foundation/regular_file.h"
#include "src/live_recording/manager.h"
#include "src/live_recording/recorder.h"
#include "src/live_recording/resolvers.h"

namespace brisko::live_recording {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a stopped FFmpeg may take to finish its file before it is killed.
constexpr auto kStopGrace = 5000ms;

// Holds the manager's mutex across the whole add_and_save call, so another holder of it cannot
// change the list halfway through.
Status add_task(const LiveStreamConfig& config) {
  auto& m = live_recording_manager();
  std::lock_guard lock(m.mutex);
  return m.add_and_save(task_from_config(config));
}

Status remove_task(const std::string& id) {
  auto& m = live_recording_manager();
  std::lock_guard lock(m.mutex);
  return m.remove_and_save(id);
}

// The user's videos folder from the XDG user-dirs file, else ~/Videos.
std::optional<fs::path> videos_folder() {
  fs::path home = app_folders::home();
  // The user-dirs file lies beside the application's own config folder, hence one level up.
  fs::path config = app_folders::config_folder().parent_path();
  // A file that cannot be read counts as empty text: the loop finds no line and the fallback under
  // the home folder applies.
  std::istringstream in(
      read_regular_file(config / "user-dirs.dirs", file_limits::kSettings).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_VIDEOS_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // The length check keeps a single quote character from being taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Five is the length of "$HOME": with the home folder /home/u, "$HOME/Films" becomes
    // /home/u/Films.
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    // An empty or relative value is passed over and the search goes on with the next line.
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  if (home.empty() || !home.is_absolute()) return std::nullopt;
  return home / "Videos";
}

}  // namespace

namespace {

// The path lives on the heap and the task owns it (no class-type coroutine parameter).
runtime::awaitable<void> load_live_tasks(fs::path* raw) {
  // Taken over in the first statement, so the path is freed however the coroutine ends.
  std::unique_ptr<fs::path> path(raw);
  // Capturing by reference works because the path lives in the coroutine's frame, which stays in
  // place while the job is awaited.
  auto job = [&path] {
    auto& m = live_recording_manager();
    std::lock_guard lock(m.mutex);
    m.load(*path);
  };
  co_await runtime::run_blocking(job);
}

}  // namespace

void load_live_tasks_now(const fs::path& path) {
  auto& m = live_recording_manager();
  std::lock_guard lock(m.mutex);
  m.load(path);
}

void spawn_load_live_tasks(fs::path path) {
  runtime::spawn(load_live_tasks(new fs::path(std::move(path))));
}

// Checks everything before it touches shared state, so a refused config leaves nothing to undo.
// The task then gets its process-table entry, its status and its loop, in that order.
Status start_live_recording_task(const LiveStreamConfig& config) {
  // The loop would retry such an address for ever while the task shows as waiting for the room.
  if (auto checked = check_room_address(config.room_url); !checked) return checked;
  if (auto folder = check_output_folder(config.directory.value); !folder) return folder;
  if (auto interval = check_interval(config.interval); !interval) return interval;
  std::shared_ptr<CancelFlag> cancel;
  {
    auto& table = recording_processes();
    std::lock_guard lock(table.mutex);
    // The look-up and the insertion share one lock, so of two starts with the same id at the same
    // moment the second finds the entry and fails.
    if (table.entries.count(config.id) != 0) return fail(std::string("任务已存在"));
    RecordingProcess entry;
    entry.config = config;
    // Copied before the entry is moved away: the loop and the table entry share one flag, and that
    // is how a stop reaches the loop.
    cancel = entry.monitor_cancel;
    table.entries.emplace(config.id, std::move(entry));
  }
  {
    // The process table's lock is already released here. Start and stop do not hold both mutexes
    // at once, so no lock order has to be kept between them.
    auto& m = live_recording_manager();
    std::lock_guard lock(m.mutex);
    (void)m.update_status(config.id, LiveRecordingStatus::Monitoring);
  }
  // Spawned last, so the loop finds its entry in place and a status it sets is not overwritten by
  // Monitoring.
  spawn_monitor_loop(config, std::move(cancel));
  return ok();
}

// Blocks until FFmpeg has ended and a wanted remux is done, so call it from a thread that may
// wait. A failed signal or remux is only printed; once the entry was found, the result is success.
Status stop_live_recording_task(const std::string& task_id) {
  print_line("🛑 尝试停止任务: " + task_id);
  std::optional<std::string> output_path;
  bool convert = false;
  LiveStreamConfig secrets;
  {
    auto& table = recording_processes();
    // Held until FFmpeg has ended, so a new start with the same id cannot get in while the old
    // process is still finishing its file.
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(task_id);
    if (it == table.entries.end()) {
      std::string t = not_found_text(task_id);
      print_line("❌ " + t);
      print_line("📋 当前任务列表:");
      for (const auto& [id, entry] : table.entries) print_line("  - " + id);
      return fail(t);
    }
    // Moved out before the erase, which would otherwise destroy the child handle and the config
    // still needed below.
    RecordingProcess entry = std::move(it->second);
    table.entries.erase(it);
    // Outlives the entry, because the remux runs after this block and is given the config.
    secrets = entry.config;
    print_line("✅ 找到任务，设置取消标志");
    // Raised before the signal, so the stop is already visible to the monitor loop when FFmpeg
    // ends.
    entry.monitor_cancel->raise();
    if (!entry.child) {
      print_line("ℹ️ 当前没有正在运行的录制进程");
    } else {
      print_line("🔪 终止 FFmpeg 进程，PID: " + std::to_string(entry.child->pid()));
      // FFmpeg finishes its file on SIGTERM; one that does not end in time is killed.
      if (auto sent = entry.child->signal(SIGTERM); !sent) {
        print_line("⚠️ 终止 FFmpeg 进程失败: " + sent.error());
      } else {
        print_line("✅ FFmpeg 进程已发送终止信号");
        if (!entry.child->wait_for(kStopGrace)) {
          // SIGKILL cannot be caught or ignored; the wait after it collects the ended process.
          entry.child->kill(SIGKILL);
          entry.child->wait();
        }
        print_line("✅ FFmpeg 进程已完全终止");
      }
    }
    output_path = entry.output_path;
    convert = entry.config.convert_to_mp4;
  }
  {
    auto& m = live_recording_manager();
    std::lock_guard lock(m.mutex);
    (void)m.update_status(task_id, LiveRecordingStatus::NotStarted);
  }
  // Runs with neither mutex held, so a long remux does not block other tasks. A recording whose
  // name does not end in ".flv" is left as it is.
  if (output_path && convert && output_path->ends_with(".flv")) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    if (!fs::exists(*output_path, ec)) {
      print_line("⚠️ FLV 文件不存在，跳过转换");
    } else {
      print_line("🔄 手动停止后开始转换为 MP4...");
      auto converted = convert_flv_to_mp4_now(*output_path, &secrets);
      // Three outcomes: an error, true for a finished conversion, and false when the source file
      // was gone by then.
      if (!converted) {
        print_line("❌ 转换失败: " + converted.error());
      } else if (*converted) {
        print_line("✅ 转换完成");
      } else {
        print_line("⚠️ FLV 文件不存在，跳过转换");
      }
    }
  }
  print_line("✅ 任务已完全停止: " + task_id);
  return ok();
}

// Stops the tasks one after another, so the grace times add up: three FFmpeg processes that ignore
// SIGTERM take about 15 seconds before the last is killed.
void stop_all_live_recording_tasks() {
  std::vector<std::string> ids;
  {
    auto& table = recording_processes();
    std::lock_guard lock(table.mutex);
    // The ids are copied because each stop locks this table itself and erases from it, which would
    // invalidate an iterator in use.
    for (const auto& [id, entry] : table.entries) ids.push_back(id);
  }
  // A task that a stop took away meanwhile answers "not found": it is stopped already.
  for (const std::string& id : ids) (void)stop_live_recording_task(id);
}

Result<std::string> get_default_save_directory() {
  auto base = videos_folder();
  if (!base) return fail(std::string("无法获取视频目录"));
  fs::path folder = *base / "直播录制";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    // Creates missing parents too, so a videos folder that does not exist yet is no error.
    fs::create_directories(folder, ec);
    if (ec) return fail("创建目录失败: " + ec.message());
  }
  return folder.string();
}

// The quoted argument names are the keys the caller must send, such as "taskId" for task_id;
// changing one breaks its callers.
void register_live_recording_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async(
      "add_live_recording_task",
      [](LiveStreamConfig config) -> runtime::awaitable<Status> {
        // An address no platform can answer is refused here, where the page shows the text;
        // a running task would only wait for ever.
        if (auto checked = check_room_address(config.room_url); !checked) co_return checked;
        if (auto folder = check_output_folder(config.directory.value); !folder) co_return folder;
        if (auto interval = check_interval(config.interval); !interval) co_return interval;
        // The job may refer to config because the parameter lives in the coroutine's frame until
        // the awaited call is done.
        auto job = [&config] { return add_task(config); };
        Status result = co_await runtime::run_blocking(job);
        co_return result;
      },
      Json<LiveStreamConfig>{"config"});
  t.add_async(
      "remove_live_recording_task",
      [](std::string task_id) -> runtime::awaitable<Status> {
        auto job = [&task_id] { return remove_task(task_id); };
        Status result = co_await runtime::run_blocking(job);
        co_return result;
      },
      Json<std::string>{"taskId"});
  t.add_async(
      "get_live_recording_task",
      [](std::string task_id) -> runtime::awaitable<std::optional<LiveRecordingTaskInfo>> {
        auto& m = live_recording_manager();
        // Nothing is awaited while this lock is held: a coroutine may resume on another thread,
        // and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(m.mutex);
        co_return m.get(task_id);
      },
      Json<std::string>{"taskId"});
  t.add_async("get_all_live_recording_tasks",
              []() -> runtime::awaitable<std::vector<LiveRecordingTaskInfo>> {
                auto& m = live_recording_manager();
                std::lock_guard lock(m.mutex);
                co_return m.collect();
              });
  t.add_async(
      "get_live_stream_urls",
      [](std::string room_url, std::optional<std::string> cookie,
         std::optional<std::string> proxy) -> runtime::awaitable<Result<LiveStreamUrlsResult>> {
        Result<LiveStreamUrlsResult> result =
            co_await get_live_stream_urls(room_url, cookie, proxy);
        co_return result;
      },
      Json<std::string>{"roomUrl"}, OptionalJson<std::string>{"cookie"},
      OptionalJson<std::string>{"proxy"});
  t.add_async(
      "start_live_recording_task",
      [](LiveStreamConfig config) -> runtime::awaitable<Status> {
        co_return start_live_recording_task(config);
      },
      Json<LiveStreamConfig>{"config"});
  // The stop waits for FFmpeg to end and for the remux: it runs on the blocking pool.
  t.add_async(
      "stop_live_recording_task",
      [](std::string task_id) -> runtime::awaitable<Status> {
        auto job = [&task_id] { return stop_live_recording_task(task_id); };
        Status result = co_await runtime::run_blocking(job);
        co_return result;
      },
      Json<std::string>{"taskId"});
  t.add_async("get_default_save_directory", []() -> runtime::awaitable<Result<std::string>> {
    // Looks at the disk and may create the folder, hence the blocking pool.
    auto job = [] { return get_default_save_directory(); };
    Result<std::string> result = co_await runtime::run_blocking(job);
    co_return result;
  });
}

}  // namespace brisko::live_recording
