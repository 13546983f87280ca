/*
 * Reads a file to its end in 16 KiB pieces, with a small owner struct closing the descriptor on
 * each way out.
 */
#include "foundation/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace brisko {

namespace {

struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  // Must be called before anything else can change errno; the message is built while the
  // descriptor is still open.
  auto failed = [&] {
    return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  };
  if (file.fd < 0) return failed();
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace brisko
