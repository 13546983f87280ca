#include "src/scheduler/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"
#include "foundation/runtime.h"
#include "src/scheduler/next_run.h"

namespace brisko::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoadTarget = "recorder_lib";
// A stored next run up to this late is still on time: the loop waits a moment and runs.
constexpr std::uint64_t kOnTimeMs = 500;
constexpr std::uint64_t kLateWaitMs = 100;
constexpr std::uint64_t kFallbackWaitMs = 60'000;
// The longest single sleep; a longer wait sleeps in steps and looks at the task again after
// each (a far-off next run cannot overflow the timer).
constexpr std::uint64_t kMaxSleepMs = 6ull * 60 * 60 * 1000;

std::vector<TaskInfo> snapshot(TaskMap& tasks) {
  std::vector<TaskInfo> out;
  out.reserve(tasks.map.size());
  for (const auto& [id, info] : tasks.map) out.push_back(info);
  return out;
}

std::string optional_ms_text(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::uint64_t system_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

LoopHandle::LoopHandle() : strand_(boost::asio::make_strand(runtime::io())), timer_(strand_) {}

void LoopHandle::stop() {
  stop_requested_.store(true);
  // The timer belongs to the strand: cancel it there. The loop also checks the flag right
  // before each wait, so a stop that comes before the wait is not lost.
  boost::asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

SchedulerManager::SchedulerManager()
    : tasks(std::make_shared<TaskMap>()),
      running_tasks(std::make_shared<LoopTable>()),
      file_lock(std::make_shared<std::mutex>()),
      clock(&system_now_ms) {}

SchedulerManager::~SchedulerManager() {
  stop_all_loops(*this);
}

SchedulerManager& scheduler_manager() {
  // Lives until the process ends; its loops may run until then.
  static SchedulerManager* manager = new SchedulerManager();
  return *manager;
}

void set_command_caller(SchedulerManager& manager, CommandCaller caller) {
  manager.command_caller = std::make_shared<const CommandCaller>(std::move(caller));
}

namespace {

// Writes the snapshot taken under the file lock. `create_folder`: the savers create a missing
// folder, the end of a one-shot task does not need to (the file was written before).
Status write_task_file(const fs::path& path, const std::vector<TaskInfo>& tasks) {
  const std::string text = task_file_text(tasks);
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("创建目录失败: " + ec.message());
  }
  if (auto written = write_file_atomic(path, text); !written)
    return fail("写入任务文件失败: " + written.error());
  return ok();
}

}  // namespace

Status save_tasks(SchedulerManager& manager) {
  if (!manager.tasks_file) return ok();
  std::lock_guard file_lock(*manager.file_lock);
  std::vector<TaskInfo> tasks;
  {
    std::shared_lock lock(manager.tasks->lock);
    tasks = snapshot(*manager.tasks);
  }
  return write_task_file(*manager.tasks_file, tasks);
}

// Everything a loop owns. The coroutine takes a plain pointer and owns it from its first line
// (g++ 12 destroys coroutine parameters of class type twice in some frames).
struct LoopRun {
  std::string id;
  TaskConfig config;
  std::optional<fs::path> file;
  std::shared_ptr<TaskMap> tasks;
  std::shared_ptr<const CommandCaller> caller;
  std::shared_ptr<std::mutex> file_lock;
  Clock clock;
  std::shared_ptr<LoopHandle> handle;

  // Sleeps on the handle's timer; false when the loop was stopped.
  runtime::awaitable<bool> sleep(std::uint64_t ms) {
    handle->timer_.expires_after(std::chrono::milliseconds(ms));
    if (handle->stop_requested()) co_return false;
    boost::system::error_code ec;
    co_await handle->timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !handle->stop_requested();
  }

  TaskInfo* find() {
    auto it = tasks->map.find(id);
    return it == tasks->map.end() ? nullptr : &it->second;
  }
};

namespace {

runtime::awaitable<void> run_task_loop(LoopRun* raw) {
  std::unique_ptr<LoopRun> run(raw);
  const bool one_shot = is_one_shot(run->config.schedule);
  const nlohmann::json params = run->config.params.value_or(nullptr);
  while (!run->handle->stop_requested()) {
    // A one-shot task that already ran ends its loop.
    std::uint64_t now = run->clock();
    {
      std::shared_lock lock(run->tasks->lock);
      const TaskInfo* info = run->find();
      if (info && is_one_shot(info->config.schedule) && info->execution_count != 0) {
        log::debug(kManagerTarget, "🛑 一次性任务已执行过，停止循环: {}", run->id);
        co_return;
      }
    }
    // How long to wait for the next run, or whether it is a catch-up run now.
    std::uint64_t wait = 0;
    RunKind kind = RunKind::OnTime;
    {
      std::shared_lock lock(run->tasks->lock);
      const TaskInfo* info = run->find();
      if (!info) co_return;
      if (info->next_execution) {
        const std::uint64_t t = *info->next_execution;
        if (t > now) {
          wait = t - now;
        } else if (now < t + kOnTimeMs) {
          wait = kLateWaitMs;
        } else {
          kind = RunKind::CatchUp;
        }
      } else if (const auto* once = std::get_if<Once>(&run->config.schedule)) {
        wait = once->delay_ms;
      } else if (const auto* interval = std::get_if<Interval>(&run->config.schedule)) {
        wait = interval->interval_ms;
      } else {
        wait = kFallbackWaitMs;
      }
    }
    if (wait > kMaxSleepMs) {
      if (!co_await run->sleep(kMaxSleepMs)) co_return;
      continue;
    }
    if (wait > 0 && !co_await run->sleep(wait)) co_return;
    if (run->handle->stop_requested()) co_return;
    // A task paused meanwhile does not run; a running one is marked so.
    {
      std::unique_lock lock(run->tasks->lock);
      TaskInfo* info = run->find();
      if (info && !info->config.enabled) co_return;
      if (info) info->status = TaskStatus::running();
    }
    // The run: the task's command through the caller.
    log::info(kManagerTarget, "⏰ 定时任务触发: command={}, params={}", run->config.command,
              params.dump());
    Status called = (*run->caller)(run->config.command, params, kind);
    // The outcome: counts, status and the next run.
    const std::uint64_t now2 = run->clock();
    {
      std::unique_lock lock(run->tasks->lock);
      if (TaskInfo* info = run->find()) {
        info->execution_count += 1;
        info->last_execution = now2;
        if (called) {
          info->status = one_shot ? TaskStatus::completed() : TaskStatus::pending();
          info->next_execution =
              one_shot ? std::nullopt : calculate_next_execution(run->config.schedule, now2);
        } else {
          log::error(kManagerTarget, "❌ 定时任务执行失败: {}", called.error());
          info->status = TaskStatus::failed(called.error());
          // Planned anew: left as it was, a passed next run would make the task run again at
          // once, over and over.
          if (!one_shot)
            info->next_execution = calculate_next_execution(run->config.schedule, now2);
        }
      }
    }
    // A repeating task waits for its next run; a one-shot task is done.
    if (!one_shot) continue;
    // The record goes, and the file is written from the map without it, under one hold of
    // the file lock.
    {
      std::lock_guard file_lock(*run->file_lock);
      std::vector<TaskInfo> rest;
      {
        std::unique_lock lock(run->tasks->lock);
        run->tasks->map.erase(run->id);
        if (run->file) rest = snapshot(*run->tasks);
      }
      if (run->file) {
        if (auto written = write_task_file(*run->file, rest); !written) {
          log::error(kManagerTarget, "❌ 保存任务文件失败: {}", written.error());
        }
      }
    }
    log::debug(kManagerTarget, "🗑️ 一次性任务已执行完成并删除: {}", run->id);
    co_return;
  }
}

}  // namespace

void start_task(SchedulerManager& manager, TaskConfig config) {
  std::string id = config.id;
  if (!manager.command_caller) {
    log::error(kManagerTarget, "❌ Command 调用器未设置，无法启动任务: {}", id);
    return;
  }
  auto handle = std::make_shared<LoopHandle>();
  auto* run = new LoopRun{id,
                          std::move(config),
                          manager.tasks_file,
                          manager.tasks,
                          manager.command_caller,
                          manager.file_lock,
                          manager.clock,
                          handle};
  std::shared_ptr<LoopHandle> replaced;
  {
    std::lock_guard lock(manager.running_tasks->mutex);
    auto& slot = manager.running_tasks->loops[id];
    replaced = std::exchange(slot, handle);
  }
  // One loop per task: the one it replaces stops first, so no run happens twice.
  if (replaced) replaced->stop();
  boost::asio::co_spawn(handle->strand_, run_task_loop(run),
                        [handle, id](std::exception_ptr error) {
                          handle->finished_.store(true);
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            log::error(kManagerTarget, "❌ 任务循环异常结束: {} - {}", id, e.what());
                          } catch (...) {
                            log::error(kManagerTarget, "❌ 任务循环异常结束: {}", id);
                          }
                        });
}

