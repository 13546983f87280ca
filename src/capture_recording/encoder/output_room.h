// How much more a recording file may grow, and how much it must keep back to be finished.
//
// A file that runs out of room while it is being recorded cannot be finished: the MP4 index is
// written at the end. The encoding thread asks here a few times a second and stops the
// recording while the room left still holds what the finish writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisko::capture_recording {

// The room left for `file`, which holds `file_size_bytes` so far: the free space of its file
// system for an ordinary user, and no more than the process's file-size limit allows. None when
// the file system cannot be asked.
std::optional<std::uint64_t> room_for_file(const std::filesystem::path& file,
                                           std::uint64_t file_size_bytes);

// What the finish of a recording may still write: the encoder's delayed pictures (up to about
// three seconds of output at the rate written so far), the MP4 index (about 32 bytes for each
// packet written) and the buffers not yet on disk.
std::uint64_t finish_reserve_bytes(std::uint64_t bytes_written, double seconds_recorded,
                                   std::uint64_t packets_written);

// How often a recording's written packets are pushed from the muxer's buffer (32 KiB) into the
// file: a recorder that is killed loses no more than this of what was muxed (the encoder's own
// look-ahead aside). On a still screen 32 KiB can hold many seconds.
inline constexpr std::chrono::milliseconds kFlushEvery{500};

// Pushes what the file's buffer holds to the file every kFlushEvery.
class PeriodicFlush {
 public:
  // True when it is time to flush (the caller flushes then).
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + kFlushEvery;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kFlushEvery;
};

// The text the recording toolbar shows when a recording stopped because the disk is full.
inline constexpr const char* kDiskFullText = "磁盘空间不足，录制已自动停止";

// Tells the recording toolbar that the recording stopped by itself and why
// ("recording-auto-stopped-degraded" with `reason` and `message`).
void emit_auto_stopped(std::string_view reason, const std::string& message);

// The room check of a running recording, made no more than every 250 ms: a moving 4K screen
// writes a few MB a second, so a quarter second keeps the reserve's three seconds ahead of it.
class RoomWatch {
 public:
  RoomWatch() = default;
  explicit RoomWatch(std::filesystem::path file) : file_(std::move(file)) {}
  // True when it is time to look and the room left no longer holds the finish reserve; the
  // warning is logged then. `seconds` is how much has been recorded, `packets` how many packets
  // were written.
  bool out_of_room(std::uint64_t bytes_written, double seconds, std::uint64_t packets);
  // The same look, made now and logged by the caller: for the stop's drain, which writes as fast
  // as the encoder goes. The room left when it no longer holds the finish reserve.
  std::optional<std::uint64_t> short_of_room(std::uint64_t bytes_written, double seconds,
                                             std::uint64_t packets) const;

 private:
  std::filesystem::path file_;
  std::chrono::steady_clock::time_point next_check_{};
};

}  // namespace brisko::capture_recording
