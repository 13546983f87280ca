/*
 * Exercises the logger end to end: records are written through the level functions and the files
 * they produce are read back and compared byte for byte. The logger is process-wide state, so the
 * fixture points it at its own folder before each test and resets it afterwards. Time comes from
 * `now_`, which tests advance by hand, so stamps and rotated file names are exact. The LogBudget
 * test needs no fixture because it passes its times in directly.
 */
#include "foundation/log.h"
#include "foundation/log_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/services.h"

namespace brisko::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

using testing::names_in;
using testing::read_text;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected strings are written in UTC, while records are stamped in local time. `tzset`
    // makes the C library take up the changed variable, and setting it here also undoes the zone
    // left by LocalTimeStamps.
    setenv("TZ", "UTC", 1);
    tzset();
    now_ = sys_days{2025y / March / 7} + 9h + 5min;
    // The clock reads `now_` through `this` at each call, so moving `now_` affects the next record
    // without another `set_clock`.
    set_clock([this] { return now_; });
    configure_file(102'400);
  }
  void TearDown() override {
    // The installed clock points into this fixture, so it must go before the fixture is destroyed.
    // The default configuration has an empty folder, which ends writing to this test's file.
    set_clock({});
    configure(Config{});
  }
  // Tests call this again after SetUp to change the limit; the whole configuration is replaced, so
  // the level returns to Info and the rotated file count to 5.
  void configure_file(std::size_t max_size, bool to_stdout = false) {
    Config c;
    c.folder = dir_.path();
    c.to_stdout = to_stdout;
    c.max_file_size_bytes = max_size;
    configure(c);
  }
  fs::path current() const { return dir_ / "brisko.log"; }

  testing::TempDir dir_;
  system_clock::time_point now_;
};

TEST_F(LogTest, RecordLineFormatGoesToConsoleThenFile) {
  configure_file(102'400, /*to_stdout=*/true);
  ::testing::internal::CaptureStdout();
  info("recorder_lib", "✅ 启动 {}", 42);
  // 09:05:00 plus 13:55:59 gives 23:00:59, so the second record shows that the clock is read per
  // record and the hour has 24-hour form.
  now_ += 13h + 55min + 59s;
  error("recorder_lib::models::screen::manager", "bad");
  std::string console = ::testing::internal::GetCapturedStdout();
  const std::string expected =
      "[2025-03-07][09:05:00][INFO][recorder_lib] ✅ 启动 42\n"
      "[2025-03-07][23:00:59][ERROR][recorder_lib::models::screen::manager] bad\n";
  EXPECT_EQ(console, expected);
  EXPECT_EQ(read_text(current()), expected);
}

// The configured level is Info (3): Warn (2) passes, Debug (4) and Trace (5) do not. The file
// holding exactly one line proves that the dropped records left nothing behind.
TEST_F(LogTest, InfoLevelDropsDebugAndTraceAndKeepsWarn) {
  debug("recorder_lib", "capture engine supported");
  trace("recorder_lib", "t");
  warn("recorder_lib", "w");
  EXPECT_EQ(read_text(current()), "[2025-03-07][09:05:00][WARN][recorder_lib] w\n");
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Info));
}

TEST_F(LogTest, LocalTimeStamps) {
  // POSIX zone strings count hours west of UTC as positive, so the minus sign means east: 09:05
  // becomes 10:05.
  setenv("TZ", "CET-1", 1);  // one hour east of UTC, no daylight saving
  tzset();
  EXPECT_EQ(format_record(now_, Level::Info, "t", "m"), "[2025-03-07][10:05:00][INFO][t] m\n");
}

// The file is rotated before a write when it is not empty and the write would take it past the
// largest size.
TEST_F(LogTest, SizeCheckBeforeEachWrite) {
  // This record is 43 bytes long: 32 up to the message, 10 of message and the newline. With
  // 102,357 bytes present it fills the file to exactly 102,400 and stays; one byte more rotates.
  const std::string record = format_record(now_, Level::Info, "t", "0123456789");
  struct Case {
    std::size_t existing_bytes;
    bool rotates;
  };
  for (const Case& c : {Case{102'390, true}, Case{102'400 - record.size(), false},
                        Case{102'400 - record.size() + 1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.existing_bytes);
    // The clock stands still, so a rotated file left by one case would have the name the next case
    // uses. The logger is not configured again, so it has to notice the replaced file by itself.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    std::ofstream(current()) << std::string(c.existing_bytes, 'x');
    info("t", "0123456789");
    if (c.rotates) {
      EXPECT_EQ(read_text(current()), record) << "the record is the first line of the new file";
      EXPECT_EQ(fs::file_size(dir_ / "brisko_2025-03-07_09-05-00.log"), c.existing_bytes);
    } else {
      EXPECT_EQ(fs::file_size(current()), c.existing_bytes + record.size());
      EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"brisko.log"});
    }
  }
}

// Rotating an empty file would gain nothing, so a 533-byte record goes into it despite the limit
// of 100. The next write then rotates it.
TEST_F(LogTest, EmptyFileTakesAnOversizedRecordWhole) {
  configure_file(100);
  const std::string big(500, 'b');
  info("t", "{}", big);
  EXPECT_EQ(read_text(current()), format_record(now_, Level::Info, "t", big));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"brisko.log"});
  now_ += 1s;
  info("t", "next");
  EXPECT_EQ(read_text(current()), format_record(now_, Level::Info, "t", "next"));
  // The rotated file is named after the moment of rotation, 09:05:01, although the record inside
  // is stamped 09:05:00.
  EXPECT_EQ(fs::file_size(dir_ / "brisko_2025-03-07_09-05-01.log"),
            format_record(now_, Level::Info, "t", big).size());
}

