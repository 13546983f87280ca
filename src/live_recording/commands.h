// The live-recording commands: the task list, the stream-address lookup, start and stop, the
// default folder.
#pragma once

#include <filesystem>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "foundation/runtime.h"
#include "src/live_recording/records.h"

namespace brisko::live_recording {

void register_live_recording_commands(ipc::CommandTable& table);

// Starts the start-up load of the task file on the runtime (the store keeps the path for later
// saves). Nothing waits for it.
void spawn_load_live_tasks(std::filesystem::path path);
// The same load, finished before it returns.
void load_live_tasks_now(const std::filesystem::path& path);

Status start_live_recording_task(const LiveStreamConfig& config);
Status stop_live_recording_task(const std::string& task_id);
// Stops every running task as its stop does (FFmpeg gets SIGTERM and finishes its file, a remux
// asked for runs). Called when the program ends, so no recording runs on without it.
void stop_all_live_recording_tasks();
Result<std::string> get_default_save_directory();

}  // namespace brisko::live_recording
