/*
 * Checks, in a real temporary directory, who owns a file name. The first test follows created
 * files to the end of their scope and looks at what is left on disk. The second occupies the
 * obvious names beforehand and sees where a move lands.
 */
#include "foundation/fresh_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/services.h"

namespace brisko {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;

TEST(FreshFile, IsNewAndRemovedOnlyWhileItIsStillOurs) {
  testing::TempDir dir;
  std::string first;
  {
    auto file = FreshFile::create(dir.path(), "clip_temp_", ".mp4");
    ASSERT_TRUE(file) << file.error();
    first = file->path().filename().string();
    EXPECT_TRUE(first.starts_with("clip_temp_") && first.ends_with(".mp4")) << first;
    EXPECT_EQ(fs::file_size(file->path()), 0u);
  }
  // The inner scope has ended, so the handle's destructor has already deleted the empty file.
  EXPECT_TRUE(names_in(dir.path()).empty());

  // A name that came to hold another file (replaced behind our back) is left alone.
  fs::path replaced;
  {
    auto file = FreshFile::create(dir.path(), "clip_temp_", ".mp4");
    ASSERT_TRUE(file) << file.error();
    replaced = file->path();
    // Same path, different file: the destructor may not go by the name alone.
    fs::remove(replaced);
    std::ofstream(replaced) << "someone else's";
  }
  EXPECT_EQ(read_text(replaced), "someone else's");

  // Kept: it stays.
  {
    auto file = FreshFile::create(dir.path(), "a", ".b");
    ASSERT_TRUE(file);
    file->keep();
    replaced = file->path();
  }
  EXPECT_TRUE(fs::exists(replaced));
  EXPECT_FALSE(FreshFile::create(dir / "missing", "a", ".b"));
}

TEST(FreshFile, MovesOnlyOntoFreeNames) {
  testing::TempDir dir;
  std::ofstream(dir / "v_fixed.mp4") << "old";
  // The link's target is never created, so fs::exists would call this name free. It must still
  // count as taken, which makes the result _3 rather than _2.
  fs::create_symlink(dir / "elsewhere", dir / "v_fixed_2.mp4");
  std::ofstream(dir / "new") << "new";
  auto moved = move_to_free_name(dir / "new", dir.path(), "v_fixed", ".mp4");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, dir / "v_fixed_3.mp4");
  EXPECT_EQ(read_text(dir / "v_fixed.mp4"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "v_fixed_2.mp4"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(read_text(dir / "v_fixed_3.mp4"), "new");

  std::ofstream(dir / "next") << "next";
  auto taken = rename_no_replace(dir / "next", dir / "v_fixed.mp4");
  ASSERT_TRUE(taken);
  // A taken target is a successful call holding false; an error is kept for failures such as the
  // absent source below.
  EXPECT_FALSE(*taken);
  EXPECT_EQ(read_text(dir / "v_fixed.mp4"), "old");
  EXPECT_FALSE(rename_no_replace(dir / "gone", dir / "x"));
}

}  // namespace
}  // namespace brisko
