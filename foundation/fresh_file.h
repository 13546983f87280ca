// Files made under names that no file had, and files moved only onto free names. Tools that
// write beside a user's file (an export, a repair) use these so that nothing the user already
// has is overwritten, followed through a link, or removed when the work fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "foundation/result.h"

namespace brisko {

// A file this process created itself: `<prefix><random><suffix>` in its folder, made with
// O_CREAT|O_EXCL (never an existing file, never through a link) and the user's mode for new
// files (the umask applies). Destroying it removes the file unless it was kept, and only while
// the name still holds the file that was created.
class FreshFile {
 public:
  static Result<FreshFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                  std::string_view suffix);

  FreshFile(FreshFile&& other) noexcept;
  FreshFile& operator=(FreshFile&& other) noexcept;
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  ~FreshFile();

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor (read and write, close-on-exec), or -1 after close_fd().
  int fd() const { return fd_; }
  void close_fd();
  // The file stays when this object ends (it was moved to its final name).
  void keep() { kept_ = true; }
  // Whether `path()` still names the file that was created.
  bool still_ours() const;

 private:
  FreshFile() = default;
  void remove_if_ours();

  std::filesystem::path path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool kept_ = true;  // an empty (moved-from) object removes nothing
};

// Renames `from` to `to` unless a file (or link, or anything) already has the name `to`:
// true when moved, false when the name was taken; an error for any other failure.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `<stem><extension>` in `folder`, or when that is taken to `<stem>_2<extension>`,
// `<stem>_3<extension>`, …: the first free name. Answers the name it got.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                const std::filesystem::path& folder,
                                                std::string_view stem, std::string_view extension);

}  // namespace brisko
