// The executor's command table, the after-recording actions (through the recording power
// backend, never the real one) and the plan of a scheduled recording.
#include "src/scheduler/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/events.h"
#include "foundation/runtime.h"
#include "platform/power/power.h"
#include "src/screens/manager.h"
#include "tests/support/event_recorder.h"

namespace {

using namespace brisko::scheduler;
using namespace std::chrono_literals;
using nlohmann::json;
using Power = brisko::power::RecordingBackend;

// The name and payload of every event sent, to all windows or to one.
std::vector<std::pair<std::string, json>> sent(const brisko::testing::EventRecorder& recorder) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& e : recorder.events()) out.emplace_back(e.name, e.payload);
  return out;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brisko::runtime::start(4);
    brisko::events::set_sink(events);
    brisko::power::set_backend(power);
    ExecutorServices s;
    s.exit_app = [this](int code) { exit_code.store(code); };
    // Returns at once, so an action follows without its real wait of up to 130 s. The executor
    // calls this through run_blocking, hence the lock around the two lists.
    s.wait_recording_finished = [this](const std::optional<std::string>& id,
                                       std::chrono::milliseconds bound) {
      std::lock_guard lock(mutex);
      waited_for.push_back(id);
      bounds.push_back(bound);
    };
    s.exit_delay = 50ms;
    // With the page reported open, a start or stop by id stays an event; otherwise the executor
    // would turn to the real recorder.
    s.recorder_page_open = [] { return true; };
    set_executor_services(s);
  }
  void TearDown() override {
    // The installed callbacks capture this fixture, so they have to go before it does; empty
    // members mean the real services again.
    set_executor_services({});
    brisko::power::set_backend(nullptr);
    brisko::events::set_sink(nullptr);
  }

  // Goes through dispatch_command rather than execute_command, which returns success at once and
  // only logs the command's outcome.
  brisko::Status dispatch(std::string command, json params, RunKind kind = RunKind::OnTime) {
    return brisko::runtime::block_on(
        dispatch_command(&states, std::move(command), std::move(params), kind));
  }

  brisko::ipc::StateStore states;
  std::shared_ptr<brisko::testing::EventRecorder> events =
      std::make_shared<brisko::testing::EventRecorder>();
  std::shared_ptr<Power> power = std::make_shared<Power>();
  // -1 stands for "never called", since the executor exits with 0.
  std::atomic<int> exit_code{-1};
  std::mutex mutex;
  std::vector<std::optional<std::string>> waited_for;
  std::vector<std::chrono::milliseconds> bounds;
};

TEST_F(ExecutorTest, PageCommandsBecomeEvents) {
  ASSERT_TRUE(dispatch("show_recording_toolbar_window", json{{"recordingId", "abc"}}));
  ASSERT_TRUE(dispatch("show_settings_window", json::array({1, 2})));
  // The trailing space matters: names are compared exactly, so this one falls through to the
  // generic trigger event and stops nothing.
  ASSERT_TRUE(dispatch("stop_recording ", nullptr));  // not a name of the table
  ASSERT_TRUE(dispatch("stop_recording_with_id", json::object()));
  // An id that is not a string counts as absent, so the payload carries null, not 42.
  ASSERT_TRUE(dispatch("stop_recording_with_id", json{{"recordingId", 42}}));
  auto got = sent(*events);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0],
            (std::pair<std::string, json>{"scheduled-recording-start", {{"recordingId", "abc"}}}));
  EXPECT_EQ(got[1].first, "scheduled-task-trigger");
  EXPECT_EQ(got[1].second, (json{{"command", "show_settings_window"}, {"params", {1, 2}}}));
  EXPECT_EQ(got[2].second["command"], "stop_recording ");
  EXPECT_EQ(got[3],
            (std::pair<std::string, json>{"scheduled-recording-stop", {{"recordingId", nullptr}}}));
  EXPECT_EQ(got[4].second, (json{{"recordingId", nullptr}}));
  EXPECT_TRUE(power->calls().empty());
}

TEST_F(ExecutorTest, AfterRecordingActionsWaitForTheRecordingThenAct) {
  // dispatch returns only after the power request was answered, so the calls can be read below
  // without polling.
  ASSERT_TRUE(dispatch("stop_recording_with_id",
                       {{"recordingId", "r1"}, {"afterRecordingAction", "shutdown"}}));
  ASSERT_TRUE(dispatch("stop_recording_with_id",
                       {{"recordingId", "r2"}, {"afterRecordingAction", "sleep"}}));
  // Action names are case-sensitive: "Shutdown" is as unknown as "none", and both return before
  // the wait.
  for (const char* nothing : {"none", "Shutdown"}) {
    ASSERT_TRUE(dispatch("stop_recording_with_id",
                         {{"recordingId", "r3"}, {"afterRecordingAction", nothing}}));
  }
  // A number is no action at all; the command ends right after its event.
  ASSERT_TRUE(
      dispatch("stop_recording_with_id", {{"recordingId", "r4"}, {"afterRecordingAction", 5}}));
  auto calls = power->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, Power::Request::PowerOff);
  EXPECT_EQ(calls[1].request, Power::Request::LockScreen);
  std::lock_guard lock(mutex);
  // r3 and r4 are missing because only an action that will really act waits for its recording.
  EXPECT_EQ(waited_for, (std::vector<std::optional<std::string>>{"r1", "r2"}));
  EXPECT_EQ(bounds[0], kRecordingFinishBound);
  // The stop event always goes first.
  EXPECT_EQ(events->events().size(), 5u);
}

