// Small file services for the pages: four file commands that answer only success or failure,
// and the space of the volume that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ipc/command_table.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

namespace brisko::fs {

// The space of one volume. `available` is what the user of the process may still write
// (reserved blocks excluded); `used` is the size minus all free blocks, so `available + used`
// equals `total` only when nothing is reserved.
struct DiskInfo {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  double usage_percent = 0.0;
  std::string total_formatted;
  std::string available_formatted;
  std::string used_formatted;
};

// The four figures of DiskInfo without the texts.
struct DiskSpace {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  double usage_percent = 0.0;
};

inline constexpr const char* kDiskSpaceError = "无法获取磁盘空间信息";

// True when a folder stands at `path` afterwards: an existing folder is kept, a missing one is
// created with its missing parents. Something else at the path (a file) is false.
bool create_dir(const std::string& path);

// Copies the file `source` over `target` (replacing it); false on any failure.
bool copy_file(const std::string& source, const std::string& target);

// True when nothing is left at `path`: a missing path, or a file (or link) that was removed.
// A folder, a path that cannot be examined and a failed removal are false.
bool delete_file(const std::string& path);

// True when no folder is left at `path`: a missing path, or an empty folder that was removed.
// A folder that still holds anything, something else at the path and a failed removal are
// false.
bool remove_empty_dir(const std::string& path);

// Figures of the file system that holds `path`, found at the nearest existing folder on the way
// up from it (the path need not exist). Fails with kDiskSpaceError.
Result<DiskSpace> disk_space(const std::string& path);

// disk_space with the three figures as texts.
Result<DiskInfo> get_disk_space_info(const std::string& path);

// A byte count as text in powers of 1024: "0 B", "512.00 B", "1.50 KB", ... up to TB.
std::string format_bytes(uint64_t count);

// Total, available and free bytes as the file system reports them, turned into the figures.
DiskSpace disk_space_from_figures(uint64_t total, uint64_t available, uint64_t free);

// Enters create_dir, copy_file, delete_file, remove_empty_dir and get_disk_space_info in the
// command table.
void register_fs_commands(brisko::ipc::CommandTable& t);

}  // namespace brisko::fs

template <>
struct brisko::json::Record<brisko::fs::DiskInfo> {
  using T = brisko::fs::DiskInfo;
  static constexpr std::string_view expecting = "struct DiskInfo";
  static constexpr auto fields = std::make_tuple(
      field("total", &T::total), field("available", &T::available), field("used", &T::used),
      field("usage_percent", &T::usage_percent), field("total_formatted", &T::total_formatted),
      field("available_formatted", &T::available_formatted),
      field("used_formatted", &T::used_formatted));
};
