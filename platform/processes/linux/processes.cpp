/*
 * Reads processes out of a folder laid out like /proc. The numeric folder names give the ids, each
 * id's stat and cmdline give an entry, and the parent ids in one snapshot give the tree. Nothing
 * holds a process still between these steps, so a failed read drops the entry or falls back to
 * what was already read.
 */
#include "platform/processes/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <system_error>

namespace brisko::platform::processes {
namespace fs = std::filesystem;
namespace {

// Closes the descriptor on every return path. A copy would close the same descriptor twice.
struct CloseFd {
  int fd;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A folder name that is a process id (digits only, 1 up to 2^32 - 1).
std::optional<std::uint32_t> pid_of(std::string_view name) {
  std::uint32_t pid = 0;
  const char* end = name.data() + name.size();
  // The whole name must be consumed: "12ab" stops early, "self" has no digits and 4294967296
  // overflows, so each is refused.
  auto [ptr, ec] = std::from_chars(name.data(), end, pid);
  if (ec != std::errc{} || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

// An empty file gives an empty string, not nullopt. An error part way through discards the text
// read so far.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit_bytes) {
  CloseFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < limit_bytes) {
    // Files in /proc commonly report size 0, so the loop reads until end of file. The last request
    // shrinks to the room left: with a limit of 100 it asks for 100 bytes, not 4096.
    const ssize_t n = ::read(file.fd, chunk, std::min(sizeof chunk, limit_bytes - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // ESRCH: the process ended under the reading; EISDIR, EACCES ...
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<std::uint32_t> process_ids(const fs::path& root) {
  std::vector<std::uint32_t> out;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root.c_str()));
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    if (auto pid = pid_of(e->d_name)) out.push_back(*pid);
  }
  return out;
}

std::optional<ProcessEntry> entry(std::uint32_t pid, const fs::path& root) {
  const fs::path base = root / std::to_string(pid);
  const auto stat = read_text(base / "stat");
  if (!stat) return std::nullopt;  // ended since the listing
  // "pid (name) state ppid ...": the name may itself hold blanks and parentheses.
  const auto open = stat->find('(');
  // Searching from the end finds the parenthesis that closes the name: "11 (my (odd) name) R 10
  // 11" yields "my (odd) name".
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry p;
  p.process_id = pid;
  p.name = stat->substr(open + 1, close - open - 1);
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  // " S 1234 ..."
  const auto state_end = rest.find_first_not_of(' ');
  // From " R 10 11" the blank is skipped, then the state and its blank, leaving "10 11";
  // from_chars stops at 10.
  if (state_end != std::string_view::npos) {
    rest.remove_prefix(state_end);
    const auto blank = rest.find(' ');
    if (blank != std::string_view::npos) {
      rest.remove_prefix(blank + 1);
      long ppid = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
      (void)ptr;
      // A parent of 0 means the process has none, so parent_id stays empty.
      if (ec == std::errc{} && ppid > 0 && ppid <= 0xffffffffL) {
        p.parent_id = static_cast<std::uint32_t>(ppid);
      }
    }
  }
  // The name the program was started as (argv[0]); the kernel's short name keeps only 15
  // characters, and the executable may be a link to another name.
  if (const auto cmdline = read_text(base / "cmdline", 64 * 1024)) {
    // Arguments are separated by NUL bytes: "/usr/bin/dash", "-c", "true" gives "dash". Kernel
    // threads have an empty cmdline and keep the name from stat.
    const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (!argv0.empty()) {
      const auto slash = argv0.rfind('/');
      p.name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    }
  }
  return p;
}

std::vector<ProcessEntry> snapshot(const fs::path& root) {
  std::vector<ProcessEntry> out;
  for (const std::uint32_t pid : process_ids(root)) {
    if (auto p = entry(pid, root)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::uint32_t> tree(std::uint32_t pid, bool with_descendants, const fs::path& root) {
  std::vector<std::uint32_t> out{pid};
  if (!with_descendants) return out;
  const auto all = snapshot(root);
  // `out` is both result and queue: for 10 it finds 11, then 15 below 11. The index stays valid
  // while push_back reallocates. `seen` ends the walk even if ids reused during the snapshot form
  // a loop. `pid` is returned even when no such process exists.
  std::set<std::uint32_t> seen{pid};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& p : all) {
      if (p.parent_id == out[i] && seen.insert(p.process_id).second) out.push_back(p.process_id);
    }
  }
  return out;
}

std::string executable(std::uint32_t pid, const fs::path& root) {
  std::error_code ec;
  // For a program file removed while running, the kernel's link text ends in " (deleted)", which
  // is kept.
  auto exe = fs::read_symlink(root / std::to_string(pid) / "exe", ec);
  return ec ? std::string() : exe.string();
}

std::string command_name(std::uint32_t pid, const fs::path& root) {
  auto text = read_text(root / std::to_string(pid) / "comm", 4096);
  if (!text) return {};
  // The kernel ends comm with a newline, which is not part of the name.
  if (auto nl = text->find('\n'); nl != std::string::npos) text->resize(nl);
  return *text;
}

}  // namespace brisko::platform::processes
