// The next-run rule in local time: tables under Europe/Berlin (both daylight-saving changes of
// 2025: the clock skips 02:00-03:00 on 30 March and passes it twice on 26 October) and UTC.
#include "src/scheduler/next_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace brisko::scheduler;
using Ms = std::optional<std::uint64_t>;

// Unix ms of a UTC date-time: expectations never go through the code under test.
std::uint64_t utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  // timegm reads the fields as UTC whatever TZ says, so these values stay the same inside any
  // Zone. Months are passed as 1-12.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::uint64_t>(timegm(&tm)) * 1000 + ms;
}

// Sets the process's time zone for one scope and puts the old one back at its end, even when a
// failed assertion leaves the test early. TZ belongs to the whole process, so two of these must
// not overlap on different threads.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv pointed to.
    if (old) old_ = old;
    // Kept apart from the text so that an unset TZ is unset again afterwards, not left as an empty
    // string.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so the C library is told of the
    // change here and again on restoring.
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// One table row: now is in Unix milliseconds, and an empty expected means the schedule has no next
// run.
struct Case {
  const char* what;
  TaskSchedule schedule;
  std::uint64_t now;
  Ms expected;
};

void check(const std::vector<Case>& cases) {
  // EXPECT lets the remaining rows run after a mismatch, and the row's text tells which one
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(calculate_next_execution(c.schedule, c.now), c.expected) << c.what;
  }
}

// Clock texts are Berlin time, while now and the expected values are UTC. The dates can therefore
// differ: 23:10 UTC on 29 March is already 00:10 on 30 March in Berlin, the day without a 02:30.
// In January 08:30 is 07:30 UTC; after the change in March it would be 06:30 UTC.
TEST(NextRun, BerlinAcrossBothDaylightSavingChanges) {
  Zone zone("Europe/Berlin");
  check({
      // Winter (CET = UTC+1).
      {"daily just before", Daily{"08:30"}, utc(2025, 1, 15, 7, 29, 59, 999),
       utc(2025, 1, 15, 7, 30)},
      {"daily at the time is tomorrow", Daily{"08:30"}, utc(2025, 1, 15, 7, 30),
       utc(2025, 1, 16, 7, 30)},
      {"daily with seconds", Daily{"08:30:15"}, utc(2025, 1, 15, 6, 0),
       utc(2025, 1, 15, 7, 30, 15)},
      // 30 March: 02:30 does not exist.
      {"skipped 02:30", Daily{"02:30"}, utc(2025, 3, 29, 23, 10), std::nullopt},
      {"skipped 02:30, day before it", Daily{"02:30"}, utc(2025, 3, 29, 12, 0),
       // today's 02:30 CET has passed; 24 h later is 03:30 CEST on the change day
       utc(2025, 3, 29, 1, 30) + kDayMs},
      {"03:30 exists on the change day", Daily{"03:30"}, utc(2025, 3, 29, 23, 10),
       utc(2025, 3, 30, 1, 30)},
      {"whole day step lands an hour off", Daily{"08:30"}, utc(2025, 3, 29, 8, 0),
       utc(2025, 3, 30, 7, 30)},  // 09:30 CEST
      // 26 October: 02:30 happens twice.
      {"repeated 02:30", Daily{"02:30"}, utc(2025, 10, 25, 22, 10), std::nullopt},
      {"01:30 before the change is unique", Daily{"01:30"}, utc(2025, 10, 25, 22, 10),
       utc(2025, 10, 25, 23, 30)},
      // Late on the change day a whole-day step would land before now and run at once again:
      // the calendar day's clock time is taken instead.
      {"never before now after the set-back", Daily{"00:30"}, utc(2025, 10, 26, 22, 45),
       utc(2025, 10, 26, 23, 30)},
      {"weekly inside the skipped hour", Weekly{0, "02:30"}, utc(2025, 3, 30, 0, 10), std::nullopt},
  });
}

