// A test suite whose tests share one program, started through WebKitWebDriver before the
// suite's first test and ended after its last.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/support/services.h"

namespace brisko::e2e {

// `Suite` (the derived fixture) may hide `program_env(dir)`: the program's added environment,
// asked for once the suite's folder `dir` exists, so it may prepare files there; when it sets
// `setup_error_`, the program is not started and every test fails with that text.
template <class Suite>
class DriverSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::have_x11()) return;
    dir_ = new testing::TempDir();
    const auto env = Suite::program_env(dir_->path());
    if (!setup_error_.empty()) return;  // what the suite prepares for the program failed
    session_ = start_driver_session(dir_->path(), env);
    driver_ = session_.driver;
    wd_ = session_.wd;
    setup_error_ = session_.error;
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) end_driver_session(session_, dir_->path());
    delete dir_;
    wd_ = nullptr;
    driver_ = nullptr;
    dir_ = nullptr;
  }

  // Skips without an X server; fails when the program did not start.
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static std::map<std::string, std::string> program_env(const std::filesystem::path&) { return {}; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline Child* driver_ = nullptr;
  static inline WebDriver* wd_ = nullptr;
  static inline DriverSession session_;
  static inline std::string setup_error_;
};

}  // namespace brisko::e2e
