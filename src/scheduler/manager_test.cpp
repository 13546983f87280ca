// The manager, its loops and the task file: real loops on the runtime with second-scale waits,
// a recording command caller, and the file in a temporary folder.
#include "src/scheduler/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/runtime.h"
#include "src/scheduler/commands.h"
#include "src/scheduler/next_run.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace {

using namespace brisko::scheduler;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using brisko::testing::wait_until;
using nlohmann::json;

struct Call {
  std::string command;
  json params;
  RunKind kind;
};

// A command caller that notes every call; it answers `answer` (success by default).
class Calls {
 public:
  CommandCaller caller() {
    return [this](const std::string& command, json params, RunKind kind) -> brisko::Status {
      std::lock_guard lock(mutex_);
      calls_.push_back({command, std::move(params), kind});
      cv_.notify_all();
      if (answer_) return brisko::fail(*answer_);
      return brisko::ok();
    };
  }
  // Waits until at least n calls came, or the time ran out.
  std::vector<Call> wait_for(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> now() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void answer_with(std::string error) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(error);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::optional<std::string> answer_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

TaskConfig config(std::string id, TaskSchedule schedule,
                  std::string command = "show_settings_window") {
  TaskConfig c;
  c.id = std::move(id);
  c.name = "n";
  c.schedule = std::move(schedule);
  c.command = std::move(command);
  c.params = json{{"k", 1}};
  return c;
}

TaskInfo stored(TaskConfig c, std::optional<std::uint64_t> next, std::uint64_t created) {
  TaskInfo i;
  i.config = std::move(c);
  i.next_execution = next;
  i.created_at = created;
  return i;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { brisko::runtime::start(4); }
  void TearDown() override { stop_all_loops(manager); }

  // Loads `tasks` as the task file, with the manager's clock at `now` (system time when 0).
  void load(const std::vector<TaskInfo>& tasks, std::uint64_t now = 0) {
    write(file(), task_file_text(tasks));
    load_file(now);
  }
  void load_file(std::uint64_t now = 0) {
    if (now != 0) manager.clock = [now] { return now; };
    load_tasks(manager, calls.caller(), file());
    manager.clock = &system_now_ms;
  }
  fs::path file() const { return dir / kTasksFileName; }
  std::vector<TaskInfo> in_file() {
    auto r = deserialize_task_info_list(read(file()));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<TaskInfo>{};
  }

  brisko::testing::TempDir dir;
  SchedulerManager manager;
  Calls calls;
};

TEST_F(SchedulerTest, OnceWithDelayZeroRunsOnceAndLeavesAnEmptyFile) {
  load_file();
  ASSERT_TRUE(add_task(manager, config("once", Once{0})));
  EXPECT_EQ(in_file().size(), 1u);
  auto got = calls.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, "show_settings_window");
  EXPECT_EQ(got[0].params, (json{{"k", 1}}));
  EXPECT_EQ(got[0].kind, RunKind::OnTime);
  // The record goes and the file is written without it.
  EXPECT_TRUE(wait_until(60s, [&] {
    return get_all_tasks(manager).empty() && read(file()) == "[]";
  })) << read(file());
  std::this_thread::sleep_for(300ms);  // time for a second run that must not come
  EXPECT_EQ(calls.now().size(), 1u);
}

TEST_F(SchedulerTest, CommandsAnswerTheirErrorsAndChangeNothing) {
  EXPECT_EQ(add_task(manager, config("a", Once{0})).error(), "定时任务系统未初始化");
  load_file();
  const auto now = system_now_ms();
  EXPECT_EQ(add_task(manager, config("past", DateTime{now - 1})).error(),
            "请检查开始时间是否大于当前时间");
  EXPECT_EQ(add_task(manager, config("bad time", Daily{"25:00"})).error(),
            "请检查开始时间是否大于当前时间");
  EXPECT_EQ(add_task(manager, config("zero", Interval{0})).error(), "间隔时间必须大于 0 毫秒");
  auto with_action = [](std::string action, TaskSchedule s) {
    TaskConfig c = config("stop", std::move(s), "stop_recording_with_id");
    c.params = json{{"recordingId", "r"}, {"afterRecordingAction", action}};
    return c;
  };
  EXPECT_EQ(add_task(manager, with_action("reboot", Daily{"08:00"})).error(),
            "未知的录制完成后动作: reboot");
  EXPECT_EQ(add_task(manager, with_action("shutdown", Cron{"* * * * *"})).error(),
            "cron 任务每分钟执行一次，不能设置录制完成后的动作: shutdown");
  EXPECT_TRUE(add_task(manager, with_action("none", Cron{"* * * * *"})));
  EXPECT_EQ(remove_task(manager, "nope").error(), "任务不存在: nope");
  EXPECT_EQ(pause_task(manager, "nope").error(), "任务不存在: nope");
  EXPECT_EQ(resume_task(manager, "nope").error(), "任务不存在: nope");
  EXPECT_FALSE(get_task(manager, "nope").has_value());
  ASSERT_EQ(in_file().size(), 1u);
  EXPECT_EQ(in_file()[0].config.id, "stop");
}

TEST_F(SchedulerTest, PauseRemoveAndClearKeepLoopsFromRunning) {
  load_file();
  // Due in 2 s: the pause, the removal and the clear come long before, however busy the machine.
  ASSERT_TRUE(add_task(manager, config("paused", Once{2000})));
  ASSERT_TRUE(add_task(manager, config("removed", Once{2000})));
  ASSERT_TRUE(add_task(manager, config("cleared", Interval{2000})));
  ASSERT_TRUE(pause_task(manager, "paused"));
  ASSERT_TRUE(remove_task(manager, "removed"));
  std::this_thread::sleep_for(100ms);
  clear_all_tasks(manager);
  // A task due a second after them, added after the clear: by the time it has run, a loop that
  // outlived its pause, removal or clear would have run too, however busy the machine.
  ASSERT_TRUE(add_task(manager, config("witness", Once{3000}, "witness_cmd")));
  const auto got = calls.wait_for(1);
  std::vector<std::string> commands;
  for (const auto& c : got) commands.push_back(c.command);
  EXPECT_EQ(commands, (std::vector<std::string>{"witness_cmd"}));
  // The witness's record goes too, and the file is written without it.
  EXPECT_TRUE(wait_until(60s, [&] {
    return get_all_tasks(manager).empty() && read(file()) == "[]";
  })) << read(file());
}

TEST_F(SchedulerTest, AReplacedLoopStopsSoATaskNeverRunsTwice) {
  load_file();
  // Due far enough ahead that the pause and resumes below come first on a loaded machine.
  ASSERT_TRUE(add_task(manager, config("t", Once{1500})));
  ASSERT_TRUE(pause_task(manager, "t"));
  ASSERT_TRUE(resume_task(manager, "t"));                   // a second loop for the same id
  ASSERT_TRUE(resume_task(manager, "t"));                   // already enabled: nothing
  ASSERT_TRUE(add_task(manager, config("t", Once{1500})));  // and a third
  calls.wait_for(1);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls.now().size(), 1u);
}