// With no clock changes in UTC, these rows isolate the arithmetic of each kind and its limits:
// equality with now, saturation, weekday wrap-around, and months that lack the day.
TEST(NextRun, KindsUnderUtc) {
  Zone zone("UTC");
  // The weekday matters: for a Monday schedule the day difference is 0, so 08:00 is still today,
  // while 06:00 has passed and moves a full week to 20 January.
  const std::uint64_t mon = utc(2025, 1, 13, 7, 0);  // a Monday
  check({
      {"once delay 0 is now", Once{0}, mon, mon},
      {"once", Once{1500}, mon, mon + 1500},
      {"interval 0 is now", Interval{0}, mon, mon},
      {"interval", Interval{60'000}, mon, mon + 60'000},
      {"once saturates", Once{~0ull}, mon, ~0ull},
      {"cron ignores its text", Cron{"bogus * *"}, mon, mon + 60'000},
      {"date-time equal to now", DateTime{mon}, mon, std::nullopt},
      {"date-time one ms later", DateTime{mon + 1}, mon, mon + 1},
      {"date-time passed", DateTime{mon - 1}, mon, std::nullopt},
      {"daily just before", Daily{"07:00:01"}, mon, utc(2025, 1, 13, 7, 0, 1)},
      {"weekly monday before the time", Weekly{1, "08:00"}, mon, utc(2025, 1, 13, 8, 0)},
      {"weekly monday after the time", Weekly{1, "06:00"}, mon, utc(2025, 1, 20, 6, 0)},
      {"weekly monday from a tuesday", Weekly{1, "08:00"}, utc(2025, 1, 14, 7, 0),
       utc(2025, 1, 20, 8, 0)},
      {"weekly sunday from a saturday", Weekly{0, "08:00"}, utc(2025, 1, 18, 9, 0),
       utc(2025, 1, 19, 8, 0)},
      {"weekday 7", Weekly{7, "08:00"}, mon, std::nullopt},
      {"monthly 31 in april", Monthly{31, "08:00"}, utc(2025, 4, 10, 7, 0), std::nullopt},
      {"monthly 31 january after, february lacks it", Monthly{31, "08:00"}, utc(2025, 1, 31, 9, 0),
       std::nullopt},
      {"monthly 31 january before", Monthly{31, "08:00"}, utc(2025, 1, 31, 7, 0),
       utc(2025, 1, 31, 8, 0)},
      {"monthly into next year", Monthly{15, "08:00"}, utc(2025, 12, 20, 9, 0),
       utc(2026, 1, 15, 8, 0)},
      {"monthly day 0", Monthly{0, "08:00"}, mon, std::nullopt},
      {"beyond the calendar", Once{0}, 9'000'000'000'000'000ull, std::nullopt},
  });
}

// Texts go through a daily schedule, so both reading and range checks are covered. "24:00" reads
// as two numbers and is refused only when it is turned into an instant, whereas "08::30" already
// fails as text.
TEST(NextRun, ClockTexts) {
  Zone zone("UTC");
  // Starting at midnight keeps each valid time in the table later on the same day, so an expected
  // value never depends on the step to tomorrow.
  const std::uint64_t midnight = utc(2025, 1, 13, 0, 0);
  struct T {
    const char* text;
    Ms expected;
  };
  const T cases[] = {
      {"8:5", utc(2025, 1, 13, 8, 5)},
      {"+8:30", utc(2025, 1, 13, 8, 30)},
      {"08:30:00:77", utc(2025, 1, 13, 8, 30)},
      {"08:30:", std::nullopt},
      {"08", std::nullopt},
      {"", std::nullopt},
      {" 08:30", std::nullopt},
      {"-1:30", std::nullopt},
      {"24:00", std::nullopt},
      {"25:00", std::nullopt},
      {"08:60", std::nullopt},
      {"08:30:60", std::nullopt},
      {"08::30", std::nullopt},
      {"99999999999:00", std::nullopt},
  };
  for (const T& c : cases) {
    // Quotes around the text make the empty string and the leading space visible in a failure
    // message.
    EXPECT_EQ(calculate_next_execution(Daily{c.text}, midnight), c.expected)
        << '"' << c.text << '"';
  }
}

TEST(NextRun, TodayTomorrowAndMissedStarts) {
  Zone zone("UTC");
  const std::uint64_t ten = utc(2025, 1, 13, 10, 0);
  // 08:30 has passed by ten o'clock and is still returned: this helper does not move on to the
  // next day as the next-run rule does.
  EXPECT_EQ(daily_time_today("08:30", ten), utc(2025, 1, 13, 8, 30));
  EXPECT_EQ(daily_time_tomorrow("23:30", ten), utc(2025, 1, 14, 23, 30));
  EXPECT_EQ(daily_time_tomorrow("nope", ten), std::nullopt);

  // Builds a task that meets every condition of the missed-start search, so each variation below
  // changes one thing. The daily start is 08:30 UTC.
  auto start = [](std::string id, nlohmann::json params) {
    TaskInfo t;
    t.config.id = std::move(id);
    t.config.command = "show_recording_toolbar_window";
    t.config.schedule = Daily{"08:30:00"};
    t.config.params = std::move(params);
    return t;
  };
  // The third task holds a number under recordingId, which blocks the fallback to its valid
  // recording_id; "rec-c" must stay out of the result.
  std::vector<TaskInfo> tasks = {start("a", {{"recordingId", "rec-a"}}),
                                 start("b", {{"recording_id", "rec-b"}}),
                                 start("c", {{"recordingId", 42}, {"recording_id", "rec-c"}})};
  // 13 January is a Monday, so this task is due at the same moment as the others and is left out
  // only because its schedule is weekly.
  TaskInfo weekly = start("d", {{"recordingId", "rec-d"}});
  weekly.config.schedule = Weekly{1, "08:30"};
  tasks.push_back(weekly);
  // Daily and with a valid id, but its command is not the one that starts a recording, so it must
  // not count as a missed start.
  TaskInfo other = start("e", {{"recordingId", "rec-e"}});
  other.config.command = "stop_recording_with_id";
  tasks.push_back(other);
  const std::uint64_t at = utc(2025, 1, 13, 8, 30);
  // The three checks surround the limit: 400 and exactly 500 ms after the start are still on time,
  // and 501 ms is the first value that counts as missed.
  EXPECT_TRUE(collect_missed_daily_starts(tasks, at + 400).empty());
  EXPECT_TRUE(collect_missed_daily_starts(tasks, at + 500).empty());
  EXPECT_EQ(collect_missed_daily_starts(tasks, at + 501),
            (std::set<std::string>{"rec-a", "rec-b"}));
}

}  // namespace
