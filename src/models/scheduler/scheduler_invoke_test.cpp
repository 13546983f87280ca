// Scheduled recordings end to end through brisko-invoke (the program's router without a
// window): a daily task starts and stops a real recording by itself, the after-recording action
// reaches the recording power backend only once the file is written, and a recording the user
// started is left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for the children of this test and restores it after.
class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~Env() {
    // A variable that was unset before is removed again, not left behind as an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// "HH:MM:SS" in UTC, `ahead` seconds from now.
std::string utc_clock_in(int ahead) {
  // Only the time of day survives: 3 seconds ahead of 23:59:58 gives "00:00:01", which belongs to
  // the next day.
  const std::time_t t = std::time(nullptr) + ahead;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// Builds one input line for brisko-invoke: the command name, a space and its arguments as JSON.
// dump() without an indent keeps the JSON on a single line, so the newline at the end is the only
// one.
std::string add_task_line(const std::string& id, const json& schedule, const std::string& command,
                          const json& params) {
  json config = {{"id", id},           {"name", "定时录制"}, {"schedule", schedule},
                 {"command", command}, {"params", params},   {"maxRetries", 0},
                 {"enabled", true}};
  return "scheduler_add_task " + json{{"config", config}}.dump() + "\n";
}

// Zero means that the file could not be examined. Any timestamp compares as later than that, so
// the tests look at the file through one_recording first.
std::uint64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Gives each test its own home, configuration folder and power log inside a temporary directory.
// `dir` must stay the first member: the variables below are built from its path, and since members
// are destroyed in reverse order, they are restored before the directory object goes.
class ScheduledRecordingInvoke : public ::testing::Test {
 protected:
  brisko::testing::TempDir dir;
  Env home{"HOME", (dir / "home").string()};
  Env config{"XDG_CONFIG_HOME", (dir / "config").string()};
  // Matches utc_clock_in, so that a clock time in a task means the same moment to the child
  // process.
  Env tz{"TZ", "UTC"};
  Env power{"BRISKO_POWER_RECORD", (dir / "power.log").string()};

  // All lines are handed over in one go, so a test that waits for a scheduled task puts its
  // waiting into the input as a `sleep` line.
  brisko::testing::RunOutput invoke(const std::string& lines) {
    return brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string()}, lines);
  }
  fs::path recordings() const { return dir / "home" / "Desktop" / "brisko录屏文件"; }

  // The one recording file of the recordings folder, checked with ffprobe; its length in s.
  double one_recording(const std::string& log) {
    std::vector<fs::path> files;
    if (fs::exists(recordings())) {
      for (const auto& e : fs::directory_iterator(recordings())) files.push_back(e.path());
    }
    // EXPECT is used because a fatal assertion cannot return from a function with a result. The 0
    // returned on failure then misses the callers' lower bound of 2 seconds as well.
    EXPECT_EQ(files.size(), 1u) << log;
    if (files.size() != 1) return 0;
    // Kept for the callers, which compare the file's modification time with the power request.
    file = files[0];
    EXPECT_TRUE(file.filename().string().starts_with("scheduled_recording_")) << file;
    const json probe = brisko::testing::ffprobe(file.string());
    EXPECT_FALSE(probe.is_null()) << log;
    if (probe.is_null()) return 0;
    // ffprobe writes the duration as a JSON string, hence the conversion.
    return std::stod(probe["format"]["duration"].get<std::string>());
  }
  std::vector<std::string> power_requests() {
    std::ifstream log(dir / "power.log");
    std::vector<std::string> requests;
    for (std::string line; std::getline(log, line);) requests.push_back(line);
    return requests;
  }
  fs::path file;
};

