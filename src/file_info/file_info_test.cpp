/*
 * Checks file descriptions, size texts and the folder choice on real temporary files and with
 * scripted dialogs. Expected hashes come from the b3sum program, which has to be runnable, or from
 * a fixed digest of "abc". The folder tests start the runtime before they wait on the coroutine,
 * and afterwards clear the picker, which would otherwise stay installed for later tests. The last
 * test sends both commands through the router, so it also covers argument names and the JSON form.
 */
#include "src/file_info/file_info.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::file_info {
namespace {

namespace fs = std::filesystem;

// Keeps the 64 hexadecimal digits and drops the line end after them. A failed run is recorded
// without stopping the test, and the hash comparison then fails as well.
std::string b3sum_of(const fs::path& file) {
  auto r = brisko::testing::run({"b3sum", "--no-names", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

// The same seed and size give the same bytes, so a failure can be repeated.
void write_random(const fs::path& file, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(file, std::ios::binary) << data;
}

TEST(GetFileInfo, MatchesB3sumAtReadBoundaries) {
  testing::TempDir dir;
  // The sizes lie around two edges: 1024 bytes is one BLAKE3 chunk, and 65536 is exactly one read
  // buffer, so 65537 needs a second read for a single byte. The last size takes many reads and
  // ends in a partial one.
  for (std::size_t size : {0u, 1u, 1024u, 1025u, 65'536u, 65'537u, 5u * 1024 * 1024 + 3}) {
    SCOPED_TRACE(size);
    const fs::path file = dir / ("data_" + std::to_string(size) + ".bin");
    write_random(file, size, static_cast<unsigned>(size));
    auto info = get_file_info(file.string());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->file_size, size);
    EXPECT_EQ(info->file_hash, b3sum_of(file));
    EXPECT_EQ(info->file_name, "data_" + std::to_string(size));
    EXPECT_EQ(info->file_type, "bin");
  }
}

TEST(GetFileInfo, NameAndExtensionAndCompactJson) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string stem;
    std::string type;
  };
  // "clip." has an empty extension and still succeeds. In "..x" the last dot is at index 1, not 0,
  // so the stem is "." and the extension "x". Letter case is kept as it is.
  for (const Case& c : std::vector<Case>{{"clip.final.mp4", "clip.final", "mp4"},
                                         {"clip.", "clip", ""},
                                         {"Video.MKV", "Video", "MKV"},
                                         {"..x", ".", "x"},
                                         {"录屏 1.mp4", "录屏 1", "mp4"}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name) << "";
    auto info = get_file_info((dir / c.name).string());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->file_name, c.stem);
    EXPECT_EQ(info->file_type, c.type);
  }
  std::ofstream(dir / "a.txt") << "abc";
  // Compares the whole text, so the order of the fields and the absence of spaces are fixed too.
  EXPECT_EQ(json::to_compact(get_file_info((dir / "a.txt").string()).value()),
            "{\"file_name\":\"a\",\"file_type\":\"txt\",\"file_size\":3,\"file_hash\":"
            "\"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85\"}");
}

TEST(GetFileInfo, ErrorTexts) {
  testing::TempDir dir;
  std::ofstream(dir / ".bashrc") << "x";
  std::ofstream(dir / "README") << "x";
  // The dot in the folder's name gets it past the extension check, so the failure comes from the
  // hash step.
  fs::create_directories(dir / "folder.d");
  // A FIFO no one writes held the command for ever; a device is hashed without end.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  // stat and open follow the link, so the ".mp4" name passes the first checks and the device
  // behind it is refused by its type.
  fs::create_symlink("/dev/zero", dir / "zero.mp4");
  struct Case {
    std::string path;
    std::string error;
  };
  // The prefixes show which step failed. README and .bashrc exist but fail on their names alone;
  // the last three pass stat and fail while hashing, so they carry two prefixes.
  for (const Case& c : std::vector<Case>{
           {(dir / "missing.mp4").string(), "无法读取文件信息: No such file or directory"},
           {(dir / "README").string(), "无法获取文件扩展名: " + (dir / "README").string()},
           {(dir / ".bashrc").string(), "无法获取文件扩展名: " + (dir / ".bashrc").string()},
           {"/", "无法获取文件名: /"},
           {"", "无法获取文件名: "},
           {(dir / "folder.d").string(), "计算文件哈希值失败: 读取文件失败: Is a directory"},
           {(dir / "pipe.mp4").string(), "计算文件哈希值失败: 打开文件失败: not a regular file"},
           {(dir / "zero.mp4").string(), "计算文件哈希值失败: 打开文件失败: not a regular file"},
       }) {
    SCOPED_TRACE(c.path);
    auto info = get_file_info(c.path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.error);
  }
  // Called directly, the hash function reports without the prefix that get_file_info adds.
  EXPECT_EQ(compute_file_hash(dir / "missing").error(), "打开文件失败: No such file or directory");
}