TEST_F(LogTest, SixRotationsKeepTheFiveNewest) {
  configure_file(10);  // every write after the first rotates
  info("t", "first");
  for (int i = 1; i <= 6; ++i) {
    // A new second for each write gives each rotation its own name. Rotations happen at 09:05:01
    // to 09:05:06, and the sixth pushes out the file of 09:05:01.
    now_ += 1s;
    info("t", "record {}", i);
  }
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{
                "brisko.log", "brisko_2025-03-07_09-05-02.log", "brisko_2025-03-07_09-05-03.log",
                "brisko_2025-03-07_09-05-04.log", "brisko_2025-03-07_09-05-05.log",
                "brisko_2025-03-07_09-05-06.log"}));
  // Each rotated file holds the record written just before it was rotated.
  EXPECT_EQ(read_text(dir_ / "brisko_2025-03-07_09-05-06.log"),
            format_record(now_ - 1s, Level::Info, "t", "record 5"));
  EXPECT_EQ(read_text(current()), format_record(now_, Level::Info, "t", "record 6"));
}

// Five of the seven names have the rotated form. The rotation adds a sixth, so the one from 2020
// goes, although it was not the first created. The `.bak` file and the `other_` file neither count
// nor get deleted.
TEST_F(LogTest, OldestByTimeStampTextIsDeletedFirst) {
  // Rotated files left by an earlier run, out of creation order; names that do not match the
  // rotated form are left alone.
  for (const char* n : {"brisko_2024-12-31_23-59-59.log", "brisko_2020-01-01_00-00-00.log",
                        "brisko_2025-01-01_00-00-00.log", "brisko_2023-06-01_12-00-00.log",
                        "brisko_2022-06-01_12-00-00.log", "other_2000-01-01_00-00-00.log",
                        "brisko_2021-01-01_00-00-00.log.bak"}) {
    std::ofstream(dir_ / n) << "old\n";
  }
  configure_file(10);
  std::ofstream(current()) << "full already\n";
  info("t", "x");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{
                "brisko.log", "brisko_2021-01-01_00-00-00.log.bak",
                "brisko_2022-06-01_12-00-00.log", "brisko_2023-06-01_12-00-00.log",
                "brisko_2024-12-31_23-59-59.log", "brisko_2025-01-01_00-00-00.log",
                "brisko_2025-03-07_09-05-00.log", "other_2000-01-01_00-00-00.log"}));
}

// The second rotation finds its target name taken. The file already there moves to `.bak` and the
// newer one takes the plain name, so no record is lost.
TEST_F(LogTest, TwoRotationsInOneSecondKeepTheFirstAsBak) {
  configure_file(10);
  info("t", "one");
  info("t", "two");    // rotation 1
  info("t", "three");  // rotation 2, same second
  const std::string rotated = "brisko_2025-03-07_09-05-00.log";
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"brisko.log", rotated, rotated + ".bak"}));
  EXPECT_EQ(read_text(dir_ / (rotated + ".bak")), format_record(now_, Level::Info, "t", "one"));
  EXPECT_EQ(read_text(dir_ / rotated), format_record(now_, Level::Info, "t", "two"));
  EXPECT_EQ(read_text(current()), format_record(now_, Level::Info, "t", "three"));
}

// A logger that kept writing to its old open file would put "b" into the deleted one; the name has
// to exist again and hold "b" alone.
TEST_F(LogTest, FileDeletedByAnotherProcessIsCreatedAgain) {
  info("t", "a");
  fs::remove(current());
  info("t", "b");
  EXPECT_EQ(read_text(current()), format_record(now_, Level::Info, "t", "b"));
}

TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
  // The 400 records of about 138 bytes far exceed 4,000 bytes, so rotations happen while other
  // threads are writing.
  configure_file(4'000);
  const std::string body(100, 'z');
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) info("t", "{} {} {}", t, i, body);
    });
  }
  // Destroying a jthread joins it, so all writing is over before the files are read. `now_` is not
  // changed while the threads run, since the clock reads it without a lock.
  threads.clear();
  std::size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    std::istringstream in(read_text(e.path()));
    for (std::string line; std::getline(in, line); ++lines) {
      EXPECT_TRUE(line.starts_with("[2025-03-07][09:05:00][INFO][t] ")) << line;
      EXPECT_TRUE(line.ends_with(body)) << line;
    }
  }
  // Five rotated files of up to 4,000 bytes plus the current one hold the newest records only.
  EXPECT_GT(lines, 0u);
}

}  // namespace
TEST(LogBudget, LetsAFewLinesThroughPerWindowAndCountsTheRest) {
  LogBudget budget(2, 1s);
  const auto t0 = LogBudget::Clock::time_point{} + 100s;
  // `take` returns an optional, so comparing with 0 also demands that the line was let through;
  // EXPECT_FALSE below means empty, not a count of zero.
  EXPECT_EQ(budget.take(t0), 0u);
  EXPECT_EQ(budget.take(t0 + 10ms), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(budget.take(t0 + 20ms));
  // A window ends at exactly its length: 1s - 0s >= 1s opens a new one. Handing out the 1000
  // resets the count, so the next line reports 0.
  EXPECT_EQ(budget.take(t0 + 1s), 1000u) << "the next window's first line tells the held-back";
  EXPECT_EQ(budget.take(t0 + 1100ms), 0u);
  EXPECT_FALSE(budget.take(t0 + 1200ms));
  // The line refused at 1200 ms is reported however much later the next one comes.
  EXPECT_EQ(budget.take(t0 + 60s), 1u);
}

}  // namespace brisko::log