TEST_F(SchedulerTest, ARepeatingTaskWhoseCallerFailsIsPlannedAgainInsteadOfSpinning) {
  load_file();
  calls.answer_with("busy");
  // Every 3 s: the failed run is recorded long before the next one is due.
  ASSERT_TRUE(add_task(manager, config("i", Interval{3000})));
  calls.wait_for(1);
  std::optional<TaskInfo> info;
  for (int i = 0; i < 6000; ++i) {
    info = get_task(manager, "i");
    if (info && info->status == TaskStatus::failed("busy")) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(calls.now().size(), 1u);
  EXPECT_EQ(info->status, TaskStatus::failed("busy"));
  EXPECT_EQ(info->execution_count, 1u);
  ASSERT_TRUE(info->next_execution && info->last_execution);
  EXPECT_EQ(*info->next_execution, *info->last_execution + 3000);
}

TEST_F(SchedulerTest, StoredNextRunsDecideTheFirstWaitAndCatchUps) {
  const auto now = system_now_ms();
  load({stored(config("due", Interval{60'000}), now, now - 10'000),
        stored(config("late", Interval{60'000}, "late_cmd"), now - 5'000, now - 10'000)});
  auto got = calls.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // 500 ms or more in the past runs at once, as a catch-up; at now, after 100 ms, on time.
  EXPECT_EQ(got[0].command, "late_cmd");
  EXPECT_EQ(got[0].kind, RunKind::CatchUp);
  EXPECT_EQ(got[1].command, "show_settings_window");
  EXPECT_EQ(got[1].kind, RunKind::OnTime);
}

TEST_F(SchedulerTest, StartUpDropsOneShotTasksPastByMoreThanHalfASecond) {
  const std::uint64_t now = 1'800'000'000'000;
  TaskInfo ran = stored(config("ran", DateTime{now + 60'000}), now + 60'000, now - 1000);
  ran.execution_count = 1;
  TaskInfo disabled = stored(config("disabled", Daily{"08:00"}), now - 999'999, now - 5000);
  disabled.config.enabled = false;
  load({stored(config("dt500", DateTime{now - 500}, "dt500_cmd"), now - 500, now - 9000),
        stored(config("dt501", DateTime{now - 501}), now - 501, now - 9000),
        stored(config("once-in-time", Once{60'000}), now + 30'000, now - 30'000),
        stored(config("once-late", Once{60'000}), now - 1'000, now - 61'000), ran, disabled},
       now);
  // The task exactly 500 ms late stays and runs at once; the disabled one gets no loop and
  // the one in time waits.
  auto got = calls.wait_for(1);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(calls.now().size(), 1u);
  EXPECT_EQ(got[0].command, "dt500_cmd");
  EXPECT_EQ(got[0].kind, RunKind::CatchUp);
  std::set<std::string> kept;
  for (const auto& t : get_all_tasks(manager)) kept.insert(t.config.id);
  EXPECT_EQ(kept, (std::set<std::string>{"once-in-time", "disabled"}));
  std::set<std::string> filed;
  for (const auto& t : in_file()) filed.insert(t.config.id);
  EXPECT_EQ(filed, kept);
}

TEST_F(SchedulerTest, TimesNoOneMeansAreRefusedAndFarOnesAreNotTakenForPast) {
  const std::uint64_t now = 1'800'000'000'000;
  const std::uint64_t century = 36'525 * kDayMs;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stored before such times were refused: sums with them passed 2^64 ms and a task for the far
  // future was dropped at the start as long past.
  load({stored(config("far-once", Once{kMax}), kMax, now - 1000),
        stored(config("far-date", DateTime{kMax}), kMax, now - 1000),
        stored(config("far-date-2", DateTime{kMax - 100}), kMax - 100, now - 1000)},
       now);
  std::set<std::string> kept;
  for (const auto& t : get_all_tasks(manager)) kept.insert(t.config.id);
  EXPECT_EQ(kept, (std::set<std::string>{"far-once", "far-date", "far-date-2"}));
  EXPECT_TRUE(calls.now().empty());

  const std::string beyond = "（最多 " + std::to_string(century) + " 毫秒，即 100 年）";
  manager.clock = [now] { return now; };
  EXPECT_EQ(add_task(manager, config("a", Once{century + 1})).error(),
            "delay_ms 超出范围: " + std::to_string(century + 1) + beyond);
  EXPECT_EQ(add_task(manager, config("b", Interval{kMax})).error(),
            "interval_ms 超出范围: " + std::to_string(kMax) + beyond);
  EXPECT_EQ(add_task(manager, config("c", DateTime{now + century + 1})).error(),
            "timestamp_ms 超出范围: " + std::to_string(now + century + 1) + beyond);
  // A hundred years ahead is still taken.
  EXPECT_TRUE(add_task(manager, config("d", DateTime{now + century})));
  EXPECT_TRUE(add_task(manager, config("e", Interval{century})));
  EXPECT_TRUE(get_task(manager, "d").has_value());
  EXPECT_FALSE(get_task(manager, "a").has_value());
}

TEST_F(SchedulerTest, MissedDailyRecordingStartMovesThePairToTomorrow) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 08:45 UTC on 13 January 2025; the recording was 08:30 to 09:30.
  const std::uint64_t day = 1'736'726'400'000;  // 2025-01-13 00:00 UTC
  const std::uint64_t now = day + (8 * 60 + 45) * 60'000;
  TaskConfig start = config("start", Daily{"08:30:00"}, "show_recording_toolbar_window");
  start.params = json{{"recordingId", "r"}};
  TaskConfig stop = config("stop", Daily{"09:30:00"}, "stop_recording_with_id");
  stop.params = json{{"recordingId", "r"}, {"afterRecordingAction", "none"}};
  load({stored(start, day - 86'400'000 + 510 * 60'000, 1),
        stored(stop, day - 86'400'000 + 570 * 60'000, 1)},
       now);
  auto start_info = get_task(manager, "start");
  auto stop_info = get_task(manager, "stop");
  ASSERT_TRUE(start_info && stop_info);
  EXPECT_EQ(start_info->next_execution, day + 86'400'000 + 510 * 60'000);
  EXPECT_EQ(stop_info->next_execution, day + 86'400'000 + 570 * 60'000);
  EXPECT_EQ(in_file().size(), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(calls.now().empty());
  unsetenv("TZ");
  tzset();
}

TEST_F(SchedulerTest, ABrokenFileIsMovedAsideAndTheNextSaveKeepsTheRecordsThatRead) {
  const auto now = system_now_ms();
  const std::string good =
      brisko::json::to_compact(stored(config("good", Daily{"08:00"}), now + 3'600'000, now - 1000));
  write(file(),
        "[" + good +
            R"(,{"config":{"id":"newer","schedule":{"type":"yearly"}},"status":"pending"}])");
  load_file();
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with(std::string(kTasksFileName) + ".bad-")) {
      aside = true;
      EXPECT_NE(read(e.path()).find("yearly"), std::string::npos);
    }
  }
  EXPECT_TRUE(aside);
  ASSERT_EQ(get_all_tasks(manager).size(), 1u);
  ASSERT_EQ(in_file().size(), 1u);
  EXPECT_EQ(in_file()[0].config.id, "good");

  // A file that is no list at all: moved aside, nothing loaded, the next add writes only it.
  SchedulerManager other;
  write(file(), "{\"not\": \"a list\"}");
  load_tasks(other, calls.caller(), file());
  EXPECT_TRUE(get_all_tasks(other).empty());
  ASSERT_TRUE(add_task(other, config("new", Daily{"08:00"})));
  ASSERT_EQ(in_file().size(), 1u);
  EXPECT_EQ(in_file()[0].config.id, "new");
  stop_all_loops(other);
}

TEST_F(SchedulerTest, ATaskFileThatIsNoRegularFileIsMovedAsideUnread) {
  // A FIFO no one writes blocked the start for ever; a link to a device was read until memory
  // ran out.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& target : {fs::path(fifo), fs::path("/dev/zero")}) {
    SCOPED_TRACE(target.string());
    SchedulerManager other;
    fs::remove(file());
    fs::create_symlink(target, file());
    load_tasks(other, calls.caller(), file());
    EXPECT_TRUE(get_all_tasks(other).empty());
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(std::string(kTasksFileName) + ".bad-")) {
        aside = fs::read_symlink(e.path()) == target;
        fs::remove(e.path());
      }
    }
    EXPECT_TRUE(aside);
    ASSERT_TRUE(add_task(other, config("new", Daily{"08:00"})));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    ASSERT_EQ(in_file().size(), 1u);
    stop_all_loops(other);
  }
}

TEST_F(SchedulerTest, WithoutAFileSavesWriteNothing) {
  EXPECT_TRUE(save_tasks(manager));
  EXPECT_FALSE(fs::exists(file()));
  load_file();
  EXPECT_FALSE(fs::exists(file()));  // nothing to load, nothing changed
  EXPECT_TRUE(save_tasks(manager));
  EXPECT_EQ(read(file()), "[]");
}

}  // namespace
