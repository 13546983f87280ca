/*
 * Exercises the three ways to approach a path (read it whole, open it, only check it) against real
 * files, links, a FIFO, devices and /proc. The refusal test expects the same error text from all
 * three. Content and limits are tested through read_regular_file, descriptor flags through
 * open_regular_file.
 */
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/services.h"

namespace brisko {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RegularFile, ReadsRegularFilesUpToTheirLimit) {
  testing::TempDir dir;
  write(dir.path() / "empty", "");
  write(dir.path() / "ten", "0123456789");
  fs::create_symlink(dir.path() / "ten", dir.path() / "link");
  struct Case {
    const char* name;
    std::size_t limit;
    Result<std::string> expected;
  };
  // The limit is inclusive: ten bytes pass at 10 and fail at 9, and an empty file passes even at
  // 0. The link row shows that links are followed.
  const Case cases[] = {
      {"empty", 0, std::string()},
      {"ten", 10, std::string("0123456789")},
      {"link", 10, std::string("0123456789")},
      {"ten", 9, fail("file is larger than 9 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" at ") + std::to_string(c.limit));
    EXPECT_EQ(read_regular_file(dir.path() / c.name, c.limit), c.expected);
  }
}

TEST(RegularFile, RefusesWhatIsNoRegularFileWithoutWaitingOnIt) {
  testing::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes to the FIFO: an open or read that waited would never return.
  struct Case {
    fs::path path;
    std::string error;
  };
  // The numbers in the last two texts are Linux's errno values for EISDIR and ENOENT.
  const Case cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.path(), "Is a directory (os error 21)"},
      {dir.path() / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(read_regular_file(c.path, file_limits::kSettings), fail(c.error));
    EXPECT_EQ(open_regular_file(c.path).error(), c.error);
    EXPECT_EQ(check_regular_file(c.path), fail(c.error));
  }
}

TEST(RegularFile, ReadsKernelFilesThatGiveNoSize) {
  // /proc files report a size of 0 however much they hold.
  auto status = read_regular_file("/proc/self/status", file_limits::kSettings);
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // The reported size of 0 passes the early check, so the read loop must catch this: its buffer
  // grows from 1 to 9 bytes, fills up, and 9 is over 8.
  EXPECT_EQ(read_regular_file("/proc/self/status", 8), fail("file is larger than 8 bytes"));
}

TEST(RegularFile, TheDescriptorIsCloseOnExecAndBlocking) {
  testing::TempDir dir;
  write(dir.path() / "f", "x");
  auto fd = open_regular_file(dir.path() / "f");
  ASSERT_TRUE(fd) << fd.error();
  // Close-on-exec is a descriptor flag, read with F_GETFD; O_NONBLOCK is a status flag, read with
  // F_GETFL.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace brisko
