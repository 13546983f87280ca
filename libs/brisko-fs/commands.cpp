#include "libs/brisko-fs/commands.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace brisko::fs {

namespace stdfs = std::filesystem;

bool create_dir(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return true;
  ec.clear();
  stdfs::create_directories(path, ec);
  // create_directories also fails quietly in odd cases (a file in the way of the last part),
  // so what counts is whether a folder stands there now.
  ec.clear();
  return stdfs::is_directory(path, ec);
}

bool copy_file(const std::string& source, const std::string& target) {
  std::error_code ec;
  if (!stdfs::is_regular_file(source, ec)) return false;
  return stdfs::copy_file(source, target, stdfs::copy_options::overwrite_existing, ec) && !ec;
}

bool delete_file(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto status = stdfs::symlink_status(path, ec);
  if (status.type() == stdfs::file_type::not_found) return true;
  if (ec) return false;  // cannot even be examined: something may well be there
  if (status.type() == stdfs::file_type::directory) return false;
  stdfs::remove(path, ec);
  if (ec) return false;
  ec.clear();
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::not_found;
}

bool remove_empty_dir(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto status = stdfs::symlink_status(path, ec);
  if (status.type() == stdfs::file_type::not_found) return true;
  if (ec || status.type() != stdfs::file_type::directory) return false;
  // rmdir removes a folder only when it is empty: nothing in it is touched.
  if (::rmdir(path.c_str()) != 0) return false;
  ec.clear();
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::not_found;
}

DiskSpace disk_space_from_figures(uint64_t total, uint64_t available, uint64_t free) {
  DiskSpace s;
  s.total = total;
  s.available = available;
  s.used = free > total ? 0 : total - free;
  s.usage_percent =
      total == 0 ? 0.0 : static_cast<double>(s.used) / static_cast<double>(total) * 100.0;
  return s;
}

Result<DiskSpace> disk_space(const std::string& path) {
  std::error_code ec;
  stdfs::path p = path.empty() ? stdfs::current_path(ec) : stdfs::absolute(path, ec);
  if (ec) return fail(kDiskSpaceError);
  p = p.lexically_normal();
  // Climb to the nearest folder that exists: that is where the path's volume is mounted or
  // would be.
  while (true) {
    struct statvfs v {};
    if (::statvfs(p.c_str(), &v) == 0) {
      const auto unit = static_cast<uint64_t>(v.f_frsize != 0 ? v.f_frsize : v.f_bsize);
      return disk_space_from_figures(static_cast<uint64_t>(v.f_blocks) * unit,
                                     static_cast<uint64_t>(v.f_bavail) * unit,
                                     static_cast<uint64_t>(v.f_bfree) * unit);
    }
    if (!p.has_relative_path()) break;  // the root itself failed
    p = p.parent_path();
  }
  return fail(kDiskSpaceError);
}

Result<DiskInfo> get_disk_space_info(const std::string& path) {
  auto space = disk_space(path);
  if (!space) return fail(space.error());
  DiskInfo info;
  info.total = space->total;
  info.available = space->available;
  info.used = space->used;
  info.usage_percent = space->usage_percent;
  info.total_formatted = format_bytes(info.total);
  info.available_formatted = format_bytes(info.available);
  info.used_formatted = format_bytes(info.used);
  return info;
}

std::string format_bytes(uint64_t count) {
  if (count == 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

}  // namespace brisko::fs
