// A test whose program runs on a private session bus, with folders of the test's own, so its
// single-instance name and its tray are the test's alone.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/support/services.h"

namespace brisko::e2e {

class PrivateBusTest : public ::testing::Test {
 protected:
  // Skips without an X server; fails when the bus did not come up.
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    dbus_ = std::make_unique<PrivateBus>(dir_.path());
    ASSERT_TRUE(dbus_->ready());
    bus_ = dbus_->address();
  }

  // The program's environment: the private bus and the test's own folders.
  std::map<std::string, std::string> program_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}};
  }

  testing::TempDir dir_;
  std::string bus_;
  std::unique_ptr<PrivateBus> dbus_;
};

}  // namespace brisko::e2e
