/*
 * Deletes leftover update folders from a temporary folder, either by direct call or on a detached
 * thread. The pass lists the folder, filters entries by name and then by type, owner and device,
 * and hands each match to a recursive routine that empties it before the folder itself is
 * unlinked. Entries are reached relative to open descriptors rather than by full path. A failure
 * on one leftover is logged and skipped, while a failure to open or stat the temporary folder ends
 * the pass with an error.
 */
#include "libs/brisko-fs/updater_cleanup.h"

#include "foundation/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace brisko::fs {

namespace {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Closing the DIR also closes the descriptor given to fdopendir, so once a Dir holds it there must
// be no separate close.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Removes everything inside the open folder `fd` (which it takes over), never following a
// link and never leaving `device`. Answers 0 or the errno of the first failure.
int remove_contents(int fd, dev_t device) {
  Dir dir(::fdopendir(fd));
  if (!dir) {
    // Saved first because close may overwrite errno. When fdopendir fails it has not taken the
    // descriptor, so it is closed by hand.
    int err = errno;
    ::close(fd);
    return err;
  }
  int first_error = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Without following links, a link to a folder reports as a link and goes to the plain unlinkat
    // below instead of being descended into.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) {
        if (first_error == 0) first_error = EXDEV;  // a mount inside: left alone
        continue;
      }
      // The entry may have been replaced since the stat; O_NOFOLLOW and O_DIRECTORY make the open
      // fail if it is now a link or a file.
      int sub =
          ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (first_error == 0) first_error = errno;
        continue;
      }
      // The recursive call owns sub and closes it. Removing the folder is tried even after a
      // failure inside, and the resulting "not empty" error does not displace the earlier one.
      if (int err = remove_contents(sub, device); err != 0 && first_error == 0) first_error = err;
      if (::unlinkat(::dirfd(dir.get()), e->d_name, AT_REMOVEDIR) != 0 && first_error == 0)
        first_error = errno;
    } else if (::unlinkat(::dirfd(dir.get()), e->d_name, 0) != 0 && first_error == 0) {
      first_error = errno;
    }
  }
  return first_error;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the searched set; a view built from the literal alone
  // would end before it.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_update_leftover_name(std::string_view name, std::string_view app) {
  if (!utf8::is_valid(name)) return false;
  if (!name.starts_with(app) || name.size() <= app.size() || name[app.size()] != '-') return false;
  std::string_view rest = name.substr(app.size() + 1);
  constexpr std::string_view marker = "-updater-";
  auto at = rest.find(marker);
  // For app "N", "N-1.9.0-updater-x7Kp" leaves an 18-byte rest with the marker at 5, and 5 + 9 <
  // 18, so it matches. A marker at 0 means an empty version, and one at the very end means an
  // empty suffix; both are refused.
  return at != std::string_view::npos && at > 0 && at + marker.size() < rest.size();
}

Result<std::size_t> cleanup_updater_packages(std::string_view app,
                                             const std::filesystem::path& temp_folder) {
  std::error_code ec;
  std::filesystem::path folder =
      temp_folder.empty() ? std::filesystem::temp_directory_path(ec) : temp_folder;
  if (ec) return fail(ec.message());
  if (!is_plain_file_name(app)) return std::size_t{0};
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  Dir dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  struct stat top {};
  if (::fstat(::dirfd(dir.get()), &top) != 0) return fail(errno_text(errno));
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only an errno cleared beforehand
    // tells them apart. A read error stops the loop, but the count so far is still returned.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0)
        log::debug(kUpdaterCleanupTarget, "读取临时目录条目失败: {}", errno_text(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (!is_update_leftover_name(name, app)) continue;
    struct stat st {};
    // Looked at afresh, never through a link: only real folders of ours on this device.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || st.st_dev != top.st_dev) continue;
    int sub =
        ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = sub < 0 ? errno : remove_contents(sub, top.st_dev);
    if (err == 0 && ::unlinkat(::dirfd(dir.get()), e->d_name, AT_REMOVEDIR) != 0) err = errno;
    if (err != 0) {
      log::debug(kUpdaterCleanupTarget, "更新包仍被占用，跳过 {}: {}", name, errno_text(err));
      continue;
    }
    ++removed;
  }
  return removed;
}

void start_updater_cleanup(std::string app_name) {
  if (!is_plain_file_name(app_name)) return;
  try {
    // The lambda owns the name because the detached thread can outlive this call.
    threads::start("updater-cleanup", [name = std::move(app_name)] {
      auto result = cleanup_updater_packages(name);
      if (!result) {
        log::warn(kUpdaterCleanupTarget, "扫描更新包失败: {}", result.error());
      } else if (*result > 0) {
        log::info(kUpdaterCleanupTarget, "已清理 {} 个更新包", *result);
      }
    }).detach();
  } catch (const std::exception& e) {
    log::warn(kUpdaterCleanupTarget, "启动更新包清理线程失败: {}", e.what());
  }
}

}  // namespace brisko::fs
