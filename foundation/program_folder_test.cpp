/*
 * Checks how paths to helper tools are found: in one given folder, beside the program, in an
 * installed libexec folder and on the PATH. Two tests build throwaway folder trees and compare the
 * returned path with the one they wrote; the build-folder test runs the tools it finds. In the
 * PATH test order matters: the layout is filled, PATH is replaced, and only then is the tool
 * looked up.
 */
#include "foundation/program_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::program_folder {
namespace {

TEST(ProgramFolder, FindsFileOrFolderAndNamesTheMissingPath) {
  testing::TempDir dir;
  auto missing = find_in(dir.path(), "ffmpeg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "briskoenc 未找到，路径: " + (dir.path() / "ffmpeg").string());

  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // lookup. It gets no execute bit, which shows that find_in asks only for existence.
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
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.out.rfind(std::string(name) + " version", 0), 0u) << out.out;
  }
}

// An installation: PREFIX/bin/program, PREFIX/libexec/brisko-ravo/, and a folder on the PATH.
struct InstalledLayout {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // declaration order.
  testing::TempDir dir;
  std::filesystem::path bin = dir / "usr/bin";
  std::filesystem::path libexec = dir / "usr/libexec/brisko-ravo";
  std::filesystem::path path_dir = dir / "path";
  InstalledLayout() {
    for (const auto& d : {bin, libexec, path_dir}) std::filesystem::create_directories(d);
  }
  static void put_program(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
};

class PathSetTo {
 public:
  explicit PathSetTo(const std::string& value) {
    // Copied before setenv, which may invalidate the pointer getenv returned; that pointer is null
    // when PATH is unset.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathSetTo() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(ProgramFolder, ToolsAreFoundBesideTheProgramThenInTheInstalledFolderThenOnThePath) {
  struct Case {
    const char* name;
    bool beside, installed, on_path;
    const char* expect;  // "beside", "installed", "path" or "" (not found)
  };
  const Case cases[] = {
      {"all three: the build folder's copy wins", true, true, true, "beside"},
      {"an installation", false, true, true, "installed"},
      {"only on the PATH", false, false, true, "path"},
      {"nowhere", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledLayout layout;
    if (c.beside) InstalledLayout::put_program(layout.bin / "untrunc/untrunc");
    if (c.installed) InstalledLayout::put_program(layout.libexec / "untrunc");
    if (c.on_path) InstalledLayout::put_program(layout.path_dir / "untrunc");
    // Replacing the whole PATH keeps a copy installed on the machine from satisfying the "nowhere"
    // row. Declared after `layout`, it is destroyed first, also on an early return from
    // ASSERT_TRUE.
    PathSetTo path(layout.path_dir.string());
    const auto lookup = look_up_tool_from(layout.bin, "untrunc", "untrunc/untrunc");
    // Holds in every row, even when the tool is found elsewhere or not at all.
    EXPECT_EQ(lookup.expected, layout.bin / "untrunc/untrunc");  // what error texts name
    const std::string expect = c.expect;
    if (expect.empty()) {
      EXPECT_FALSE(lookup.found);
      continue;
    }
    ASSERT_TRUE(lookup.found);
    const auto want = expect == "beside"      ? layout.bin / "untrunc/untrunc"
                      : expect == "installed" ? layout.libexec / "untrunc"
                                              : layout.path_dir / "untrunc";
    EXPECT_EQ(*lookup.found, want);
  }
}

TEST(ProgramFolder, TheInstalledFolderIsFoundFromTheExecutablesOwnFolder) {
  EXPECT_EQ(installed_tools_folder("/usr/bin"), "/usr/libexec/brisko-ravo");
  EXPECT_EQ(installed_tools_folder("/tmp/stage/opt/x/bin"), "/tmp/stage/opt/x/libexec/brisko-ravo");
}

}  // namespace
}  // namespace brisko::program_folder
