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

#include "tests/support/invoke_session.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for the children of this test and restores it after.
class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~Env() {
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
  const std::time_t t = std::time(nullptr) + ahead;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

std::string add_task_line(const std::string& id, const json& schedule, const std::string& command,
                          const json& params) {
  json config = {{"id", id},           {"name", "定时录制"}, {"schedule", schedule},
                 {"command", command}, {"params", params},   {"maxRetries", 0},
                 {"enabled", true}};
  return "scheduler_add_task " + json{{"config", config}}.dump();
}

const json kOk = {{"ok", nullptr}};

std::uint64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class ScheduledRecordingInvoke : public ::testing::Test {
 protected:
  brisko::testing::TempDir dir;
  Env home{"HOME", (dir / "home").string()};
  Env config{"XDG_CONFIG_HOME", (dir / "config").string()};
  Env tz{"TZ", "UTC"};
  Env power{"BRISKO_POWER_RECORD", (dir / "power.log").string()};
  brisko::testing::InvokeSession invoke;

  // Answers once the program has loaded its stored tasks (there are none): the times of the
  // tasks are chosen after that, so that none has passed before its task is added (it would be
  // the next day's).
  void wait_ready() {
    ASSERT_TRUE(invoke.started()) << invoke.error();
    ASSERT_EQ(invoke.call("scheduler_get_all_tasks"), (json{{"ok", json::array()}}))
        << invoke.err();
  }
  // The task's next run is today's, minutes ahead at most.
  void expect_due_soon(const std::string& id) {
    const json tasks = invoke.call("scheduler_get_all_tasks");
    const auto now_ms = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    for (const json& t : tasks["ok"]) {
      if (t["config"]["id"] != id) continue;
      ASSERT_TRUE(t["nextExecution"].is_number()) << t;
      EXPECT_LT(t["nextExecution"].get<std::uint64_t>(), now_ms + 60'000)
          << "the time passed before the task was added: " << t;
      return;
    }
    FAIL() << "no task " << id << ": " << tasks;
  }
  // Waits until the power backend was asked `n` times.
  bool wait_for_power_requests(std::size_t n) {
    return invoke.wait_until([&] { return power_requests().size() >= n; });
  }
  fs::path recordings() const { return dir / "home" / "Desktop" / "brisko录屏文件"; }

  // The one recording file of the recordings folder, checked with ffprobe; its length in s.
  double one_recording(const std::string& log) {
    std::vector<fs::path> files;
    if (fs::exists(recordings())) {
      for (const auto& e : fs::directory_iterator(recordings())) files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 1u) << log;
    if (files.size() != 1) return 0;
    file = files[0];
    EXPECT_TRUE(file.filename().string().starts_with("scheduled_recording_")) << file;
    const json probe = brisko::testing::ffprobe(file.string());
    EXPECT_FALSE(probe.is_null()) << log;
    if (probe.is_null()) return 0;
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
  ASSERT_NO_FATAL_FAILURE(wait_ready());
  // The pair the recorder's dialog makes; no recorder page is open, so the program records.
  const json id = {{"recordingId", "scheduled_1_abcdefghi"}};
  EXPECT_EQ(invoke.line(add_task_line("start", {{"type", "daily"}, {"time", utc_clock_in(4)}},
                                      "show_recording_toolbar_window", id)),
            kOk)
      << invoke.err();
  EXPECT_EQ(invoke.line(add_task_line(
                "stop", {{"type", "daily"}, {"time", utc_clock_in(8)}}, "stop_recording_with_id",
                {{"recordingId", "scheduled_1_abcdefghi"}, {"afterRecordingAction", "shutdown"}})),
            kOk)
      << invoke.err();
  ASSERT_NO_FATAL_FAILURE(expect_due_soon("start"));
  EXPECT_TRUE(invoke.wait_for_err(
      "event scheduled-recording-start {\"recordingId\":\"scheduled_1_abcdefghi\"}"))
      << invoke.err();
  // The stop's action comes once the recording it stopped is written.
  ASSERT_TRUE(wait_for_power_requests(1)) << invoke.err();
  const json tasks = invoke.call("scheduler_get_all_tasks");
  ASSERT_EQ(tasks["ok"].size(), 2u) << tasks;
  for (const json& t : tasks["ok"]) {
    EXPECT_EQ(t["executionCount"], 1) << t;
    EXPECT_EQ(t["status"], "pending") << t;
  }
  EXPECT_EQ(invoke.call("is_recording"), (json{{"ok", false}})) << "the stop task ended it";
  EXPECT_EQ(invoke.finish(), 0) << invoke.err();
  EXPECT_GT(one_recording(invoke.err()), 0.0);
  auto requests = power_requests();
  ASSERT_EQ(requests.size(), 1u) << invoke.err();
  ASSERT_TRUE(requests[0].starts_with("power_off ")) << requests[0];
  EXPECT_GE(std::stoull(requests[0].substr(10)), mtime_ms(file))
      << "powered off before the file was written";
}

TEST_F(ScheduledRecordingInvoke, ARecordingTaskWithADurationStopsByItselfAndTheActionWaits) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  ASSERT_NO_FATAL_FAILURE(wait_ready());
  // A start for 3 s; the stop task with its action comes a second after the start, while the
  // recording starts or runs (it names no recording: it waits for whichever runs).
  EXPECT_EQ(invoke.line(add_task_line("start", {{"type", "daily"}, {"time", utc_clock_in(4)}},
                                      "start_recording", {{"duration", 3000}})),
            kOk)
      << invoke.err();
  EXPECT_EQ(
      invoke.line(add_task_line("stop", {{"type", "daily"}, {"time", utc_clock_in(5)}},
                                "stop_recording_with_id", {{"afterRecordingAction", "sleep"}})),
      kOk)
      << invoke.err();
  ASSERT_NO_FATAL_FAILURE(expect_due_soon("start"));
  ASSERT_TRUE(wait_for_power_requests(1)) << invoke.err();
  EXPECT_TRUE(invoke.wait_for_err("✅ 定时录制已自动停止")) << invoke.err();
  EXPECT_EQ(invoke.call("is_recording"), (json{{"ok", false}}));
  EXPECT_EQ(invoke.finish(), 0) << invoke.err();
  // The duration counts from the recording's start, however long the start took.
  EXPECT_GT(one_recording(invoke.err()), 2.0);
  auto requests = power_requests();
  ASSERT_EQ(requests.size(), 1u) << invoke.err();
  ASSERT_TRUE(requests[0].starts_with("lock_screen ")) << requests[0];
  EXPECT_GE(std::stoull(requests[0].substr(12)), mtime_ms(file))
      << "locked before the file was written";
}

TEST_F(ScheduledRecordingInvoke, AScheduledStartLeavesTheUsersRecordingAlone) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  ASSERT_NO_FATAL_FAILURE(wait_ready());
  const std::string manual = (dir / "manual.mp4").string();
  EXPECT_EQ(
      invoke.line(
          R"(start_recording {"inputs": {"capture_target": {"variant": "screen", "id": 0}, "mode": "instant", )"
          R"("recording_settings": {"video": {"frame_rate": 15, "quality": "web", "preset": "ultrafast"}, )"
          R"("audio": {"sample_rate": 48000, "bitrate": 128}}}, "outputPath": ")" +
          manual + "\"}"),
      kOk)
      << invoke.err();
  EXPECT_EQ(invoke.line(add_task_line("s", {{"type", "once"}, {"delay_ms", 0}}, "start_recording",
                                      {{"duration", 1000}})),
            kOk);
  EXPECT_TRUE(invoke.wait_for_err("❌ 定时录制启动失败: 已经在录制中，请先停止当前录制"))
      << invoke.err();
  // The one-shot task is done and gone.
  EXPECT_TRUE(invoke.wait_until([&] {
    return invoke.call("scheduler_get_all_tasks") == json{{"ok", json::array()}};
  }));
  EXPECT_EQ(invoke.call("is_recording"), (json{{"ok", true}}))
      << "the scheduled recording ended the user's recording\n"
      << invoke.err();
  EXPECT_EQ(invoke.call("stop_recording"), kOk) << invoke.err();
  EXPECT_EQ(invoke.finish(), 0) << invoke.err();
  EXPECT_FALSE(brisko::testing::ffprobe(manual).is_null());
  EXPECT_FALSE(fs::exists(recordings()) && !fs::is_empty(recordings()));
}

}  // namespace
