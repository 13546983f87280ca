#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>

#include "foundation/fd_write.h"
#include "foundation/regular_file.h"

namespace brisko {
namespace {

std::string describe(const std::filesystem::path& path, int err) {
  return fmt::format("cannot write {}: {}", path.string(), std::strerror(err));
}

// The process's umask, read without changing it (umask() itself would change it for every
// thread for a moment): the kernel reports it in /proc/self/status.
mode_t current_umask() {
  const auto text = read_regular_file("/proc/self/status", file_limits::kSettings);
  std::istringstream status(text ? *text : std::string());
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         FileAccess access) {
  if (path.filename().empty())
    return fail(fmt::format("cannot write {}: not a file name", path.string()));
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(describe(path, ec.value()));

  mode_t mode = 0600;
  if (access == FileAccess::Shared) {
    // A new file gets the mode the user's umask gives any file a program creates.
    mode = 0666 & ~current_umask();
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  }

  // mkstemp gives a name no other writer uses; the leading dot hides it from folder listings.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(describe(path, errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(describe(path, err));
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (!write_all(fd, data)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(describe(path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(describe(path, err));
  }
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    // The data is already in place; a folder that cannot be flushed only weakens crash safety.
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok();
}

}  // namespace brisko
