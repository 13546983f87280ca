/*
 * Checks the folder paths under controlled environment variables. Each test changes them through
 * an EnvGuard, whose destructor puts the old values back, so later tests see the environment as it
 * was. This works because the folder functions read the variables at every call.
 */
#include "foundation/app_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brisko::app_folders {
namespace {

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Entries are restored oldest first, so a guard sets each name once: a second entry would put
    // back the test's own value.
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // Copied before the change, since setenv may invalidate what getenv returned; nullopt marks
    // unset, as distinct from empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppFolders, FollowXdgVariables) {
  struct Case {
    const char* config_home;
    const char* data_home;
    std::string config;
    std::string data;
  };
  for (const Case& c : {
           Case{"/x/cfg", "/x/data", "/x/cfg/brisko-ravo", "/x/data/brisko-ravo"},
           Case{nullptr, nullptr, "/home/u/.config/brisko-ravo",
                "/home/u/.local/share/brisko-ravo"},
           // Relative or empty values are invalid under XDG and fall back to the defaults.
           Case{"relative/cfg", "", "/home/u/.config/brisko-ravo",
                "/home/u/.local/share/brisko-ravo"},
       }) {
    SCOPED_TRACE(c.config);
    EnvGuard env;
    env.set("HOME", "/home/u");
    env.set("XDG_CONFIG_HOME", c.config_home);
    env.set("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(home(), "/home/u");
    EXPECT_EQ(config_folder(), c.config);
    EXPECT_EQ(data_folder(), c.data);
    EXPECT_EQ(log_folder(), c.data + "/logs");
  }
}

TEST(AppFolders, HomeFallsBackToThePasswordDatabase) {
  EnvGuard env;
  // Without HOME the path comes from the account running the test, so only its form can be
  // checked.
  env.set("HOME", nullptr);
  EXPECT_TRUE(home().is_absolute());
  EXPECT_FALSE(home().empty());
}

}  // namespace
}  // namespace brisko::app_folders
