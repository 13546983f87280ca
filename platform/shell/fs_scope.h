// File-system access for the pages, confined to a scope of allowed folders. Paths are made
// absolute and resolved (".." and symbolic links) before the check, so no path leaves the
// scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::shell {

class FsScope {
 public:
  explicit FsScope(std::vector<std::filesystem::path> roots);
  // The resolved path when it lies inside one of the roots.
  Result<std::filesystem::path> check(std::string_view path) const;
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

void set_fs_scope(FsScope scope);
FsScope fs_scope();

Result<std::string> fs_read(std::string_view path);
Status fs_write(std::string_view path, std::string_view data);
Result<bool> fs_exists(std::string_view path);
Status fs_mkdir(std::string_view path, bool recursive);
Status fs_remove(std::string_view path, bool recursive);
struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
};
Result<std::vector<DirEntry>> fs_read_dir(std::string_view path);

}  // namespace brisko::shell
