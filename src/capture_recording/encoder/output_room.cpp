#include "src/capture_recording/encoder/output_room.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "foundation/events.h"
#include "foundation/log.h"

namespace brisko::capture_recording {
namespace {

// The output's write buffer (FFmpeg keeps 32 KiB), the MP4 header boxes and slack for the
// file system's own blocks.
constexpr std::uint64_t kBaseReserveBytes = 256 * 1024;
// libx264's look-ahead and B-frames hold up to about 50 pictures at the slow presets; at 30
// frames a second that is under two seconds of output. Three leaves room for a burst.
constexpr double kDelayedOutputSeconds = 3.0;
// An MP4 index entry costs a sample size, a time entry, a composition offset and a share of a
// chunk offset: under 32 bytes a packet.
constexpr std::uint64_t kIndexBytesPerPacket = 32;

constexpr auto kRoomCheckEvery = std::chrono::milliseconds(250);
constexpr std::string_view kTarget = "recorder_lib::capture_recording";

}  // namespace

std::optional<std::uint64_t> room_for_file(const std::filesystem::path& file,
                                           std::uint64_t file_size_bytes) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto allowed = static_cast<std::uint64_t>(limit.rlim_cur);
    room = std::min(room, allowed > file_size_bytes ? allowed - file_size_bytes : 0);
  }
  return room;
}

std::uint64_t finish_reserve_bytes(std::uint64_t bytes_written, double seconds_recorded,
                                   std::uint64_t packets_written) {
  const double rate = seconds_recorded > 0.5 ? static_cast<double>(bytes_written) / seconds_recorded
                                             : static_cast<double>(bytes_written) * 2;
  return kBaseReserveBytes + static_cast<std::uint64_t>(rate * kDelayedOutputSeconds) +
         kIndexBytesPerPacket * packets_written;
}

void emit_auto_stopped(std::string_view reason, const std::string& message) {
  events::emit_to("recording-toolbar", "recording-auto-stopped-degraded",
                  {{"reason", reason}, {"message", message}});
}

std::optional<std::uint64_t> RoomWatch::short_of_room(std::uint64_t bytes_written, double seconds,
                                                      std::uint64_t packets) const {
  const auto room = room_for_file(file_, bytes_written);
  if (!room || *room >= finish_reserve_bytes(bytes_written, seconds, packets)) return std::nullopt;
  return room;
}

bool RoomWatch::out_of_room(std::uint64_t bytes_written, double seconds, std::uint64_t packets) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return false;
  next_check_ = now + kRoomCheckEvery;
  const auto room = short_of_room(bytes_written, seconds, packets);
  if (!room) return false;
  const auto reserve = finish_reserve_bytes(bytes_written, seconds, packets);
  log::warn(kTarget,
            "⚠️ [编码管道] 剩余空间 {} 字节，不足以继续录制（需保留 {} "
            "字节完成文件），自动停止",
            *room, reserve);
  return true;
}

}  // namespace brisko::capture_recording
