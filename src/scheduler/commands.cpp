/*
 * Adds, removes, pauses, resumes and lists scheduled tasks, and offers these operations to the
 * pages as commands. Each operation holds the manager's mutex from start to end and takes the task
 * map's lock inside it for the map access alone; keep that order. Changes to the map are followed
 * by a save. The command handlers pass the work to a blocking worker, since the operations wait on
 * locks.
 */
#include "src/scheduler/commands.h"

#include <fmt/format.h>

#include "foundation/runtime.h"
#include "src/scheduler/next_run.h"

namespace brisko::scheduler {

namespace {

// The furthest ahead a task can be planned: a hundred years. Times beyond were no one's
// meaning, and sums with them passed 2^64 ms, so that a task for the far future was dropped as
// long past at the next start.
constexpr std::uint64_t kFurthestAheadMs = 36'525 * kDayMs;

Status beyond(const char* field, std::uint64_t value) {
  return fail(
      fmt::format("{} 超出范围: {}（最多 {} 毫秒，即 100 年）", field, value, kFurthestAheadMs));
}

// What a page may not store, beyond what the records refuse: an after-recording action the
// executor does not know, one on a task that runs every minute, an interval of nothing (the
// command would run ten times a second) and times more than a hundred years ahead.
Status check_new_task(const TaskConfig& config, std::uint64_t now) {
  if (const auto* interval = std::get_if<Interval>(&config.schedule);
      interval && interval->interval_ms == 0)
    return fail("间隔时间必须大于 0 毫秒");
  if (const auto* interval = std::get_if<Interval>(&config.schedule);
      interval && interval->interval_ms > kFurthestAheadMs)
    return beyond("interval_ms", interval->interval_ms);
  if (const auto* once = std::get_if<Once>(&config.schedule);
      once && once->delay_ms > kFurthestAheadMs)
    return beyond("delay_ms", once->delay_ms);
  // The comparison with `now` comes first because the subtraction is unsigned: with now = 1000 and
  // a timestamp of 900 it would wrap to a huge number. A past time therefore passes here and is
  // left to calculate_next_execution.
  if (const auto* at = std::get_if<DateTime>(&config.schedule);
      at && at->timestamp_ms > now && at->timestamp_ms - now > kFurthestAheadMs)
    return beyond("timestamp_ms", at->timestamp_ms);
  // The action is checked for this command alone; other commands are accepted with whatever
  // parameters they carry.
  if (config.command != "stop_recording_with_id" || !config.params || !config.params->is_object())
    return ok();
  auto it = config.params->find("afterRecordingAction");
  // An action that is absent or not a string is not refused here.
  if (it == config.params->end() || !it->is_string()) return ok();
  const std::string action = it->get<std::string>();
  if (action != "none" && action != "shutdown" && action != "sleep" && action != "close_app")
    return fail("未知的录制完成后动作: " + action);
  // "none" stays allowed on a cron task.
  if (action != "none" && std::holds_alternative<Cron>(config.schedule))
    return fail("cron 任务每分钟执行一次，不能设置录制完成后的动作: " + action);
  return ok();
}

}  // namespace

// Nothing is stored or started until all checks have passed, so a refused task leaves an existing
// one with the same id as it was.
Status add_task(SchedulerManager& manager, TaskConfig config) {
  std::lock_guard hold(manager.mutex);
  if (!manager.command_caller) return fail("定时任务系统未初始化");
  // One reading of the clock serves the limit check, the next run and the creation time, so they
  // agree.
  const std::uint64_t now = manager.clock();
  if (auto checked = check_new_task(config, now); !checked) return checked;
  const auto next = calculate_next_execution(config.schedule, now);
  // A one-time task is accepted even without a next run; for other kinds, none means that the
  // schedule has nothing left to run.
  if (!next && !std::holds_alternative<Once>(config.schedule))
    return fail("请检查开始时间是否大于当前时间");
  TaskInfo record;
  record.config = config;
  record.status = TaskStatus::pending();
  record.next_execution = next;
  record.created_at = now;
  {
    // The block releases the map's lock before start_task and save_tasks. A shared_mutex is not
    // recursive, so calling code that takes it again from here would deadlock.
    std::unique_lock lock(manager.tasks->lock);
    // Copied, because `config` is still needed for start_task below.
    std::string id = config.id;
    // An existing id is overwritten with a fresh record, so its earlier status and counts are
    // lost.
    manager.tasks->map.insert_or_assign(std::move(id), std::move(record));
  }
  start_task(manager, std::move(config));
  (void)save_tasks(manager);
  // The result of the save is dropped: success means that the task is in the map and was handed to
  // start_task, not that it was saved.
  return ok();
}

// stop_task_loop is called before the lookup and its result is ignored, so the erase alone decides
// whether the id counts as unknown.
Status remove_task(SchedulerManager& manager, const std::string& task_id) {
  std::lock_guard hold(manager.mutex);
  (void)stop_task_loop(manager, task_id);
  bool removed;
  {
    std::unique_lock lock(manager.tasks->lock);
    removed = manager.tasks->map.erase(task_id) > 0;
  }
  if (!removed) return fail("任务不存在: " + task_id);
  (void)save_tasks(manager);
  return ok();
}

Status pause_task(SchedulerManager& manager, const std::string& task_id) {
  std::lock_guard hold(manager.mutex);
  {
    std::unique_lock lock(manager.tasks->lock);
    auto it = manager.tasks->map.find(task_id);
    if (it == manager.tasks->map.end()) return fail("任务不存在: " + task_id);
    // Pausing changes only this flag; the task keeps its place in the map with its status and
    // counts, and no loop is stopped here.
    it->second.config.enabled = false;
  }
  (void)save_tasks(manager);
  return ok();
}

Status resume_task(SchedulerManager& manager, const std::string& task_id) {
  std::lock_guard hold(manager.mutex);
  TaskConfig config;
  {
    std::unique_lock lock(manager.tasks->lock);
    auto it = manager.tasks->map.find(task_id);
    if (it == manager.tasks->map.end()) return fail("任务不存在: " + task_id);
    // A task that is already enabled is left alone, so resuming twice does not call start_task a
    // second time.
    if (it->second.config.enabled) return ok();
    it->second.config.enabled = true;
    // Copied under the lock, because the map's entry may not be touched once the lock is released.
    config = it->second.config;
  }
  start_task(manager, std::move(config));
  (void)save_tasks(manager);
  return ok();
}

std::optional<TaskInfo> get_task(SchedulerManager& manager, const std::string& task_id) {
  std::lock_guard hold(manager.mutex);
  std::shared_lock lock(manager.tasks->lock);
  auto it = manager.tasks->map.find(task_id);
  if (it == manager.tasks->map.end()) return std::nullopt;
  // Returns a copy, which the caller can use without any lock.
  return it->second;
}

std::vector<TaskInfo> get_all_tasks(SchedulerManager& manager) {
  std::lock_guard hold(manager.mutex);
  std::shared_lock lock(manager.tasks->lock);
  std::vector<TaskInfo> out;
  out.reserve(manager.tasks->map.size());
  for (const auto& [id, info] : manager.tasks->map) out.push_back(info);
  return out;
}

void clear_all_tasks(SchedulerManager& manager) {
  std::lock_guard hold(manager.mutex);
  // The loops are stopped while their tasks are still in the map, which is emptied afterwards.
  stop_all_loops(manager);
  {
    std::unique_lock lock(manager.tasks->lock);
    manager.tasks->map.clear();
  }
  (void)save_tasks(manager);
}

void register_scheduler_commands(brisko::ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_async(
      "scheduler_add_task",
      [](TaskConfig config) -> runtime::awaitable<Status> {
        // Capturing by reference works because the parameter lives in the coroutine's frame until
        // co_return, and the coroutine waits for the job. The same holds for the handlers below.
        auto job = [&config] { return add_task(scheduler_manager(), std::move(config)); };
        Status r = co_await runtime::run_blocking(job);
        co_return r;
      },
      Json<TaskConfig>{"config"});
  t.add_async(
      "scheduler_remove_task",
      [](std::string id) -> runtime::awaitable<Status> {
        auto job = [&id] { return remove_task(scheduler_manager(), id); };
        Status r = co_await runtime::run_blocking(job);
        co_return r;
      },
      Json<std::string>{"taskId"});
  t.add_async(
      "scheduler_pause_task",
      [](std::string id) -> runtime::awaitable<Status> {
        auto job = [&id] { return pause_task(scheduler_manager(), id); };
        Status r = co_await runtime::run_blocking(job);
        co_return r;
      },
      Json<std::string>{"taskId"});
  t.add_async(
      "scheduler_resume_task",
      [](std::string id) -> runtime::awaitable<Status> {
        auto job = [&id] { return resume_task(scheduler_manager(), id); };
        Status r = co_await runtime::run_blocking(job);
        co_return r;
      },
      Json<std::string>{"taskId"});
  t.add_async(
      "scheduler_get_task",
      [](std::string id) -> runtime::awaitable<std::optional<TaskInfo>> {
        auto job = [&id] { return get_task(scheduler_manager(), id); };
        std::optional<TaskInfo> r = co_await runtime::run_blocking(job);
        co_return r;
      },
      Json<std::string>{"taskId"});
  // Takes no arguments, so no JSON key is given. Like get_task, it works on copies, so the reply
  // is built after the locks are released.
  t.add_async("scheduler_get_all_tasks", []() -> runtime::awaitable<std::vector<TaskInfo>> {
    auto job = [] { return get_all_tasks(scheduler_manager()); };
    std::vector<TaskInfo> r = co_await runtime::run_blocking(job);
    co_return r;
  });
  t.add_async("scheduler_clear_all_tasks", []() -> runtime::awaitable<void> {
    auto job = [] { clear_all_tasks(scheduler_manager()); };
    co_await runtime::run_blocking(job);
  });
}

}  // namespace brisko::scheduler
