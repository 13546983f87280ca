/*
 * Runs file operations for callers only on paths that lie inside the current scope. Every
 * operation takes a copy of the shared scope, passes the requested path through FsScope::check,
 * and then works on the resolved path that check returned, not on the text it was given. The scope
 * can be replaced at any time under the mutex; an operation already running keeps its copy.
 */
#include "platform/shell/fs_scope.h"

#include <iterator>
#include <mutex>

#include "foundation/atomic_file.h"
#include "foundation/regular_file.h"

namespace brisko::shell {
namespace fs = std::filesystem;
namespace {

fs::path resolve(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical accepts a tail that does not exist yet, which writing a new file or creating
  // a folder needs.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Compares whole path components, not characters: with root /srv/data, /srv/data/x is inside but
// /srv/data-old/x is not. The root itself counts as inside.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Guards g_scope.
std::mutex g_mutex;
// With no roots each check fails, so nothing is reachable until set_fs_scope is called.
FsScope g_scope{{}};

}  // namespace

FsScope::FsScope(std::vector<fs::path> roots) {
  for (auto& r : roots) {
    // Relative roots are dropped. The others are resolved the same way as the paths later compared
    // with them.
    if (r.is_absolute()) roots_.push_back(resolve(r));
  }
}

Result<fs::path> FsScope::check(std::string_view path) const {
  const fs::path p(path);
  if (!p.is_absolute()) return fail("path must be absolute: " + std::string(path));
  const fs::path r = resolve(p);
  for (const auto& root : roots_) {
    if (inside(r, root)) return r;
  }
  return fail("path not allowed by the file-system scope: " + std::string(path));
}

void set_fs_scope(FsScope scope) {
  std::lock_guard lock(g_mutex);
  g_scope = std::move(scope);
}

FsScope fs_scope() {
  std::lock_guard lock(g_mutex);
  return g_scope;
}

Result<std::string> fs_read(std::string_view path) {
  auto p = fs_scope().check(path);
  // 32 MiB, that is 33,554,432 bytes.
  if (!p) return fail(p.error());
  // A FIFO or device inside the scope is refused, not waited on or read without end.
  constexpr std::size_t kMostBytes = std::size_t{32} << 20;
  auto text = read_regular_file(*p, kMostBytes);
  if (!text) return fail("cannot read " + p->string() + ": " + text.error());
  return text;
}

Status fs_write(std::string_view path, std::string_view data) {
  auto p = fs_scope().check(path);
  if (!p) return fail(p.error());
  return write_file_atomic(*p, data);
}

Result<bool> fs_exists(std::string_view path) {
  auto p = fs_scope().check(path);
  if (!p) return fail(p.error());
  std::error_code ec;
  return fs::exists(*p, ec);
}

Status fs_mkdir(std::string_view path, bool recursive) {
  auto p = fs_scope().check(path);
  if (!p) return fail(p.error());
  std::error_code ec;
  if (recursive) {
    // A folder that already exists is no error in either branch; a missing parent is one only in
    // the other branch.
    fs::create_directories(*p, ec);
  } else {
    fs::create_directory(*p, ec);
  }
  if (ec) return fail("cannot create " + p->string() + ": " + ec.message());
  return {};
}

Status fs_remove(std::string_view path, bool recursive) {
  // One copy serves both the check and the comparison with the roots, so a scope change in between
  // cannot mix two sets.
  const FsScope scope = fs_scope();
  auto p = scope.check(path);
  if (!p) return fail(p.error());
  for (const auto& root : scope.roots()) {
    if (*p == root) return fail("a root of the file-system scope cannot be removed");
  }
  std::error_code ec;
  if (recursive) {
    fs::remove_all(*p, ec);
  } else {
    // Removes a file or an empty folder; a folder with content gives an error.
    fs::remove(*p, ec);
  }
  if (ec) return fail("cannot remove " + p->string() + ": " + ec.message());
  return {};
}

Result<std::vector<DirEntry>> fs_read_dir(std::string_view path) {
  auto p = fs_scope().check(path);
  if (!p) return fail(p.error());
  std::error_code ec;
  std::vector<DirEntry> out;
  // increment overwrites ec, so an entry whose type cannot be read stays in the list with false
  // flags. A failure to open or advance ends the loop, and the error is returned instead of a
  // partial list.
  for (auto it = fs::directory_iterator(*p, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out.push_back({it->path().filename().string(), it->is_directory(ec), it->is_regular_file(ec)});
  }
  if (ec) return fail("cannot list " + p->string() + ": " + ec.message());
  return out;
}

}  // namespace brisko::shell
