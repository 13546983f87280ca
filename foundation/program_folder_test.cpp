#include "foundation/program_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::program_folder {
namespace {

TEST(ProgramFolder, FindsFileOrFolderAndNamesTheMissingPath) {
  testing::TempDir dir;
  auto missing = find_in(dir.path(), "ffmpeg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "briskoenc 未找到，路径: " + (dir.path() / "ffmpeg").string());

  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\n";
  ASSERT_TRUE(find_in(dir.path(), "ffmpeg"));
  EXPECT_EQ(*find_in(dir.path(), "ffmpeg"), dir.path() / "ffmpeg");

  std::filesystem::create_directory(dir / "ffprobe");
  EXPECT_TRUE(find_in(dir.path(), "ffprobe"));  // a folder counts as found
}

TEST(ProgramFolder, ExecutableFolderIsAbsolute) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_absolute());
}

TEST(ProgramFolder, BuildLinksTheToolsBesideTheProgram) {
  // The program and brisko-invoke live in the build folder; the build links Debian's tools there.
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    auto path = find_in(testing::build_dir(), name);
    ASSERT_TRUE(path) << path.error();
    auto out = testing::run({path->string(), "-hide_banner", "-version"});
    EXPECT_EQ(out.exit_code, 0) << name << ": " << out.err;
    EXPECT_EQ(out.out.rfind(std::string(name) + " version", 0), 0u) << out.out;
  }
}

}  // namespace
}  // namespace brisko::program_folder
