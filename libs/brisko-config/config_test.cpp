// The product configuration file as the pages' commands read it.
#include <gtest/gtest.h>

#include <fstream>

#include "libs/brisko-config/config.h"
#include "tests/support/services.h"

namespace {

using namespace brisko::config;

struct Fixture {
  brisko::testing::TempDir dir;
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
};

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
  EXPECT_FALSE(*get_product_config("7", path));
  auto inline_form =
      f.write("i.toml", R"(software = [{ name = "X", product_id = "1", distributor_id = "2" }])");
  EXPECT_EQ((*get_product_config("1", inline_form))->name, "X");
  auto empty = f.write("e.toml", "software = []\n");
  EXPECT_TRUE((*load_config(empty))->software.empty());
  EXPECT_FALSE(*get_product_config("1", empty));
}

TEST(ProductConfig, MissingFilesAnswerNothingAndBrokenOnesTheirTexts) {
  Fixture f;
  EXPECT_FALSE(*load_config((f.dir / "none.toml").string()));
  EXPECT_FALSE(*load_config(std::string()));
  EXPECT_FALSE(*get_product_config("1", (f.dir / "none.toml").string()));
  struct Case {
    std::string text;
    std::string prefix;
    std::string names;
  };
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
  auto folder = load_config(f.dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取配置文件失败: ")) << folder.error();
}

TEST(ProductConfig, TheDefaultPlaceIsInTheHomeFolder) {
  Fixture f;
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", f.dir.path().c_str(), 1);
  std::filesystem::create_directories(f.dir / ".brisko");
  f.write(".brisko/config.toml",
          "[[software]]\nname = \"H\"\nproduct_id = \"9\"\ndistributor_id = \"3\"\n");
  auto r = get_product_config("9", std::nullopt);
  setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->distributor_id, "3");
}

}  // namespace