TEST_F(ScheduledRecordingInvoke, DailyRecordingPairStartsAndStopsByItselfThenPowersOff) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  // The pair the recorder's dialog makes; no recorder page is open, so the program records.
  const json id = {{"recordingId", "scheduled_1_abcdefghi"}};
  std::string lines = add_task_line("start", {{"type", "daily"}, {"time", utc_clock_in(3)}},
                                    "show_recording_toolbar_window", id);
  lines += add_task_line(
      "stop", {{"type", "daily"}, {"time", utc_clock_in(6)}}, "stop_recording_with_id",
      {{"recordingId", "scheduled_1_abcdefghi"}, {"afterRecordingAction", "shutdown"}});
  // The recording should run from second 3 to second 6. Sleeping for 11 leaves about 5 seconds for
  // the file to be finished and the action to follow.
  lines += "sleep 11\nscheduler_get_all_tasks {}\nis_recording {}\n";
  auto r = invoke(lines);
  auto replies = brisko::testing::reply_lines(r.out);
  // Five lines were sent but four replies are expected, as `sleep` gives none.
  ASSERT_EQ(replies.size(), 4u) << r.out << r.err;
  EXPECT_EQ(replies[0], (json{{"ok", nullptr}})) << r.err;
  EXPECT_EQ(replies[1], (json{{"ok", nullptr}})) << r.err;
  ASSERT_EQ(replies[2]["ok"].size(), 2u);
  for (const json& t : replies[2]["ok"]) {
    EXPECT_EQ(t["executionCount"], 1) << t;
    // A daily task that has run goes back to waiting for its next day.
    EXPECT_EQ(t["status"], "pending") << t;
  }
  EXPECT_EQ(replies[3], (json{{"ok", false}}));
  EXPECT_NE(
      r.err.find("event scheduled-recording-start {\"recordingId\":\"scheduled_1_abcdefghi\"}"),
      std::string::npos);
  const double seconds = one_recording(r.err);
  // About 3 seconds are expected; the bounds leave room for slow starts and stops.
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 5.0);
  auto requests = power_requests();
  ASSERT_EQ(requests.size(), 1u) << r.err;
  ASSERT_TRUE(requests[0].starts_with("power_off ")) << requests[0];
  // The number after the 10 characters of "power_off " is the request's time in milliseconds, on
  // the same scale as mtime_ms.
  EXPECT_GE(std::stoull(requests[0].substr(10)), mtime_ms(file))
      << "powered off before the file was written";
}

TEST_F(ScheduledRecordingInvoke, ARecordingTaskWithADurationStopsByItselfAndTheActionWaits) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  // Start in 2 s for 3 s; the stop task with its action comes while the recording still runs
  // (it names no recording: it waits for whichever runs).
  std::string lines = add_task_line("start", {{"type", "daily"}, {"time", utc_clock_in(2)}},
                                    "start_recording", {{"duration", 3000}});
  // Fires at second 3, while the recording is due to run from 2 to 5. If this task cut it short,
  // the file would last about 1 second and miss the lower bound below.
  lines += add_task_line("stop", {{"type", "daily"}, {"time", utc_clock_in(3)}},
                         "stop_recording_with_id", {{"afterRecordingAction", "sleep"}});
  lines += "sleep 8\n";
  auto r = invoke(lines);
  ASSERT_EQ(brisko::testing::reply_lines(r.out).size(), 2u) << r.out << r.err;
  const double seconds = one_recording(r.err);
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 4.5);
  auto requests = power_requests();
  ASSERT_EQ(requests.size(), 1u) << r.err;
  // The "sleep" action reaches the backend as a screen lock.
  ASSERT_TRUE(requests[0].starts_with("lock_screen ")) << requests[0];
  EXPECT_GE(std::stoull(requests[0].substr(12)), mtime_ms(file))
      << "locked before the file was written";
}

TEST_F(ScheduledRecordingInvoke, AScheduledStartLeavesTheUsersRecordingAlone) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  // Lies outside the recordings folder, so anything found in that folder at the end must come from
  // the scheduled task.
  const std::string manual = (dir / "manual.mp4").string();
  std::string lines =
      R"(start_recording {"inputs": {"capture_target": {"variant": "screen", "id": 0}, "mode": "instant", )"
      R"("recording_settings": {"video": {"frame_rate": 15, "quality": "web", "preset": "ultrafast"}, )"
      R"("audio": {"sample_rate": 48000, "bitrate": 128}}}, "outputPath": ")" +
      manual + "\"}\n";
  // Due at once, while the manual recording is running. Its duration of 1 second has passed when
  // is_recording is asked after 2.5 seconds, so a stop timer set by the refused start would show
  // up there.
  lines += add_task_line("s", {{"type", "once"}, {"delay_ms", 0}}, "start_recording",
                         {{"duration", 1000}});
  lines += "sleep 2.5\nis_recording {}\nstop_recording {}\nscheduler_get_all_tasks {}\n";
  auto r = invoke(lines);
  auto replies = brisko::testing::reply_lines(r.out);
  ASSERT_EQ(replies.size(), 5u) << r.out << r.err;
  EXPECT_EQ(replies[0], (json{{"ok", nullptr}})) << r.err;
  EXPECT_EQ(replies[2], (json{{"ok", true}})) << "the scheduled stop ended the user's recording\n"
                                              << r.err;
  // A one-time task leaves the list after its run, even though its command was refused.
  EXPECT_EQ(replies[4], (json{{"ok", json::array()}}));
  // The log must say that the scheduled start failed because a recording was already running.
  EXPECT_NE(r.err.find("❌ 定时录制启动失败: 已经在录制中，请先停止当前录制"), std::string::npos)
      << r.err;
  EXPECT_FALSE(brisko::testing::ffprobe(manual).is_null());
  // The folder may be absent or empty. Existence is tested first because is_empty throws for a
  // missing path.
  EXPECT_FALSE(fs::exists(recordings()) && !fs::is_empty(recordings()));
}

}  // namespace
