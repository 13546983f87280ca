// Reading files the program keeps or is handed: only regular files, and only up to a size that
// fits their kind.
//
// A FIFO where a file belongs blocks an open for reading until a writer comes and a read until
// the writer goes; a character device (/dev/zero, a terminal) never ends. So a file is opened
// non-blocking (the open of a FIFO then returns at once), checked on the open descriptor (a name
// swapped after the check is never read), and read at most to its limit, also when it grows
// while it is read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "foundation/result.h"

namespace brisko {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How large a file of each kind may be: far above what any user or the program writes, far
// below what would hurt to hold in memory.
namespace file_limits {
// Settings and configuration (TOML, JSON): a few dozen entries written by hand or by us.
inline constexpr std::size_t kSettings = std::size_t{1} << 20;
// Task lists (scheduled and live-room tasks): a record with its cookie is a few KiB.
inline constexpr std::size_t kTaskList = std::size_t{16} << 20;
}  // namespace file_limits

// Opens `path` (links followed) for reading when it names a regular file: close-on-exec, and
// blocking again once open. Errors: the system's text ("No such file or directory (os error
// 2)"), or "not a regular file".
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path`, refused when it is larger than `max_bytes`.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether `path` names a regular file (links followed), for a path handed to a child process
// that opens it itself: a FIFO or device is then refused before the child blocks on it.
Status check_regular_file(const std::filesystem::path& path);

}  // namespace brisko
