// The one-time set-up step, run on the main thread once the main window exists, and the
// first-launch markers in the application-data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/ipc/state_store.h"
#include "foundation/result.h"
#include "src/lib/typed_events/typed_events.h"
#include "src/scheduler/manager.h"

namespace brisko::lib {

inline constexpr const char* kFirstLaunchMarker = ".first_launch_completed";
inline constexpr const char* kShowHelpMarker = ".post_first_launch_show_help";

Status setup_app(const EventCollection& events);

// The scheduler's command caller: starts the command of a due task (through the executor, with
// the managed states of `states`) as a task of its own and returns success at once.
scheduler::CommandCaller scheduler_command_runner(ipc::StateStore& states);
// Builds the task-file path ("scheduled_tasks.json" in the application-data folder, the bare
// name when that folder is unknown) and starts the scheduler's start-up load on the runtime
// (the set-up step goes on at once; brisko-invoke waits until it is done, so its first command
// finds the stored tasks). Once per process.
enum class LoadWait { Detached, UntilLoaded };
void start_task_stores(ipc::StateStore& states, LoadWait wait = LoadWait::Detached);

// The application-data folder (roaming data); nullopt when it cannot be determined.
std::optional<std::filesystem::path> app_data_folder();

// True when `.post_first_launch_show_help` existed; deletes it.
bool take_show_help_marker();
void write_show_help_marker();
// A first launch: the folder is known and holds no `.first_launch_completed`.
bool is_first_launch();

// "2025-03-07 09:05:00 +08:00" (with ".123", ".123456" or ".123456789" when the sub-second
// part is not zero), in local time.
std::string local_time_text(std::chrono::system_clock::time_point t);

// Writes both first-launch markers and the record; false when the folder is unknown or the
// completion marker cannot be written.
bool write_first_launch_markers(std::string_view record);
// Writes the first-launch markers and asks the shell for a silent restart. False (and no
// restart) when the folder is unknown or the marker cannot be written.
bool first_launch_restart(std::string_view record);

}  // namespace brisko::lib
