// How much more a recording file may grow, and how much it must keep back to be finished.
//
// A file that runs out of room while it is being recorded cannot be finished: the MP4 index is
// written at the end. The encoding thread asks here a few times a second and stops the
// recording while the room left still holds what the finish writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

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

}  // namespace brisko::capture_recording
