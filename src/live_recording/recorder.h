// Recording a live room: one monitor loop per started task checks the room, runs FFmpeg with
// stream copy into an FLV file while the room is live, optionally remuxes it to MP4, and checks
// again. Progress goes to the pages as events and to the store; messages are printed as single
// lines on the standard output, with the task's secrets masked.
//
// Locks: `RecordingProcesses::mutex` guards the table of running tasks. It is held only for
// short work (and by the stop while it ends FFmpeg), never across a wait of the runtime and
// never together with the store's manager mutex. A cancel flag may be raised while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/process.h"
#include "foundation/result.h"
#include "foundation/runtime.h"
#include "src/live_recording/records.h"

namespace brisko::live_recording {

inline constexpr std::string_view kRecorderTarget = "recorder_lib::live_recording::recorder";

// Raised once, never lowered.
class CancelFlag {
 public:
  void raise() { raised_.store(true); }
  bool raised() const { return raised_.load(); }

 private:
  std::atomic<bool> raised_{false};
};

struct RecordingProcess {
  std::shared_ptr<process::Child> child;  // the FFmpeg of the task's last recording
  LiveStreamConfig config;
  std::optional<std::string> output_path;
  std::shared_ptr<CancelFlag> monitor_cancel = std::make_shared<CancelFlag>();
  std::shared_ptr<CancelFlag> recording_cancel = std::make_shared<CancelFlag>();
};

struct RecordingProcesses {
  std::mutex mutex;  // guards entries
  std::map<std::string, RecordingProcess> entries;
};
RecordingProcesses& recording_processes();

// Prints one progress line (secrets given are masked). Thread-safe.
void print_line(const std::string& line, const LiveStreamConfig* secrets = nullptr);
// The line with the task's cookie and the proxy's user name and password masked.
std::string mask_secrets(std::string line, const LiveStreamConfig& config);

// The name as one file name: "/" and "\\" become "_", and so does "..".
std::string single_file_name(std::string name);
// Succeeds for an absolute local path; the error text names the folder.
Status check_output_folder(const std::string& directory);
// The wait before a room is looked at again, in seconds: 1 to 86400 (a day). 0 asked the
// platform again at once, hundreds of times a minute.
inline constexpr std::uint32_t kLongestCheckInterval = 86400;
Status check_interval(std::uint32_t seconds);
// `<folder>/<filename with {title}, {date}, {time} filled in, as one file name>.flv`; fails for
// a folder that is no absolute local path.
Result<std::string> build_output_path(const LiveStreamConfig& config);
// The folder of an output path, made when missing; fails with a text naming the folder when it
// cannot be made or written (FFmpeg would only say that it exited with an error).
Status prepare_output_folder(const std::string& output_path);
Result<std::string> ffmpeg_path_string();
std::vector<std::string> recording_arguments(const std::string& ffmpeg,
                                             const LiveStreamConfig& config,
                                             const std::string& stream_url,
                                             const std::string& output);
// What an FFmpeg diagnostic line says when the file could not take more: the disk is full
// ("No space left on device") or the file reached its file system's size limit ("File too
// large"); nothing for any other line.
std::optional<std::string> file_room_failure(std::string_view ffmpeg_line);
// Whether a failed lookup means the room is not broadcasting (the resolvers' texts with
// "未开播", and Bilibili's answer without play information, which it gives for such a room)
// rather than that the room or the platform's answer is at fault.
bool lookup_says_offline(std::string_view lookup_error);
// "录制失败，退出码: Some(1)", or the signal that ended FFmpeg.
std::string recording_failure_text(const process::ExitStatus& status);

// Remuxes the FLV file to MP4 beside it and deletes the FLV file. Only one conversion of a
// file runs at a time; a file that is gone when its turn comes is not converted again
// (answers false). Blocking.
Result<bool> convert_flv_to_mp4_now(const std::string& flv_path, const LiveStreamConfig* secrets);

// Spawns the monitor loop of a started task on the runtime.
void spawn_monitor_loop(const LiveStreamConfig& config, std::shared_ptr<CancelFlag> monitor_cancel);

}  // namespace brisko::live_recording
