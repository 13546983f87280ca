// Writing a whole buffer to a file descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace brisko {

// Writes all of `data`, retrying short writes and interrupted calls. False on any other error
// (errno tells which).
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace detail {
// Opens `path` for writing with `how` (O_TRUNC or O_APPEND; created with 0666 less the umask when
// missing) through a close-on-exec descriptor (an std::ofstream's would reach any child started
// meanwhile), writes all of `data` and closes it. False on any error (errno tells which).
inline bool write_to_file(const std::filesystem::path& path, std::string_view data, int how) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, data);
  const int write_error = errno;
  if (::close(fd) != 0 && written) return false;
  errno = write_error;
  return written;
}
}  // namespace detail

// Writes `data` as the whole content of `path` (a new file gets 0666 less the umask, an old one
// is cut to nothing first), close-on-exec. False on any error (errno tells which).
inline bool write_whole_file(const std::filesystem::path& path, std::string_view data) {
  return detail::write_to_file(path, data, O_TRUNC);
}

// Appends `data` to `path` (created with 0666 less the umask when missing), close-on-exec.
inline bool append_to_file(const std::filesystem::path& path, std::string_view data) {
  return detail::write_to_file(path, data, O_APPEND);
}

}  // namespace brisko
