// The product configuration file as the pages' commands read it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "libs/brisko-config/config.h"
#include "tests/support/services.h"

namespace {

using namespace brisko::config;

// A temporary folder for one test's files.
struct Fixture {
  brisko::testing::TempDir dir;
  std::string write(const std::string& name, const std::string& text) {
    // Binary mode keeps the bytes as given. The unnamed stream is closed at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
};

// Ids are compared as text, so "017" and "17" are different products. The keys title and extra
// check that unknown entries are ignored at the top level and inside a product.
TEST(ProductConfig, EntriesAreReadInFileOrderAndMatchedAsText) {
  Fixture f;
  auto path = f.write("c.toml", R"(
title = "ignored"
[[software]]
name = "A"
product_id = "017"
distributor_id = "5"
extra = 1
[[software]]
name = "B"
product_id = "17"
distributor_id = "6"
[[software]]
name = "C"
product_id = "17"
distributor_id = "7"
)");
  auto all = load_config(path);
  ASSERT_TRUE(all) << all.error();
  ASSERT_TRUE(*all);
  ASSERT_EQ((*all)->software.size(), 3u);
  EXPECT_EQ(
      brisko::json::to_compact(**all),
      R"({"software":[{"name":"A","product_id":"017","distributor_id":"5"},{"name":"B","product_id":"17","distributor_id":"6"},{"name":"C","product_id":"17","distributor_id":"7"}]})");
  auto one = get_product_config("17", path);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->name, "B") << "the first of two equal ids";
  // "7" occurs only as a distributor id, which the lookup does not consider. The result is a
  // success holding none, hence the dereference before the check.
  EXPECT_FALSE(*get_product_config("7", path));
  // An array of inline tables is read just like repeated [[software]] headers.
  auto inline_form =
      f.write("i.toml", R"(software = [{ name = "X", product_id = "1", distributor_id = "2" }])");
  EXPECT_EQ((*get_product_config("1", inline_form))->name, "X");
  // An empty list is still a configuration, unlike a missing file, which gives none.
  auto empty = f.write("e.toml", "software = []\n");
  EXPECT_TRUE((*load_config(empty))->software.empty());
  EXPECT_FALSE(*get_product_config("1", empty));
}

TEST(ProductConfig, MissingFilesAnswerNothingAndBrokenOnesTheirTexts) {
  Fixture f;
  EXPECT_FALSE(*load_config((f.dir / "none.toml").string()));
  // An explicitly given empty path means no file; it does not fall back to the home folder.
  EXPECT_FALSE(*load_config(std::string()));
  EXPECT_FALSE(*get_product_config("1", (f.dir / "none.toml").string()));
  struct Case {
    std::string text;
    std::string prefix;
    std::string names;
  };
  // The prefix tells which step failed. The byte 0xFF cannot occur in UTF-8, so the last case
  // stops at reading, while the others reach parsing.
  const Case cases[] = {
      {"[[software]]\nname = \"A\"\nproduct_id = 1\ndistributor_id = \"2\"\n",
       "解析配置文件失败: ", "product_id"},
      {"[[software]]\nname = \"A\"\nproduct_id = \"1\"\n", "解析配置文件失败: ", "distributor_id"},
      {"other = 1\n", "解析配置文件失败: ", "software"},
      {"software = [\n", "解析配置文件失败: ", ""},
      {"a = 1\na = 2\n", "解析配置文件失败: ", ""},
      {"software = []\nname = \"\xff\"\n", "读取配置文件失败: ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = f.write("bad" + std::to_string(n++) + ".toml", c.text);
    auto r = load_config(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
    EXPECT_FALSE(get_product_config("1", path)) << "a broken file fails the lookup too";
  }
  // A folder exists, so it passes the check for a missing file and is refused when read.
  auto folder = load_config(f.dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取配置文件失败: ")) << folder.error();
}

// Each case passes the limit of 64 on its second line: the key at its 64th dot, the header at its
// 63rd, since its first part already counts, and the bracket runs at their 64th bracket.
TEST(ProductConfig, DeepNestingIsRefusedBeforeParsing) {
  Fixture f;
  std::string key = "a";
  for (int i = 0; i < 50000; ++i) key += ".a";
  const std::string refused =
      "解析配置文件失败: keys or tables nested deeper than 64 levels at line 2";
  const std::string cases[] = {
      // A dotted key this long overflowed the parser's stack.
      "software = []\n" + key + " = 1\n",
      "software = []\n[" + key + "]\n",
      "software = []\nx = " + std::string(100, '[') + std::string(100, ']') + "\n",
      "software = []\nx = " + std::string(100, '{') + "\n",
  };
  for (const auto& text : cases) {
    auto r = load_config(f.write("deep.toml", text));
    ASSERT_FALSE(r) << text.substr(0, 40);
    // Comparing the whole text shows that the depth check answered and not the parser, which would
    // also reject the unclosed braces of the last case.
    EXPECT_EQ(r.error(), refused);
  }
  // Dots and brackets in strings, comments and numbers nest nothing.
  const std::string dots(5000, '.');
  // The values of x nest 21 arrays, well below the limit. The escaped quote in distributor_id must
  // not end the string early, or the dots after it would be scanned as TOML.
  auto fine =
      f.write("dots.toml",
              "# " + dots + "[[[\n[[software]]\nname = \"" + dots + "\"\nproduct_id = '''" + dots +
                  "{{'''\n" + "distributor_id = \"\\\"" + dots + "\"\nx = [" +
                  std::string(20, '[') + "1.5" + std::string(20, ']') + "]\n\"q.q\".b.c = 1.25\n");
  auto r = load_config(fine);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)->software.size(), 1u);
  EXPECT_EQ((*r)->software[0].name, dots);
  EXPECT_EQ((*r)->software[0].product_id, dots + "{{");
  EXPECT_EQ((*r)->software[0].distributor_id, "\"" + dots);
}

TEST(ProductConfig, OnlyARegularFileOfSaneSizeIsRead) {
  Fixture f;
  const std::string fifo = (f.dir / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO no one writes blocked the read for ever, a device never ended.
  EXPECT_EQ(load_config(fifo), brisko::fail("读取配置文件失败: not a regular file"));
  EXPECT_EQ(load_config("/dev/zero"), brisko::fail("读取配置文件失败: not a regular file"));
  // The text is valid TOML of 1048592 bytes, 16 more than 1 MiB, so size is the only reason to
  // refuse it.
  const std::string big = f.write("big.toml", "software = []\n# " + std::string(1 << 20, 'x'));
  EXPECT_EQ(load_config(big), brisko::fail("读取配置文件失败: file is larger than 1 MiB"));
}

TEST(ProductConfig, TheDefaultPlaceIsInTheHomeFolder) {
  Fixture f;
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", f.dir.path().c_str(), 1);
  // An output stream does not create folders, so this one must exist before the file is written.
  std::filesystem::create_directories(f.dir / ".brisko");
  f.write(".brisko/config.toml",
          "[[software]]\nname = \"H\"\nproduct_id = \"9\"\ndistributor_id = \"3\"\n");
  auto r = get_product_config("9", std::nullopt);
  // HOME is put back before the assertions, since a failed ASSERT leaves the test at once and
  // later tests would see the temporary folder.
  setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->distributor_id, "3");
}

}  // namespace
