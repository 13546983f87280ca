/*
 * Opens, checks and reads regular files. read_regular_file goes through open_regular_file, so the
 * type check and the reads share one descriptor, while check_regular_file examines only the path
 * and opens nothing. Failures come back as text built from errno or from the size limit.
 */
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brisko {
namespace {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Only whole multiples are shortened: 1048576 gives "1 MiB", 1048577 gives "1048577 bytes".
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string too_large(std::size_t max_bytes) {
  return "file is larger than " + size_text(max_bytes);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  // A read-only open of a folder succeeds, so the error has to be supplied here.
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  // Reads of a regular file never wait anyway; the flag goes so that nothing downstream (a
  // descriptor handed on) sees EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(os_error(errno));
  // Refuses early, before any buffer is allocated; the loop below still enforces the limit when
  // the reported size is too low.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));
  std::string text;
  // Files under /proc and /sys say 0 or 4096 whatever they hold: read on to the end or the limit.
  text.resize(std::min<std::size_t>(max_bytes, static_cast<std::size_t>(st.st_size)) + 1);
  // The buffer's spare byte lets the end be seen without growing: a 10-byte file gets 11 bytes,
  // one read returns 10 and the next 0.
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > max_bytes) return fail(too_large(max_bytes));
      // With a reported size of 0 the buffer goes 1, 4096, 8192 and so on, capped at one byte over
      // the limit so that an excess shows.
      text.resize(std::min(max_bytes + 1, std::max<std::size_t>(text.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return fail(too_large(max_bytes));
  text.resize(got);
  return text;
}

Status check_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  return ok();
}

}  // namespace brisko
