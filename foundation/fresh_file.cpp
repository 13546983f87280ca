/*
 * Creates files under random unused names and moves files onto free names without replacing
 * anything. FreshFile::create() records the device and inode of what it made, and the destructor
 * removes the file only if the name still leads to that inode. A caller that moves the file to its
 * final name calls keep() afterwards, so that nothing is removed. Name clashes are settled by the
 * creating or renaming system call itself, not by a check beforehand, which another process could
 * overtake.
 */
#include "foundation/fresh_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace brisko {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Twelve letters and digits from the kernel's random source: 62^12 names, so that another
// process cannot take the name beforehand by guessing it.
std::string random_part() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[12];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n > 0)
      have += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
  std::string text;
  for (std::size_t i = 0; i < sizeof bytes; ++i) text += kAlphabet[bytes[i] % 62];
  return text;
}

// How many names are tried before giving up: only a folder full of such names (or an attacker
// who sees our random source) makes more than one attempt fail.
constexpr int kAttempts = 100;
// How many numbered names a move tries.
constexpr int kFreeNames = 10000;

}  // namespace

Result<FreshFile> FreshFile::create(const fs::path& folder, std::string_view prefix,
                                    std::string_view suffix) {
  // An empty folder, as parent_path() gives for a bare file name, means the current directory.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path path = dir / fmt::format("{}{}{}", prefix, random_part(), suffix);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("cannot create {}: {}", path.string(), errno_text(errno)));
    }
    struct stat st {};
    // The identity comes from the descriptor, not the name, so it belongs to the created file even
    // if the name has since changed hands.
    if (::fstat(fd, &st) != 0) {
      // Saved first, because close() and unlink() may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(fmt::format("cannot create {}: {}", path.string(), errno_text(err)));
    }
    FreshFile file;
    file.path_ = std::move(path);
    file.fd_ = fd;
    file.device_ = st.st_dev;
    file.inode_ = st.st_ino;
    // Turns on removal. The default is true, so an object that owns no file deletes nothing.
    file.kept_ = false;
    return file;
  }
  return fail(
      fmt::format("cannot create a new file in {}: every name tried was taken", dir.string()));
}

// The source is left with no descriptor and marked as kept, so one object alone closes and removes
// the file.
FreshFile::FreshFile(FreshFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      kept_(std::exchange(other.kept_, true)) {}

FreshFile& FreshFile::operator=(FreshFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before path_, device_ and inode_ are overwritten, since they
    // are what finds it. The self-check above keeps an object from deleting its own file here.
    remove_if_ours();
    close_fd();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    kept_ = std::exchange(other.kept_, true);
  }
  return *this;
}

FreshFile::~FreshFile() {
  // Removal comes before closing: while the descriptor is open, the inode number cannot be reused
  // for another file, so the comparison in still_ours() stays meaningful.
  remove_if_ours();
  close_fd();
}

void FreshFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second call harmless, such as the destructor's after an explicit
  // close_fd().
  fd_ = -1;
}

bool FreshFile::still_ours() const {
  // lstat() does not follow links, so a symbolic link put at the name is compared as itself, even
  // if it points to our file.
  struct stat st {};
  return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ &&
         st.st_ino == inode_;
}

void FreshFile::remove_if_ours() {
  if (kept_) return;
  kept_ = true;
  if (still_ours()) ::unlink(path_.c_str());
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  // These two codes can mean that the flag or the call is not supported, so they lead to the
  // fallback; other errors are final.
  if (errno != EINVAL && errno != ENOSYS) {
    return fail(
        fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), errno_text(errno)));
  }
  // A file system without the no-replace rename: a hard link never replaces a name either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(
        fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), errno_text(errno)));
  }
  ::unlink(from.c_str());
  return true;
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder,
                                   std::string_view stem, std::string_view extension) {
  // With stem "take" and extension ".wav" the tries are take.wav, take_2.wav, take_3.wav and so on
  // up to take_10000.wav.
  for (int n = 1; n <= kFreeNames; ++n) {
    const std::string name =
        n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{}_{}{}", stem, n, extension);
    const fs::path to = folder / name;
    auto moved = rename_no_replace(from, to);
    // An error ends the search, since another number would not help; a plain false means the name
    // was taken, and the next one is tried.
    if (!moved) return fail(moved.error());
    if (*moved) return to;
  }
  return fail(fmt::format("cannot rename {}: every name {}_N{} in {} is taken", from.string(), stem,
                          extension, folder.string()));
}

}  // namespace brisko
