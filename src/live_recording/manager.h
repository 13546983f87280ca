// The store of live-recording tasks: every task definition with its state and progress, kept in
// memory and, for the definitions, in the task file `live_recording_tasks.json`.
//
// Locks: `LiveRecordingManager::mutex` (the manager mutex) serialises whole operations (a
// change and its save, the start-up load); `tasks_lock` guards the map itself. Take the manager
// mutex first; neither is ever held across a wait of the runtime.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "src/live_recording/records.h"

namespace brisko::live_recording {

inline constexpr std::string_view kTasksFileName = "live_recording_tasks.json";
inline constexpr std::string_view kManagerTarget = "recorder_lib::live_recording::manager";

class LiveRecordingManager {
 public:
  std::mutex mutex;  // the manager mutex: held for every operation below

  // All operations expect the manager mutex to be held by the caller.
  void set_tasks_file(std::filesystem::path path) { tasks_file_ = std::move(path); }
  const std::optional<std::filesystem::path>& tasks_file() const { return tasks_file_; }

  Status update_status(const std::string& id, LiveRecordingStatus status);
  Status set_error(const std::string& id, const std::string& message);
  Status update_progress(const std::string& id, std::uint64_t seconds, const std::string& size);
  std::optional<LiveRecordingTaskInfo> get(const std::string& id) const;
  std::vector<LiveRecordingTaskInfo> collect() const;
  std::optional<LiveRecordingTaskInfo> put(LiveRecordingTaskInfo task);
  std::optional<LiveRecordingTaskInfo> take(const std::string& id);
  // Writes every definition to the task file (owner-only); success without a file set.
  Status save();
  // Sets the task file and loads it (outcome logged). No task is started.
  void load(const std::filesystem::path& path);

 private:
  std::optional<std::filesystem::path> tasks_file_;
  mutable std::shared_mutex tasks_lock_;  // guards tasks_
  std::map<std::string, LiveRecordingTaskInfo> tasks_;
};

// The process's one store, made on first use.
LiveRecordingManager& live_recording_manager();

std::string not_found_text(const std::string& id);

}  // namespace brisko::live_recording