bool stop_task_loop(SchedulerManager& manager, const std::string& task_id) {
  std::shared_ptr<LoopHandle> handle;
  {
    std::lock_guard lock(manager.running_tasks->mutex);
    auto it = manager.running_tasks->loops.find(task_id);
    if (it == manager.running_tasks->loops.end()) return false;
    handle = std::move(it->second);
    manager.running_tasks->loops.erase(it);
  }
  handle->stop();
  return true;
}

void stop_all_loops(SchedulerManager& manager) {
  std::unordered_map<std::string, std::shared_ptr<LoopHandle>> loops;
  {
    std::lock_guard lock(manager.running_tasks->mutex);
    loops.swap(manager.running_tasks->loops);
  }
  for (auto& [id, handle] : loops) handle->stop();
}

namespace {

std::uint64_t saturating_ms(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The records of a file the list reader refused, one by one: those that read.
std::vector<TaskInfo> readable_records(const std::string& text) {
  std::vector<TaskInfo> out;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto record = json::from_value<TaskInfo>(value[i]);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      log::warn(kLoadTarget, "⚠️ 跳过无法读取的定时任务 (第 {} 项): {}", i + 1,
                record.error());
    }
  }
  return out;
}

// Moves a file that cannot be loaded out of the way of the next save. False when it stays.
bool move_aside(const fs::path& path, std::uint64_t now_ms) {
  fs::path aside = path;
  aside += ".bad-" + std::to_string(now_ms);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log::error(kLoadTarget, "❌ 无法移走无法加载的任务文件 {}: {}，本次运行不再写入任务文件",
               path.string(), ec.message());
    return false;
  }
  log::warn(kLoadTarget, "⚠️ 无法加载的任务文件已保留为 {}", aside.string());
  return true;
}

}  // namespace