TEST_F(ExecutorTest, CatchUpStopsAndFailedRequestsDoNotAct) {
  ASSERT_TRUE(dispatch("stop_recording_with_id",
                       {{"recordingId", "r"}, {"afterRecordingAction", "shutdown"}},
                       RunKind::CatchUp));
  ASSERT_TRUE(dispatch("stop_recording_with_id",
                       {{"recordingId", "r"}, {"afterRecordingAction", "close_app"}},
                       RunKind::CatchUp));
  EXPECT_TRUE(power->calls().empty());
  EXPECT_EQ(events->events().size(), 2u);  // the pages still stop their recording
  // Both requests below get this error; each is expected back behind the prefix of its own action.
  power->fail_with("Access denied");
  // Without a recordingId the page check is skipped and the wait is for any recording.
  EXPECT_EQ(dispatch("stop_recording_with_id", {{"afterRecordingAction", "shutdown"}}).error(),
            "执行关机命令失败: Access denied");
  EXPECT_EQ(dispatch("stop_recording_with_id", {{"afterRecordingAction", "sleep"}}).error(),
            "执行锁屏命令失败: Access denied");
  // Three times the 50 ms exit delay, so an exit wrongly spawned by the catch-up close_app would
  // have shown by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(exit_code.load(), -1);
}

TEST_F(ExecutorTest, CloseAppEndsTheApplicationAfterItsDelay) {
  ASSERT_TRUE(dispatch("stop_recording_with_id",
                       {{"recordingId", "r"}, {"afterRecordingAction", "close_app"}}));
  // The exit runs as a detached task after 50 ms, and this check holds only within that time: put
  // nothing slow before it.
  EXPECT_EQ(exit_code.load(), -1);
  // Polls for up to 60 s (6000 times 10 ms) but leaves as soon as the code arrives, so a loaded
  // machine does not fail the test.
  for (int i = 0; i < 6000 && exit_code.load() == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exit_code.load(), 0);
}

TEST_F(ExecutorTest, ScheduledRecordingPlans) {
  using namespace brisko::screens;
  auto screens = std::make_shared<ScreenManager>();
  // Screen mode fails without a registered ScreenManager; window and area mode never ask for it.
  states.manage(screens);
  struct C {
    const char* what;
    json params;
    ScreenCaptureTarget target;
    std::uint64_t duration;
  };
  // Numbers of the wrong kind fall back to the default: duration -5 is not unsigned and gives 0.
  // Ids are cut to 32 bits, so window handle 4294967297 (2^32 + 1) becomes 1.
  const C cases[] = {
      {"defaults", json::object(), ScreenCapture{0}, 0},
      {"not an object", json::array({1}), ScreenCapture{0}, 0},
      {"screen id", {{"screenId", 3}, {"duration", 60000}}, ScreenCapture{3}, 60000},
      {"negative duration", {{"duration", -5}}, ScreenCapture{0}, 0},
      {"window", {{"captureMode", "window"}, {"windowHandle", 4294967297ull}}, WindowCapture{1}, 0},
      {"area defaults", {{"captureMode", "area"}}, AreaCapture{0, {0, 0, 800, 600}}, 0},
      {"area",
       {{"captureMode", "area"},
        {"screenId", 2},
        {"areaBounds", {{"x", -1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}}},
       AreaCapture{2, {-1920, 0, 1920, 1080}},
       0},
  };
  for (const C& c : cases) {
    auto plan = plan_scheduled_recording(&states, c.params);
    ASSERT_TRUE(plan) << c.what << ": " << plan.error();
    EXPECT_EQ(plan->inputs.capture_target, c.target) << c.what;
    EXPECT_EQ(plan->duration_ms, c.duration) << c.what;
    EXPECT_TRUE(plan->file_name.starts_with("scheduled_recording_")) << plan->file_name;
    EXPECT_TRUE(plan->file_name.ends_with(".mp4"));
    EXPECT_EQ(plan->inputs.recording_settings->video.quality, "web");
  }
  // Only a JSON boolean switches sound on; the string "true" leaves the microphone off.
  auto sound = plan_scheduled_recording(&states, {{"audioEnabled", true}, {"micEnabled", "true"}});
  ASSERT_TRUE(sound);
  EXPECT_TRUE(sound->inputs.capture_system_audio);
  EXPECT_FALSE(sound->inputs.capture_microphone);
  // 2.5 is a number but not an integer, so the handle counts as missing.
  EXPECT_EQ(
      plan_scheduled_recording(&states, {{"captureMode", "window"}, {"windowHandle", 2.5}}).error(),
      "缺少 windowHandle 参数");
  EXPECT_EQ(plan_scheduled_recording(&states, {{"captureMode", "Screen"}}).error(),
            "不支持的录制模式: Screen");
  // A plan that fails is returned before any start is counted or spawned, so no recording begins
  // here.
  EXPECT_EQ(dispatch("start_recording", {{"captureMode", "window"}}).error(),
            "缺少 windowHandle 参数");
}

TEST(ScheduledFileName, IsLocalTime) {
  // The zone is process-wide, and localtime_r need not reread TZ by itself, so tzset follows each
  // change.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2025-03-14 01:30:05 UTC is 09:30:05 in Shanghai.
  EXPECT_EQ(scheduled_file_name(std::chrono::system_clock::from_time_t(1741915805)),
            "scheduled_recording_20250314_093005.mp4");
  unsetenv("TZ");
  tzset();
}

TEST(PowerBackend, LogindRefusesUnderTheTestServices) {
  // The final 0 keeps a directory the test run has already set. This test builds the real backend,
  // so the variable must be in place before the requests below.
  setenv("BRISKO_SERVICES_DIR", "/nonexistent", 0);
  auto real = brisko::power::make_logind_backend();
  EXPECT_EQ(real->power_off().error(), "测试环境中不执行该操作");
  EXPECT_EQ(real->lock_screen().error(), "测试环境中不执行该操作");
}

}  // namespace
