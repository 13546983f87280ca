// The set-up step's markers and time texts, in a private
// application-data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "src/lib/setup.h"
#include "tests/support/services.h"

namespace brisko::lib {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a temporary folder for each test, so the markers never land in the
// user's own data; TearDown puts the earlier environment back.
class SetupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the pointer from getenv may go stale once setenv changes the
    // variable.
    if (old != nullptr) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      // A variable that was absent before is removed again, not left behind as an empty one.
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  fs::path folder() const { return dir_ / "brisko-ravo"; }
  std::string read(const char* name) const {
    std::ifstream in(folder() / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void write(const char* name, const std::string& text) {
    // An ofstream does not create missing folders, so the folder has to exist first.
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << text;
  }

  testing::TempDir dir_;
  std::optional<std::string> old_;
};

TEST_F(SetupFiles, HelpMarkerIsTakenOnce) {
  EXPECT_FALSE(take_show_help_marker());
  write_show_help_marker();  // creates the folder too
  EXPECT_EQ(read(kShowHelpMarker), "1");
  EXPECT_TRUE(take_show_help_marker());
  EXPECT_FALSE(fs::exists(folder() / kShowHelpMarker));
  EXPECT_FALSE(take_show_help_marker());
}

TEST_F(SetupFiles, FirstLaunchIsTheAbsenceOfTheCompletionMarker) {
  EXPECT_TRUE(is_first_launch());
  write(kFirstLaunchMarker, "First launch completed at: x");
  EXPECT_FALSE(is_first_launch());
}

TEST(LocalTimeText, DateTimeFractionAndOffset) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library rereads TZ here, so the conversions below use the new zone.
  tzset();
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / 3 / 7} + hours{1} + minutes{5};  // 09:05 at +08:00
  EXPECT_EQ(local_time_text(base), "2025-03-07 09:05:00 +08:00");
  EXPECT_EQ(local_time_text(base + milliseconds{120}), "2025-03-07 09:05:00.120 +08:00");
  EXPECT_EQ(local_time_text(base + microseconds{1}), "2025-03-07 09:05:00.000001 +08:00");
  // This needs a system clock that ticks in nanoseconds; with a coarser one the sum would not
  // convert to its time_point.
  EXPECT_EQ(local_time_text(base + nanoseconds{7}), "2025-03-07 09:05:00.000000007 +08:00");
  setenv("TZ", "America/St_Johns", 1);  // a half-hour offset west of UTC
  tzset();
  // 01:05 UTC less 3:30 is 21:35 on the day before, less 2:30 it is 22:35; the pattern accepts
  // both offsets.
  EXPECT_TRUE(
      std::regex_match(local_time_text(base), std::regex(R"(2025-03-06 2\d:35:00 -0[23]:30)")))
      << local_time_text(base);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // TZ was unset before, so it is removed, and the last tzset makes the C library drop the test
    // zone.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace brisko::lib
