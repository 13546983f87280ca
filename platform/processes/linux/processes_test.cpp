#include "platform/processes/processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::platform::processes {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const ProcessEntry* find(const std::vector<ProcessEntry>& all, std::uint32_t pid) {
  auto it =
      std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.process_id == pid; });
  return it == all.end() ? nullptr : &*it;
}

// A /proc of fixtures: processes that are whole, and processes caught half way through their
// end, whose files are gone or cannot be read (a folder stands in for ESRCH: read() fails).
TEST(ProcessesTest, ProcessesThatVanishWhileReadAreLeftOut) {
  brisko::testing::TempDir root;
  write(root / "10/stat", "10 (sh) S 1 10 10 0 -1");
  write(root / "10/cmdline", std::string("/usr/bin/dash\0-c\0true", 22));
  write(root / "11/stat", "11 (my (odd) name) R 10 11");
  write(root / "11/cmdline", "");
  fs::create_directories(root / "12/stat");  // reading fails like a process that just ended
  fs::create_directories(root / "13");       // its files already gone
  write(root / "14/stat", "14 (unparsable");
  write(root / "15/stat", "15 (late) S 11 15");
  fs::create_directories(root / "15/cmdline");  // ended between its stat and its cmdline
  write(root / "self/stat", "99 (self) S 1");
  write(root / "0/stat", "0 (zero) S 1");

  const auto all = snapshot(root.path());
  ASSERT_EQ(all.size(), 3u);
  ASSERT_NE(find(all, 10), nullptr);
  EXPECT_EQ(find(all, 10)->name, "dash");
  EXPECT_EQ(find(all, 10)->parent_id, 1u);
  ASSERT_NE(find(all, 11), nullptr);
  EXPECT_EQ(find(all, 11)->name, "my (odd) name");
  EXPECT_EQ(find(all, 11)->parent_id, 10u);
  ASSERT_NE(find(all, 15), nullptr);
  EXPECT_EQ(find(all, 15)->name, "late");

  auto below = tree(10, true, root.path());
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<std::uint32_t>{10, 11, 15}));
  EXPECT_EQ(tree(10, false, root.path()), (std::vector<std::uint32_t>{10}));

  // One process read by its id, as a snapshot reads it.
  ASSERT_TRUE(entry(11, root.path()).has_value());
  EXPECT_EQ(entry(11, root.path())->name, "my (odd) name");
  EXPECT_EQ(entry(11, root.path())->parent_id, 10u);
  EXPECT_FALSE(entry(12, root.path()).has_value());
  EXPECT_FALSE(entry(13, root.path()).has_value());
  EXPECT_FALSE(entry(14, root.path()).has_value());
  EXPECT_EQ(read_text(root / "12/stat"), std::nullopt);
  EXPECT_EQ(read_text(root / "13/stat"), std::nullopt);
  EXPECT_EQ(command_name(13, root.path()), "");
  EXPECT_EQ(executable(13, root.path()), "");
  EXPECT_TRUE(snapshot(root / "missing").empty());
}

TEST(ProcessesTest, ReadTextStopsAtItsLimit) {
  brisko::testing::TempDir root;
  write(root / "f", std::string(10000, 'x'));
  EXPECT_EQ(read_text(root / "f")->size(), 10000u);
  EXPECT_EQ(read_text(root / "f", 100)->size(), 100u);
}

// The real /proc while processes start and end as fast as they can: no reading fails or
// throws, this process is always found with its parent, and no folder handle is left open
// (LeakSanitizer checks the last).
TEST(ProcessesTest, ReadingUnderProcessChurnNeverFails) {
  auto churn = std::make_unique<brisko::testing::ProcessChurn>();
  ASSERT_TRUE(churn->wait_for(100)) << "the processes did not come and go";
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());
  for (int i = 0; i < 150; ++i) {
    const auto all = snapshot();
    const auto* me = find(all, self);
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->parent_id, parent);
    const auto mine = tree(self, true);
    EXPECT_EQ(mine.front(), self);
  }
  churn.reset();
  EXPECT_FALSE(command_name(self).empty());
  EXPECT_FALSE(executable(self).empty());
}

}  // namespace
}  // namespace brisko::platform::processes
