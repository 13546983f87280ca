// The program's one logger. Every record goes whole to the standard output and then to the
// file `brisko.log` in the log folder, as one line
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
// in local time. The target is the module path given by the caller (e.g. "recorder_lib").
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brisko::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Config {
  Level level = Level::Info;
  bool to_stdout = true;
  // Folder of the log file; empty means no file target.
  std::filesystem::path folder;
  std::string file_stem = "brisko";
  std::size_t max_file_size_bytes = 102'400;
  std::size_t max_rotated_files = 5;
};

// Replaces the configuration. Until it is called, records go to the standard output only.
void configure(const Config& config);

// Writes one record if `level` passes the configured level.
void write(Level level, std::string_view target, std::string_view message);

bool enabled(Level level);

// The clock that stamps records and names rotated files. Tests replace it; an empty function
// restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

// The level as it appears in a record: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One record line (with its final newline) as both targets receive it, stamped in local time.
std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error))
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug))
    write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace))
    write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace brisko::log
