#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "foundation/fd_write.h"

namespace brisko::log {
namespace {

namespace fs = std::filesystem;

std::tm local_time(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The file target: `<stem>.log` in the folder, rotated by size. Every member is used under the
// logger's mutex only.
class FileTarget {
 public:
  void reset(const Config& config) {
    close_file();
    folder_ = config.folder;
    stem_ = config.file_stem;
    max_size_ = config.max_file_size_bytes;
    max_rotated_ = config.max_rotated_files;
    if (!folder_.empty()) {
      std::error_code ec;
      fs::create_directories(folder_, ec);
    }
  }

  bool active() const { return !folder_.empty(); }

  void write(std::string_view record, const Clock& clock) {
    if (!ensure_open()) return;
    // The size is taken from the file itself, not counted by us: other processes may write to
    // it or delete it while it is open.
    std::uint64_t size = current_size();
    if (size > 0 && size + record.size() > max_size_) {
      rotate(clock);
      if (!ensure_open()) return;
    }
    write_all(fd_, record);
  }

  ~FileTarget() { close_file(); }

 private:
  fs::path current_path() const { return folder_ / (stem_ + ".log"); }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool ensure_open() {
    if (fd_ >= 0) {
      // Reopen when the file was deleted or replaced under us, so records reach the file that
      // readers see.
      struct stat by_path {};
      struct stat by_fd {};
      if (::stat(current_path().c_str(), &by_path) == 0 && ::fstat(fd_, &by_fd) == 0 &&
          by_path.st_ino == by_fd.st_ino && by_path.st_dev == by_fd.st_dev) {
        return true;
      }
      close_file();
    }
    fd_ = ::open(current_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd_ >= 0;
  }

  std::uint64_t current_size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Closes the file, trims the rotated files to one fewer than the limit, renames the file to
  // `<stem>_<local time stamp>.log` and leaves the reopening to the next write.
  void rotate(const Clock& clock) {
    close_file();
    const std::string prefix = stem_ + "_";
    const std::string suffix = ".log";
    std::vector<std::pair<std::string, fs::path>> rotated;  // (time stamp text, path)
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() < prefix.size() + suffix.size()) continue;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      rotated.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()),
                           it->path());
    }
    std::sort(rotated.begin(), rotated.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t keep = max_rotated_ > 0 ? max_rotated_ - 1 : 0;
    for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
      fs::remove(rotated[i].second, ec);
    }

    std::tm tm = local_time(clock ? clock() : std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    fs::path target = folder_ / (prefix + stamp + suffix);
    if (fs::exists(target, ec)) {
      fs::path bak = target;
      bak += ".bak";
      fs::rename(target, bak, ec);
    }
    fs::rename(current_path(), target, ec);
  }

  fs::path folder_;
  std::string stem_ = "brisko";
  std::uint64_t max_size_ = 102'400;
  std::size_t max_rotated_ = 5;
  int fd_ = -1;
};

struct Logger {
  // Guards every field below: the configuration and the file target, whose writes and
  // rotations it serialises.
  std::mutex mutex;
  bool to_stdout = true;
  Clock clock;
  FileTarget file;
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: records may come during exit
  return *instance;
}

std::atomic<int> g_level{static_cast<int>(Level::Info)};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message) {
  std::tm tm = local_time(when);
  char stamp[48];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  line += stamp;
  line += '[';
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void configure(const Config& config) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  g_level.store(static_cast<int>(config.level));
  l.to_stdout = config.to_stdout;
  l.file.reset(config);
}

void set_clock(Clock clock) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.clock = std::move(clock);
}

bool enabled(Level level) {
  return static_cast<int>(level) <= g_level.load();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  auto now = l.clock ? l.clock() : std::chrono::system_clock::now();
  std::string record = format_record(now, level, target, message);
  if (l.to_stdout) {
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
  }
  if (l.file.active()) l.file.write(record, l.clock);
}

}  // namespace brisko::log