TEST(FormatFileSize, UnitsAndRounding) {
  struct Case {
    std::uint64_t size;
    const char* text;
  };
  // 1152 / 1024 is exactly 1.125, a tie that goes to the even digit, while 1160 / 1024 = 1.1328
  // rounds to 1.13. The values one byte below a unit show that "1024.00" does not move up to the
  // next unit.
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KB"},
                        Case{1152, "1.12 KB"}, Case{1160, "1.13 KB"}, Case{1'048'575, "1024.00 KB"},
                        Case{1'048'576, "1.00 MB"}, Case{1'073'741'823, "1024.00 MB"},
                        Case{1'073'741'824, "1.00 GB"}, Case{5'905'580'032ull, "5.50 GB"}}) {
    EXPECT_EQ(format_size_bytes(c.size), c.text) << c.size;
  }
}

TEST(FormatFileSize, ReadsTheFileAndAnswersZeroWhenItCannot) {
  testing::TempDir dir;
  const fs::path sparse = dir / "big.mp4";
  std::ofstream(sparse) << "";
  fs::resize_file(sparse, 1'073'741'824);  // sparse: takes no disk space
  EXPECT_EQ(format_file_size(sparse), "1.00 GB");
  // 1152 bytes are the tie case again, this time with the size read from disk.
  std::ofstream(dir / "small") << std::string(1152, 'x');
  EXPECT_EQ(format_file_size(dir / "small"), "1.12 KB");
  EXPECT_EQ(format_file_size(dir / "missing"), "0 B");
}

class SelectDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::start(1); }
  void TearDown() override {
    // Drops the scripted dialog, whose lambda refers to locals of the finished test.
    set_folder_picker({});
    runtime::stop();
  }
};

TEST_F(SelectDirectoryTest, AnswersTheChosenFolderOrTheCancelText) {
  std::string seen_title;
  struct Case {
    std::optional<std::string> answer;
    Result<std::string> expected;
  };
  // The third answer holds bytes that are not UTF-8: a folder was chosen, but its path cannot be
  // returned as text.
  for (const Case& c : std::vector<Case>{
           {std::string("/home/u/视频"), std::string("/home/u/视频")},
           {std::nullopt, fail("未选择目录")},
           {std::string("/home/u/\xff\xfe"), fail("路径转换失败")},
       }) {
    // The dialog answers from another thread, as the shell's main loop would.
    set_folder_picker([&](const std::string& title, auto done) {
      seen_title = title;
      // Callback and answer are captured by value because the detached thread may still be running
      // when block_on has returned and the loop has moved on.
      std::thread([done, answer = c.answer] { done(answer); }).detach();
    });
    EXPECT_EQ(runtime::block_on(select_directory()), c.expected);
    EXPECT_EQ(seen_title, "选择保存目录");
  }
}

TEST_F(SelectDirectoryTest, WithoutADialogFacilityAnswersAClearError) {
  // No picker is installed and the shell is not running, so the call has to end with an error
  // instead of waiting for an answer.
  EXPECT_EQ(runtime::block_on(select_directory()),
            Result<std::string>(fail("没有可用的目录选择对话框")));
}

}  // namespace
}  // namespace brisko::file_info

#include "foundation/ipc/router.h"
#include "src/file_info/commands.h"

namespace brisko::file_info {
namespace {

// The path has to be passed as "inputPath", the name given at registration. A failed command gives
// ok as false and the plain error text.
TEST(FileInfoCommands, ThroughTheRouter) {
  runtime::start(1);
  ipc::CommandTable table;
  register_file_info_commands(table);
  ipc::StateStore states;
  auto app = std::make_shared<ipc::AppHandle>();
  testing::TempDir dir;
  std::ofstream(dir / "clip.mp4") << "abc";
  auto r = ipc::call(table, states, app, "get_file_info",
                     nlohmann::json{{"inputPath", (dir / "clip.mp4").string()}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text,
            "{\"file_name\":\"clip\",\"file_type\":\"mp4\",\"file_size\":3,\"file_hash\":"
            "\"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85\"}");
  // This picker answers inside the call itself, before the coroutine has finished suspending,
  // which works because the completion is posted and not run in place.
  set_folder_picker([](const std::string&, auto done) { done(std::nullopt); });
  r = ipc::call(table, states, app, "select_directory");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "未选择目录");
  set_folder_picker({});
  runtime::stop();
}

}  // namespace
}  // namespace brisko::file_info
