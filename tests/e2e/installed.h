// The build folder as `cmake --install` lays it out under a temporary DESTDIR, for the tests of
// the installed program and of its package.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {

namespace fs = std::filesystem;

inline constexpr const char* kAppId = "io.brisko.Ravo";

// The build folder installed into DESTDIR=<root> with the prefix /usr, once for the suite.
class Installed {
 public:
  Installed() {
    ::setenv("DESTDIR", root.string().c_str(), 1);
    auto out =
        testing::run({"cmake", "--install", testing::build_dir().string(), "--prefix", "/usr"});
    ::unsetenv("DESTDIR");
    status = out.exit_code;
    log = out.out + out.err;
  }
  fs::path usr() const { return root / "usr"; }
  testing::TempDir dir;
  fs::path root = dir / "root";
  int status = -1;
  std::string log;
};

// The suite's installation, removed with its folder when the suite ends (the tree holds a copy
// of the program: hundreds of megabytes in a sanitizer build).
inline std::unique_ptr<Installed> g_installed;

inline Installed& installed() {
  if (!g_installed) g_installed = std::make_unique<Installed>();
  return *g_installed;
}

// The value of `key` in the [Desktop Entry] group of a desktop file.
inline std::string desktop_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class InstallE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { g_installed.reset(); }
  void SetUp() override { ASSERT_EQ(installed().status, 0) << installed().log; }
};

}  // namespace brisko::e2e
