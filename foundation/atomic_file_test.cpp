/*
 * Exercises write_file_atomic in a real temporary folder, checking content, permissions and, by
 * listing the folder, that no temporary file stays behind.
 */
#include "foundation/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/services.h"

namespace brisko {
namespace {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_text;

TEST(AtomicFile, CreatesThenReplacesLeavingNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path file = dir / "nested" / "tasks.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}"));
  EXPECT_EQ(read_text(file), "{\"a\":1}");
  // The explicit length keeps the zero byte, which would otherwise end the string after x.
  std::string binary("x\0y", 3);
  ASSERT_TRUE(write_file_atomic(file, binary));
  EXPECT_EQ(read_text(file), binary);
  ASSERT_TRUE(write_file_atomic(file, ""));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(names_in(dir / "nested"), std::vector<std::string>{"tasks.json"});
}

TEST(AtomicFile, ReaderHoldingTheOldFileKeepsItsContent) {
  testing::TempDir dir;
  const fs::path file = dir / "s.json";
  ASSERT_TRUE(write_file_atomic(file, "old"));
  // The open stream stays on the old file, since the rename gives the name to a new one.
  std::ifstream held(file);
  ASSERT_TRUE(write_file_atomic(file, "new content"));
  std::string seen;
  std::getline(held, seen);
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(read_text(file), "new content");
}

TEST(AtomicFile, ANewSharedFileGetsTheModeOfTheUmask) {
  testing::TempDir dir;
  // 0666 less 027 is 0640; the owner-only file stays 0600 whatever the umask.
  const mode_t before = ::umask(027);
  ASSERT_TRUE(write_file_atomic(dir / "shared", "a"));
  ASSERT_TRUE(write_file_atomic(dir / "secret", "a", FileAccess::OwnerOnly));
  ::umask(before);
  EXPECT_EQ(fs::status(dir / "shared").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(dir / "secret").permissions(), fs::perms(0600));
}

TEST(AtomicFile, KeepsTheModeOfTheFileItReplaces) {
  testing::TempDir dir;
  const fs::path file = dir / "secret";
  ASSERT_TRUE(write_file_atomic(file, "a"));
  // 0644 is 0666 less the common umask 022, so this line expects the tests to run under it.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  fs::permissions(file, fs::perms(0600));
  ASSERT_TRUE(write_file_atomic(file, "b"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoLeftovers) {
  testing::TempDir dir;
  const fs::path blocked = dir / "is_a_folder";
  // A folder cannot be replaced by a file, so the rename fails, after the temporary file is
  // written and must be removed.
  fs::create_directories(blocked / "inside");
  auto r = write_file_atomic(blocked, "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot write " + blocked.string() + ": ")) << r.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"is_a_folder"});

  // Here the parent is a plain file, so creating the folder fails before a temporary file exists.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(write_file_atomic(dir / "plain" / "child.json", "data"));
}

}  // namespace
}  // namespace brisko
