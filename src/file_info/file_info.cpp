/*
 * Turns a path into name parts, a size and a content hash, and lets the user choose a folder.
 * get_file_info works on the path text first, then calls stat, then hashes through
 * compute_file_hash, and stops at the first failure with a text that carries the cause. The folder
 * choice is separate: select_directory suspends its coroutine around a callback, which is handed
 * to the picker in g_picker or, when that is empty, to the shell's dialog. The picker is shared by
 * the whole process, so it is read and replaced under its mutex.
 */
#include "src/file_info/file_info.h"

#include "foundation/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/blake3.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/shell.h"

namespace brisko::file_info {
namespace {

// The read size of the hash loop.
constexpr std::size_t kReadBufferBytes = 65'536;

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

// The last component of the path with trailing separators ignored; none for "", "/", ".."
// and a final ".".
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  // "/a/b//" has been cut to "/a/b" here and gives "b". "/" keeps its one character, so the part
  // after the slash is empty and is refused below.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// Splits at the last dot; a name whose only dot is its first character has no extension.
NameParts split_name(const std::string& name) {
  // "clip.final.mp4" gives "clip.final" and "mp4". "clip." gives an extension that is present but
  // empty, which get_file_info accepts, unlike a missing one.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Guards g_picker.
std::mutex g_picker_mutex;
FolderPicker g_picker;

// The shell's own dialog, while its event loop runs.
bool shell_picker(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  // Returning false means that done will not be called, so the caller has to finish the wait
  // itself.
  if (!shell::is_running()) return false;
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::OpenFolder;
  options.title = title;
  shell::file_dialog(std::move(options),
                     [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
                       if (!paths || paths->empty()) {
                         done(std::nullopt);
                       } else {
                         done(paths->front());
                       }
                     });
  return true;
}

}  // namespace

Result<std::string> compute_file_hash(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO cannot hold the open; a FIFO or device (a stream without end)
  // is refused, a folder fails at its read as before.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::string("打开文件失败: ") + std::strerror(errno));
  struct stat st {};
  // The type is taken from the open descriptor, not from the path, so it describes the same file
  // that is read below. Folders pass so that read can report its own error.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return fail(std::string("打开文件失败: not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  blake3::Hasher hasher;
  std::vector<char> buffer(kReadBufferBytes);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return fail(std::string("读取文件失败: ") + std::strerror(err));
    }
    // Zero bytes mean the end of the file. An empty file gets here on the first read and yields
    // the hash of no input.
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hasher.finalize_hex();
}

Result<FileInfo> get_file_info(const std::string& input_path) {
  auto name = last_component(input_path);
  // The name checks come before any disk access, so a missing file without an extension gets the
  // extension error.
  if (!name) return fail(fmt::format("无法获取文件名: {}", input_path));
  NameParts parts = split_name(*name);
  if (!parts.extension) return fail(fmt::format("无法获取文件扩展名: {}", input_path));
  struct stat st {};
  if (::stat(input_path.c_str(), &st) != 0) {
    return fail(std::string("无法读取文件信息: ") + std::strerror(errno));
  }
  auto hash = compute_file_hash(input_path);
  if (!hash) return fail("计算文件哈希值失败: " + hash.error());
  return FileInfo{std::move(parts.stem), std::move(*parts.extension),
                  static_cast<std::uint64_t>(st.st_size), std::move(*hash)};
}

std::string format_size_bytes(std::uint64_t s) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (s < kKiB) return fmt::format("{} B", s);
  const char* unit;
  double quotient;
  // The unit is chosen before rounding: 1048575 is below one MB, and 1048575 / 1024 = 1023.999 is
  // then printed as "1024.00 KB".
  if (s < kMiB) {
    unit = "KB";
    quotient = static_cast<double>(s) / static_cast<double>(kKiB);
  } else if (s < kGiB) {
    unit = "MB";
    quotient = static_cast<double>(s) / static_cast<double>(kMiB);
  } else {
    unit = "GB";
    quotient = static_cast<double>(s) / static_cast<double>(kGiB);
  }
  // printf rounds the exact binary value to nearest, ties to the even digit (1.125 -> 1.12).
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", quotient, unit);
  return text;
}

std::string format_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0 B";
  return format_size_bytes(static_cast<std::uint64_t>(st.st_size));
}

// An empty function brings back the shell's dialog.
void set_folder_picker(FolderPicker picker) {
  std::lock_guard lock(g_picker_mutex);
  g_picker = std::move(picker);
}

runtime::awaitable<Result<std::string>> select_directory() {
  FolderPicker picker;
  {
    std::lock_guard lock(g_picker_mutex);
    // Works on a copy so that the mutex is held neither during the picker's call nor across the
    // suspension.
    picker = g_picker;
  }
  constexpr const char* kTitle = "选择保存目录";
  // 0: cancelled, 1: chosen, 2: no dialog facility.
  int outcome = 0;
  std::string chosen;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        // Counts as outstanding work, so the executor's context does not run dry while the dialog
        // is open.
        auto guard = boost::asio::make_work_guard(ex);
        // std::function needs a copyable target and the completion handler can only be moved, so
        // copies of finish share one handler. As the handler is moved out when used, finish may
        // run only once.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Writes to outcome and chosen by reference. Both live in the coroutine frame, which stays
        // suspended until the handler posted below runs. Posting also brings the coroutine back to
        // its own executor, whichever thread answers.
        auto finish = [&, shared, guard](std::optional<std::string> path) mutable {
          if (path) {
            outcome = 1;
            chosen = std::move(*path);
          }
          boost::asio::post(guard.get_executor(), std::move(*shared));
        };
        if (picker) {
          // finish can be moved away here, but the shell branch passes a copy because shared is
          // still needed when no dialog opens.
          picker(kTitle, std::move(finish));
        } else if (!shell_picker(kTitle, finish)) {
          outcome = 2;
          boost::asio::post(guard.get_executor(), std::move(*shared));
        }
      },
      boost::asio::use_awaitable);
  if (outcome == 2) co_return fail("没有可用的目录选择对话框");
  if (outcome == 0) co_return fail("未选择目录");
  // The picker answers in raw bytes, and a folder name on disk need not be valid UTF-8.
  if (!utf8::is_valid(chosen)) co_return fail("路径转换失败");
  co_return chosen;
}

}  // namespace brisko::file_info
