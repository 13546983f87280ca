// Leftover update folders: only our own matching folders in the temporary folder are removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "libs/brisko-fs/updater_cleanup.h"
#include "tests/support/services.h"

namespace {

namespace fs = std::filesystem;
using brisko::fs::cleanup_updater_packages;

TEST(UpdaterCleanup, OnlyOurOwnMatchingFoldersGo) {
  brisko::testing::TempDir tmp;
  brisko::testing::TempDir elsewhere;
  // This file can be reached through both links made below, so it would be lost if either were
  // followed.
  std::ofstream(elsewhere / "precious.txt") << "keep";
  // The nested tree forces the removal to recurse, since a folder with content cannot be unlinked
  // directly.
  auto folder = [&](const std::string& name) {
    fs::create_directories(tmp / name / "inner" / "deeper");
    std::ofstream(tmp / name / "inner" / "file.bin") << "x";
    return tmp / name;
  };
  folder("N-1.9.0-updater-x7Kp");
  folder("N-2.0.0-updater-abc");
  // A matching folder that holds a link to a folder elsewhere: the link goes, not its target.
  fs::create_directory_symlink(elsewhere.path(), tmp / "N-2.0.0-updater-abc" / "inner" / "link");
  // Near misses: no dash-led marker after the app's dash, an empty version, nothing after the
  // marker, no dash after the app name, the wrong letter case, and another app.
  const std::vector<std::string> kept = {"N-updater-x7Kp",       "N--updater-x7Kp",
                                         "N-1.9.0-updater-",     "N1.9.0-updater-x7Kp",
                                         "n-1.9.0-updater-x7Kp", "Other-1.0-updater-x"};
  for (const auto& name : kept) folder(name);
  // This file and the link after it both match by name, so it is the folder check on the
  // unfollowed stat that keeps them.
  std::ofstream(tmp / "N-3.0.0-updater-file") << "a file";
  fs::create_directory_symlink(elsewhere.path(), tmp / "N-4.0.0-updater-link");
  // Someone else's folder of the matching name.
  auto foreign = folder("N-5.0.0-updater-theirs");
  bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  // Passing the folder explicitly keeps the test away from the system's temporary folder.
  auto removed = cleanup_updater_packages("N", tmp.path());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(tmp / "N-1.9.0-updater-x7Kp"));
  EXPECT_FALSE(fs::exists(tmp / "N-2.0.0-updater-abc"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  EXPECT_TRUE(fs::exists(tmp / "N-3.0.0-updater-file"));
  EXPECT_TRUE(fs::is_symlink(tmp / "N-4.0.0-updater-link"));
  EXPECT_TRUE(fs::exists(elsewhere / "precious.txt")) << "nothing behind a link is touched";
  if (can_chown) {
    EXPECT_TRUE(fs::exists(foreign)) << "another user's folder stays";
  }
}

// A refused app name answers a successful zero rather than an error, and the folder that would
// match app "a" has to survive all of these calls.
TEST(UpdaterCleanup, NamesThatAreNotPlainDoNothing) {
  brisko::testing::TempDir tmp;
  fs::create_directories(tmp / "a-1-updater-x");
  for (const char* bad : {"", ".", "..", "a/b", "a:b", "a\\b"}) {
    auto r = cleanup_updater_packages(bad, tmp.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u) << bad;
  }
  EXPECT_TRUE(fs::exists(tmp / "a-1-updater-x"));
  // Here the app name is acceptable, so the call gets as far as opening the folder and reports
  // that failure.
  EXPECT_FALSE(cleanup_updater_packages("a", tmp / "missing"))
      << "a folder that cannot be listed is an error";
}

}  // namespace
