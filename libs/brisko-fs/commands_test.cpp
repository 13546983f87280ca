/*
 * Checks the file commands and the disk space figures against a real file system, with a fresh
 * temporary folder for each test that touches files. The file tests look at both the returned
 * answer and what is on disk afterwards, because a refusal must also leave things unharmed. The
 * pure calculations, format_bytes and disk_space_from_figures, are tested with fixed numbers, and
 * only the last test asks a live volume.
 */
#include "libs/brisko-fs/commands.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/services.h"

namespace bfs = brisko::fs;
namespace stdfs = std::filesystem;
using brisko::testing::TempDir;

namespace {
// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next call looks at it.
void write(const stdfs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}
std::string read(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(CreateDir, KeepsOrCreatesFoldersAndRefusesWhatIsNoFolder) {
  TempDir t;
  EXPECT_TRUE(bfs::create_dir(t.path().string()));
  const auto deep = t / "a" / "b" / "c";
  // Three missing levels are created by one call.
  EXPECT_TRUE(bfs::create_dir(deep.string()));
  EXPECT_TRUE(stdfs::is_directory(deep));

  write(t / "file", "x");
  // A file at the path is not a folder: no success, and the file stays as it was.
  EXPECT_FALSE(bfs::create_dir((t / "file").string()));
  EXPECT_EQ(read(t / "file"), "x");
  // Below a file nothing can be created.
  EXPECT_FALSE(bfs::create_dir((t / "file" / "sub").string()));
  EXPECT_FALSE(bfs::create_dir(""));
}

TEST(CopyFile, ReplacesTargetAndFailsOnMissingSourceOrFolders) {
  TempDir t;
  write(t / "src", "new");
  // Longer than the new text, so leftovers of the old content would show.
  write(t / "dst", "old old old");
  EXPECT_TRUE(bfs::copy_file((t / "src").string(), (t / "dst").string()));
  EXPECT_EQ(read(t / "dst"), "new");
  EXPECT_FALSE(bfs::copy_file((t / "missing").string(), (t / "x").string()));
  stdfs::create_directory(t / "dir");
  EXPECT_FALSE(bfs::copy_file((t / "dir").string(), (t / "y").string()));
  // A folder as the target is not replaced and the file is not placed inside it.
  EXPECT_FALSE(bfs::copy_file((t / "src").string(), (t / "dir").string()));
  EXPECT_TRUE(stdfs::is_directory(t / "dir"));
}

TEST(DeleteFile, SucceedsOnlyWhenNothingIsLeft) {
  TempDir t;
  write(t / "f", "x");
  EXPECT_TRUE(bfs::delete_file((t / "f").string()));
  EXPECT_FALSE(stdfs::exists(t / "f"));
  // A path that never existed counts as success: the answer tells whether anything is left, not
  // whether something was removed.
  EXPECT_TRUE(bfs::delete_file((t / "never-there").string()));
  stdfs::create_directory(t / "dir");
  EXPECT_FALSE(bfs::delete_file((t / "dir").string()));
  EXPECT_TRUE(stdfs::is_directory(t / "dir"));
  // A dangling link is removed itself.
  stdfs::create_symlink(t / "nowhere", t / "link");
  EXPECT_TRUE(bfs::delete_file((t / "link").string()));
  EXPECT_FALSE(stdfs::is_symlink(t / "link"));
}

TEST(RemoveEmptyDir, RemovesOnlyAnEmptyFolder) {
  TempDir t;
  stdfs::create_directory(t / "empty");
  EXPECT_TRUE(bfs::remove_empty_dir((t / "empty").string()));
  EXPECT_FALSE(stdfs::exists(t / "empty"));
  EXPECT_TRUE(bfs::remove_empty_dir((t / "never-there").string()));
  stdfs::create_directory(t / "full");
  write(t / "full" / "kept", "x");
  // Refused as a whole; the file inside must survive.
  EXPECT_FALSE(bfs::remove_empty_dir((t / "full").string()));
  EXPECT_TRUE(stdfs::exists(t / "full" / "kept"));
  write(t / "file", "x");
  EXPECT_FALSE(bfs::remove_empty_dir((t / "file").string()));
  EXPECT_TRUE(stdfs::exists(t / "file"));
  EXPECT_FALSE(bfs::remove_empty_dir(""));
}

TEST(DeleteFile, PathThatCannotBeExaminedIsNotReportedAsDeleted) {
  TempDir t;
  // A name beyond the file system's limit cannot be examined (ENAMETOOLONG).
  EXPECT_FALSE(bfs::delete_file((t / std::string(300, 'n')).string()));
  // Below a plain file nothing can exist (ENOTDIR): nothing is left there.
  write(t / "plain", "x");
  // The status lookup reports ENOTDIR as "not found", unlike the over-long name above, so this one
  // is a success.
  EXPECT_TRUE(bfs::delete_file((t / "plain" / "child").string()));
  EXPECT_TRUE(stdfs::exists(t / "plain"));
  if (geteuid() == 0) return;  // root passes the permission check below
  stdfs::create_directory(t / "locked");
  write(t / "locked" / "f", "x");
  // Without search permission on the folder, the file's status cannot be read, and false must be
  // returned although nothing says the file exists.
  stdfs::permissions(t / "locked", stdfs::perms::none);
  EXPECT_FALSE(bfs::delete_file((t / "locked" / "f").string()));
  // Access is given back first, or the check below could not look inside.
  stdfs::permissions(t / "locked", stdfs::perms::owner_all);
  EXPECT_TRUE(stdfs::exists(t / "locked" / "f"));
}

TEST(FormatBytes, PowersOf1024WithTwoDecimals) {
  struct Case {
    uint64_t count;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {512, "512.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1.00 MB"},
      {107374182400ull, "100.00 GB"},
      {1099511627776ull, "1.00 TB"},
      {1ull << 50, "1024.00 TB"},
      {UINT64_MAX, "16777216.00 TB"},
  };
  // TB is the last unit, so larger counts only grow in number: 2^50 is 1024 TB and UINT64_MAX,
  // rounded to 2^64 as a double, is 2^24 TB.
  for (const auto& c : cases) EXPECT_EQ(bfs::format_bytes(c.count), c.text) << c.count;
}

TEST(DiskSpace, FiguresFromTheFileSystem) {
  // Used is total minus free, 1000 - 400 = 600; the 100 between free and available are reserved
  // blocks.
  auto s = bfs::disk_space_from_figures(1000, 300, 400);
  EXPECT_EQ(s.used, 600u);
  EXPECT_DOUBLE_EQ(s.usage_percent, 60.0);
  // More free than total gives 0 used instead of an unsigned wrap to a huge number.
  auto over = bfs::disk_space_from_figures(1000, 2000, 2000);
  EXPECT_EQ(over.used, 0u);
  EXPECT_DOUBLE_EQ(over.usage_percent, 0.0);
  // A total of 0 must not be divided by.
  auto empty = bfs::disk_space_from_figures(0, 0, 0);
  EXPECT_DOUBLE_EQ(empty.usage_percent, 0.0);
}

TEST(DiskSpace, MissingPathGivesTheFiguresOfItsNearestFolder) {
  TempDir t;
  struct statvfs v {};
  ASSERT_EQ(statvfs(t.path().c_str(), &v), 0);
  // None of the three parts exists, so the search climbs to the temporary folder itself.
  auto info = bfs::get_disk_space_info((t / "not" / "yet" / "made.mp4").string());
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->total, static_cast<uint64_t>(v.f_blocks) * v.f_frsize);
  EXPECT_GT(info->available, 0u);
  // Other processes may write meanwhile, so available and used are only bounded, while the total
  // is compared exactly.
  EXPECT_LE(info->available + info->used, info->total);
  EXPECT_EQ(info->total_formatted, bfs::format_bytes(info->total));
  EXPECT_EQ(info->available_formatted, bfs::format_bytes(info->available));
  EXPECT_EQ(info->used_formatted, bfs::format_bytes(info->used));
  // A relative path is resolved against the current folder before the climb.
  EXPECT_TRUE(bfs::get_disk_space_info("relative/path").has_value());
}
