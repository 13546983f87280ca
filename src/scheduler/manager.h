// The scheduler: the tasks in memory, the task file, and one waiting loop per started task.
//
// When a task is due its loop hands the command and the parameters to the CommandCaller, which
// starts the command elsewhere and returns at once; the loop never learns how the command went.
//
// Locks, in the order they are taken:
//   SchedulerManager::mutex   held by the scheduler commands and the start-up load for their
//                             whole (synchronous) run; never by a loop
//   file_lock                 every write of the task file: its snapshot and its write under one
//                             hold, so a write can never put back a task removed after its snapshot
//   running_tasks->mutex, tasks->lock
//                             brief lookups and updates; the commands take one or the other,
//                             never both; a loop takes only `tasks` and never while it sleeps or
//                             calls the CommandCaller
// No lock is held across a co_await.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "foundation/result.h"
#include "src/scheduler/types.h"

namespace brisko::scheduler {

inline constexpr std::string_view kManagerTarget = "recorder_lib::models::scheduler::manager";
inline constexpr const char* kTasksFileName = "scheduled_tasks.json";

// A run at its planned time, or a catch-up: the task's stored next run lay 500 ms or more in
// the past when its loop looked (after a start of the program or a resume). Catch-up runs do
// not end in an after-recording action.
enum class RunKind { OnTime, CatchUp };

// Starts the command and returns without waiting for it. Called with no lock held.
using CommandCaller =
    std::function<Status(const std::string& command, nlohmann::json params, RunKind kind)>;
// Now, in Unix milliseconds.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_now_ms();

struct TaskMap {
  // Guards map: the task loops read it shared, the commands change it exclusively.
  std::shared_mutex lock;
  std::unordered_map<std::string, TaskInfo> map;
};

// One task's loop, as its starter keeps it: stop() ends the loop at the wait it is in, without
// running the command. Thread-safe.
struct LoopHandle : std::enable_shared_from_this<LoopHandle> {
  LoopHandle();
  void stop();
  bool stop_requested() const { return stop_requested_.load(); }
  bool finished() const { return finished_.load(); }

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  // Used only on the strand.
  boost::asio::steady_timer timer_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finished_{false};
};

struct LoopTable {
  std::mutex mutex;  // guards loops
  std::unordered_map<std::string, std::shared_ptr<LoopHandle>> loops;
};

struct SchedulerManager {
  SchedulerManager();
  ~SchedulerManager();

  // Guards tasks_file and command_caller, and runs the commands one at a time: each command holds
  // it throughout, before any lock of tasks, running_tasks or file_lock.
  std::mutex mutex;
  std::shared_ptr<TaskMap> tasks;
  std::shared_ptr<LoopTable> running_tasks;
  std::optional<std::filesystem::path> tasks_file;
  std::shared_ptr<const CommandCaller> command_caller;
  std::shared_ptr<std::mutex> file_lock;  // held for one write of the task file
  Clock clock;
};

// SCHEDULER_MANAGER: the process's scheduler, made on first use.
SchedulerManager& scheduler_manager();

// The following take the manager with its `mutex` held by the caller.
void set_command_caller(SchedulerManager& manager, CommandCaller caller);
// Writes every task to the task file (nothing without a path). Errors: "序列化任务失败: ",
// "创建目录失败: ", "写入任务文件失败: " and the cause.
Status save_tasks(SchedulerManager& manager);
// Starts the task's loop, after stopping a loop still running under the same id.
void start_task(SchedulerManager& manager, TaskConfig config);
// Stops the loop of one task (false when it had none) or of every task.
bool stop_task_loop(SchedulerManager& manager, const std::string& task_id);
void stop_all_loops(SchedulerManager& manager);

// The start-up load: installs the caller, sets the path and loads the stored tasks, all under
// one hold of the manager's mutex (blocking file work: run it on the blocking pool). A file
// that cannot be read or parsed is moved aside to "<name>.bad-<unix ms>" first; the records of
// it that read are loaded and written back, so nothing the user stored is lost to a save.
void load_tasks(SchedulerManager& manager, CommandCaller caller, std::filesystem::path path);

}  // namespace brisko::scheduler
