// Opening folders, files and addresses through xdg-open, whose answer is its exit status: an
// xdg-open that finds no file manager must not be taken for a folder that opened. The xdg-open
// here is a script on a PATH of its own, in the ways the real one ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/shell/opener.h"
#include "tests/support/services.h"

namespace brisko::shell {
namespace {

namespace fs = std::filesystem;

// PATH set to one folder (then the system's, for the tools a script uses) while it lives.
class FakePath {
 public:
  explicit FakePath(const fs::path& folder, bool keep_system = true) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    const std::string value = keep_system ? folder.string() + ":/usr/bin:/bin" : folder.string();
    ::setenv("PATH", value.c_str(), 1);
  }
  ~FakePath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An xdg-open that writes its argument to `seen` and then runs `body`.
void write_xdg_open(const fs::path& bin, const fs::path& seen, const std::string& body) {
  fs::create_directories(bin);
  const fs::path script = bin / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << "'\n"
                        << body << "\n";
  ::chmod(script.c_str(), 0755);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Opener, XdgOpensExitStatusIsTheAnswer) {
  testing::TempDir dir;
  const fs::path folder = dir / "录屏";
  const fs::path file = folder / "a.mp4";
  fs::create_directories(folder);
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string body;
    fs::path target;
    std::optional<std::string> error;  // none: opened
  };
  const std::string no_method =
      "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3";
  const Case cases[] = {
      {"no file manager", no_method, folder,
       "未找到可以打开文件夹的文件管理器: " + folder.string()},
      {"no program for the file", no_method, file, "未找到可以打开它的程序: " + file.string()},
      {"the program failed", "exit 4", folder, "打开它的程序未能打开: " + folder.string()},
      {"a bad call", "exit 1", folder, "xdg-open 未能打开（退出码 1）: " + folder.string()},
      {"opened and returned", "exit 0", folder, std::nullopt},
      {"opened and still open", "exec sleep 4", folder, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = dir / "bin";
    const fs::path seen = dir / "seen.txt";
    fs::remove(seen);
    write_xdg_open(bin, seen, c.body);
    FakePath path(bin);
    const auto started = std::chrono::steady_clock::now();
    // The folder named through a detour: xdg-open gets it in its plain form.
    const auto r = c.target == folder ? open_path((folder / "." / ".." / "录屏").string())
                                      : open_path(c.target.string());
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(read(seen), c.target.string());
    EXPECT_LT(took, std::chrono::seconds(4)) << "a handler that stays open is not waited for";
  }
}

TEST(Opener, RevealOpensTheFolderAndAddressesGoThroughTheSameCheck) {
  testing::TempDir dir;
  const fs::path file = dir / "clip.mp4";
  std::ofstream(file) << "x";
  const fs::path bin = dir / "bin";
  const fs::path seen = dir / "seen.txt";
  write_xdg_open(bin, seen, "exit 3");
  FakePath path(bin);
  const auto revealed = reveal_in_folder(file.string());
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), "未找到可以打开文件夹的文件管理器: " + dir.path().string());
  const auto url = open_url("https://example.org/help");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "未找到可以打开它的程序: https://example.org/help");
  EXPECT_EQ(read(seen), "https://example.org/help");
  // Refused before anything is started.
  fs::remove(seen);
  EXPECT_FALSE(open_url("file:///etc/passwd"));
  EXPECT_FALSE(open_path("relative/path"));
  EXPECT_FALSE(fs::exists(seen));
}

TEST(Opener, NoXdgOpenAtAllIsSaid) {
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  FakePath path(dir / "empty", false);
  const auto r = open_path(dir.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("无法启动 xdg-open: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace brisko::shell
