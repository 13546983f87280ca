// `get_file_info` through brisko-invoke, checked against the b3sum program.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds the commands to one brisko-invoke process through its standard input and reads one JSON
// reply per line. The files stay in the temporary folder until the end, because b3sum reads them
// again after the process has answered.
TEST(GetFileInfoInvoke, HashesMatchB3sum) {
  brisko::testing::TempDir dir;
  std::string lines;
  const std::vector<std::size_t> sizes = {0, 1, 1024, 1025, 65'537, 7 * 1024 * 1024 + 11};
  for (std::size_t size : sizes) {
    const fs::path file = dir / ("clip_" + std::to_string(size) + ".mp4");
    // The seed depends on the size, so the files do not share their leading bytes.
    std::mt19937 rng(static_cast<unsigned>(size) + 1);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary) << data;
    // dump writes the JSON without line breaks, which keeps a command on one line.
    lines += "get_file_info " + json{{"inputPath", file.string()}}.dump() + "\n";
  }
  auto r = brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string()}, lines);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream replies(r.out);
  // Replies carry no file name to match on before they are checked, so they are expected in the
  // order of the commands.
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string line;
    ASSERT_TRUE(std::getline(replies, line));
    const json reply = json::parse(line);
    ASSERT_TRUE(reply.contains("ok")) << line;
    const fs::path file = dir / ("clip_" + std::to_string(size) + ".mp4");
    auto b3 = brisko::testing::run({"b3sum", "--no-names", file.string()});
    ASSERT_EQ(b3.exit_code, 0) << b3.err;
    EXPECT_EQ(reply["ok"]["file_hash"], b3.out.substr(0, 64));
    EXPECT_EQ(reply["ok"]["file_size"], size);
    EXPECT_EQ(reply["ok"]["file_name"], "clip_" + std::to_string(size));
    EXPECT_EQ(reply["ok"]["file_type"], "mp4");
  }
}

}  // namespace