void load_tasks(SchedulerManager& manager, CommandCaller caller, fs::path path) {
  std::lock_guard hold(manager.mutex);
  // The caller the tasks run through, and the file they live in.
  set_command_caller(manager, std::move(caller));
  manager.tasks_file = path;
  // No file: nothing to load.
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) {
    log::debug(kLoadTarget, "✅ 定时任务已从磁盘加载");
    return;
  }
  // The records; a file that does not read is moved aside, keeping what reads of it.
  std::vector<TaskInfo> records;
  bool changed = false;
  bool clean = true;
  auto text = read_regular_file(path, file_limits::kTaskList);
  if (!text) {
    log::warn(kLoadTarget, "⚠️ 加载定时任务失败: 读取任务文件失败: {}",
              text.error());
    clean = false;
    if (!move_aside(path, manager.clock())) manager.tasks_file.reset();
  } else if (auto list = deserialize_task_info_list(*text); !list) {
    log::warn(kLoadTarget, "⚠️ 加载定时任务失败: 解析任务文件失败: {}",
              list.error());
    clean = false;
    if (move_aside(path, manager.clock())) {
      records = readable_records(*text);
      // The records that read are written back at once.
      changed = !records.empty();
    } else {
      manager.tasks_file.reset();
    }
  } else {
    records = std::move(*list);
  }
  // Daily starts that were missed today.
  const std::uint64_t now = manager.clock();
  const std::set<std::string> missed = collect_missed_daily_starts(records, now);
  // Their stops are skipped for today; a missed daily start waits for its next day.
  for (TaskInfo& record : records) {
    const auto* daily = std::get_if<Daily>(&record.config.schedule);
    if (!daily) continue;
    auto recording_id = get_recording_id_param(record.config.params);
    if (recording_id && missed.contains(*recording_id) &&
        record.config.command == "stop_recording_with_id") {
      log::debug(
          kManagerTarget,
          "🗑️ 每日开始任务已错过，跳过今日结束任务: {} (recordingId: {})",
          record.config.id, *recording_id);
      record.next_execution = daily_time_tomorrow(daily->time, now);
      changed = true;
    }
    if (record.config.command == "show_recording_toolbar_window") {
      auto today = daily_time_today(daily->time, now);
      if (today && now > *today + kOnTimeMs) {
        log::debug(kManagerTarget,
                   "⏭️ 每日开始任务今日已错过，推迟到下次执行: {}",
                   record.config.id);
        record.next_execution = calculate_next_execution(record.config.schedule, now);
        changed = true;
      }
    }
  }
  // Expired one-shot tasks go; the rest enter the map, and the enabled ones start.
  std::vector<TaskConfig> to_start;
  {
    std::unique_lock lock(manager.tasks->lock);
    for (TaskInfo& record : records) {
      bool drop = false;
      if (is_one_shot(record.config.schedule)) {
        if (record.execution_count != 0) {
          drop = true;
        } else if (const auto* once = std::get_if<Once>(&record.config.schedule)) {
          // Sums that would pass 2^64 ms stop there: a time far ahead is not a time long past.
          drop = saturating_ms(saturating_ms(record.created_at, once->delay_ms), kOnTimeMs) < now;
        } else {
          drop = saturating_ms(std::get<DateTime>(record.config.schedule).timestamp_ms, kOnTimeMs) <
                 now;
        }
      }
      if (drop) {
        log::debug(kManagerTarget, "🗑️ 删除过期任务: {} (原定执行时间: {})",
                   record.config.id, optional_ms_text(record.next_execution));
        changed = true;
        continue;
      }
      if (record.config.enabled) to_start.push_back(record.config);
      std::string id = record.config.id;
      manager.tasks->map.insert_or_assign(std::move(id), std::move(record));
    }
  }
  for (TaskConfig& config : to_start) start_task(manager, std::move(config));
  // What changed is written back.
  if (changed) (void)save_tasks(manager);
  if (clean) log::debug(kLoadTarget, "✅ 定时任务已从磁盘加载");
}

}  // namespace brisko::scheduler
