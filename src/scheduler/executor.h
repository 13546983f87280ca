// The executor: what a due scheduled task's command does. It starts and stops scheduled
// recordings itself (`start_recording`, `start_screen_recording`, `stop_recording`), forwards the
// pages' own scheduled recordings to them as events (`show_recording_toolbar_window` ->
// `scheduled-recording-start`, `stop_recording_with_id` -> `scheduled-recording-stop` and then
// the after-recording action) and every other command as `scheduled-task-trigger`.
//
// Every command runs as a detached task on the runtime; outcomes are only logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/ipc/state_store.h"
#include "foundation/result.h"
#include "foundation/runtime.h"
#include "src/capture_recording/params/recording_params.h"
#include "src/scheduler/manager.h"

namespace brisko::scheduler {

inline constexpr std::string_view kExecutorTarget = "recorder_lib::models::scheduler::executor";
// The longest an after-recording action waits for the recording it follows to be written:
// the waiting stop's own bounds (mixer 30 s, encoder 60 s, capture 30 s) and a little more.
inline constexpr std::chrono::milliseconds kRecordingFinishBound{130'000};

// What the executor reaches outside the scheduler. Empty members take the real ones; tests
// replace them.
struct ExecutorServices {
  // Ends the application through the shell's quit path.
  std::function<void(int code)> exit_app;
  // Waits (at most `bound`) until no recording with this id (any recording without one) is
  // running or still being written.
  std::function<void(const std::optional<std::string>& recording_id,
                     std::chrono::milliseconds bound)>
      wait_recording_finished;
  // The folder scheduled recordings are written to.
  std::function<std::filesystem::path()> recordings_folder;
  // Whether the recorder page is open to take the pages' scheduled recordings (its window,
  // hidden or shown, exists).
  std::function<bool()> recorder_page_open;
  std::chrono::milliseconds exit_delay{1'000};
};
void set_executor_services(ExecutorServices services);

// Starts the command's task and returns success at once. `states` lives as long as the process.
Status execute_command(ipc::StateStore& states, std::string command, nlohmann::json params,
                       RunKind kind);

// Applies the command table; the outcome of the command.
runtime::awaitable<Status> dispatch_command(ipc::StateStore* states, std::string command,
                                            nlohmann::json params, RunKind kind);

// A recording started by the scheduler itself: the params' capture mode,
// screen, window, area, sound and duration. Returns once the start is under way; the stop
// comes the duration after the recording has started. A stop that comes while a scheduled start
// is under way waits for it (up to a minute) and then stops what it started.
runtime::awaitable<Status> execute_scheduled_recording(ipc::StateStore* states,
                                                       nlohmann::json params);

// The inputs and file name of a scheduled recording, without starting it (for tests).
struct ScheduledRecording {
  capture_recording::StartRecordingInputs inputs;
  std::uint64_t duration_ms = 0;
  std::string file_name;
};
Result<ScheduledRecording> plan_scheduled_recording(ipc::StateStore* states,
                                                    const nlohmann::json& params);

// "scheduled_recording_" + local YYYYMMDD_HHMMSS + ".mp4".
std::string scheduled_file_name(std::chrono::system_clock::time_point when);

// The recordings folder of the settings: the folder of the last recording's output path the
// pages stored, else "brisko录屏文件" in the desktop folder.
std::filesystem::path default_recordings_folder();

}  // namespace brisko::scheduler
