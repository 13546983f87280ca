#include "foundation/program_folder.h"

#include <sys/stat.h>

#include <system_error>

namespace brisko::program_folder {

Result<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to get current_exe path: " + ec.message());
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return fail("Failed to get parent directory of current_exe");
  }
  return exe.parent_path();
}

Result<std::filesystem::path> find_in(const std::filesystem::path& folder, const char* name) {
  auto path = folder / name;
  struct stat st {};
  // Only asks whether something stands under the name (following links), as a user may
  // replace the program with a link or wrapper.
  if (::stat(path.c_str(), &st) != 0) return fail("briskoenc 未找到，路径: " + path.string());
  return path;
}

Result<std::filesystem::path> ffmpeg_path() {
  auto folder = executable_folder();
  if (!folder) return fail(folder.error());
  return find_in(*folder, "ffmpeg");
}

Result<std::filesystem::path> ffprobe_path() {
  auto folder = executable_folder();
  if (!folder) return fail(folder.error());
  return find_in(*folder, "ffprobe");
}

}  // namespace brisko::program_folder
