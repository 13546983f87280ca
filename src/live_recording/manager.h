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
  // A change kept only when the task file takes it: when the save fails, the list is as it was
  // and the save's error is answered.
  Status add_and_save(LiveRecordingTaskInfo task);
  Status remove_and_save(const std::string& id);
  // Writes every definition to the task file (owner-only); success without a file set. Fails
  // for the rest of the run when the load could not move a bad file aside (the file would be
  // replaced by what was read of it).
  Status save();
  // Sets the task file and loads it (outcome logged). No task is started. A file that does not
  // read whole is renamed to `<name>.bad-<unix ms>`; the records of it that still read are
  // loaded and written back.
  void load(const std::filesystem::path& path);

 private:
  std::optional<std::filesystem::path> tasks_file_;
  // Set when a bad task file could not be moved aside: saving would overwrite it.
  std::optional<std::string> save_refused_;
  mutable std::shared_mutex tasks_lock_;  // guards tasks_
  std::map<std::string, LiveRecordingTaskInfo> tasks_;
};

// The process's one store, made on first use.
LiveRecordingManager& live_recording_manager();

std::string not_found_text(const std::string& id);

}  // namespace brisko::live_recording
