/*
 * Points the log at a file in a temporary folder and searches what was written there, reading the
 * file anew for each query. The destructor restores the default configuration before the folder, a
 * member, is removed.
 */
#include "tests/support/sound/log_file.h"

#include <fstream>
#include <iterator>

#include "foundation/log.h"

namespace brisko::testing {

LogFile::LogFile() {
  log::Config config;
  config.folder = dir_.path();
  config.max_file_size_bytes = 64u << 20;  // never rotated within a test
  log::configure(config);
}

LogFile::~LogFile() {
  log::configure({});
}

std::string LogFile::text() const {
  std::ifstream in(dir_ / "brisko.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t LogFile::count(std::string_view needle) const {
  const std::string t = text();
  std::size_t n = 0;
  // Steps past each hit, so overlapping ones are not counted and `needle` must not be empty.
  for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool LogFile::has_in_order(std::string_view level, std::string_view target,
                           const std::vector<std::string>& messages) const {
  const std::string t = text();
  const std::string head = "[" + std::string(level) + "][" + std::string(target) + "] ";
  std::size_t at = 0;
  for (const auto& m : messages) {
    // The newline keeps a longer message with the same start from matching; a message listed twice
    // needs two records.
    at = t.find(head + m + "\n", at);
    if (at == std::string::npos) return false;
    at += head.size() + m.size();
  }
  return true;
}

}  // namespace brisko::testing
