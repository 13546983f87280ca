// C streams for reading, opened close-on-exec ("e": O_CLOEXEC) and closed when they go. An
// std::ifstream cannot ask for close-on-exec, so its descriptor would reach any child that
// another thread starts while the file is open.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace brisko {

struct CloseCFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using CFile = std::unique_ptr<std::FILE, CloseCFile>;

// Opens `path` for reading; empty when it cannot be opened (errno tells why).
inline CFile open_for_reading(const std::filesystem::path& path) {
  return CFile(std::fopen(path.c_str(), "rbe"));
}

// Appends what is left of `file` to `out`; false on a read error (errno tells which).
inline bool read_rest(std::FILE* file, std::string& out) {
  char buffer[16384];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
  return std::ferror(file) == 0;
}

}  // namespace brisko
