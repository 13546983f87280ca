#include "src/tray/tray.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/events.h"
#include "foundation/log.h"
#include "tests/support/event_recorder.h"
#include "tests/support/services.h"

namespace brisko::tray {
namespace {

using namespace std::chrono_literals;
using platform::tray::IconEvent;
using platform::tray::Menu;
using platform::tray::MenuItem;

// Polls every 2 ms and returns as soon as the condition holds, so the long limit costs time only
// when a test fails. The last call after the deadline catches a condition that came true during
// the final sleep.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The labels of the effect submenu, in order ("---" for the separator).
std::vector<std::string> submenu_labels(const Menu& menu) {
  std::vector<std::string> labels;
  // Entry 0 is the main window item and entry 1 the effect submenu. The separator keeps its place
  // in the result, so the tests can count on 0 to 5 for the effects, 6 for the separator, 7 for
  // trail on and 8 for trail off.
  for (const auto& item : menu[1].children) {
    labels.push_back(item.kind == MenuItem::Kind::Separator ? "---" : item.label);
  }
  return labels;
}

// Each event sent, as "name payload".
std::vector<std::string> sent(const testing::EventRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events()) out.push_back(e.name + " " + e.payload.dump());
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::start(2);
    // The log goes to a file in the test's own folder because several tests look for error lines
    // there through `log_text`.
    log::Config c;
    c.folder = logs_.path();
    c.to_stdout = false;
    log::configure(c);
    old_sink_ = events::set_sink(sink_);
    // Reads the flag at each call, so a test can make the tray appear after the `Tray` object was
    // built.
    services_.tray_exists = [this] { return tray_present_.load(); };
    services_.set_menu = [this](Menu m) -> Status {
      std::lock_guard lock(mutex_);
      menus_.push_back(std::move(m));
      return ok();
    };
    services_.show_main_window = [this] { record("show_main"); };
    services_.exit_app = [this](int code) { record("exit " + std::to_string(code)); };
    services_.is_recording = [this] { return recording_.load(); };
  }
  void TearDown() override {
    // The runtime stops before the sink and the log settings are put back, as its tasks use both.
    runtime::stop();
    events::set_sink(old_sink_);
    log::configure(log::Config{});
    // The trail switch is not part of the fixture's manager and would stay on for the next test.
    click_show::set_trail_enabled_and_emit(false, false);
  }
  std::shared_ptr<Tray> make_tray() {
    // With both times at 20 ms, a pause of 100 ms spans about five loop periods, enough to show
    // that something does not happen.
    return std::make_shared<Tray>(manager_, services_, TrayTiming{20ms, 20ms});
  }
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t menu_count() {
    std::lock_guard lock(mutex_);
    return menus_.size();
  }
  Menu last_menu() {
    // Needs at least one recorded menu, so callers first wait for one or run a task that sets it.
    std::lock_guard lock(mutex_);
    return menus_.back();
  }
  std::string log_text() {
    // Opens the file anew on each call to see lines added since; a file not there yet gives empty
    // text.
    std::ifstream in(logs_ / "brisko.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir logs_;
  std::shared_ptr<testing::EventRecorder> sink_ = std::make_shared<testing::EventRecorder>();
  std::shared_ptr<events::Sink> old_sink_;
  std::shared_ptr<click_show::ClickShowManager> manager_ =
      std::make_shared<click_show::ClickShowManager>();
  TrayServices services_;
  // Atomic because the test changes these flags while runtime tasks may read them.
  std::atomic<bool> tray_present_{true};
  std::atomic<bool> recording_{false};
  std::mutex mutex_;
  std::vector<Menu> menus_;
  std::vector<std::string> calls_;
};

TEST(TrayMenu, FreshMenuExactly) {
  Menu menu = build_tray_menu("effect_disable", false);
  EXPECT_EQ(platform::tray::describe(menu),
            "打开主窗口 [show_main]\n"
            "> 鼠标特效\n"
            "    粒子爆炸 [effect_particles]\n"
            "    扩散光圈 [effect_ripple]\n"
            "    爱心 [effect_heart]\n"
            "    烟花1 [effect_firework2]\n"
            "    烟花2 [effect_firework3]\n"
            "  ✓ 禁用所有 [effect_disable]\n"
            "  ---\n"
            "    启用拖尾 [trail_enable]\n"
            "  ✓ 禁用拖尾 [trail_disable]\n"
            "---\n"
            "退出应用 [quit]\n");
}

TEST(TrayMenu, MarksFollowTheState) {
  // The labels count differently from the ids: `effect_firework3` is shown as 烟花2, so the mark
  // lands on entry 4.
  EXPECT_EQ(submenu_labels(build_tray_menu("effect_firework3", true)),
            (std::vector<std::string>{"  粒子爆炸", "  扩散光圈", "  爱心", "  烟花1", "✓ 烟花2",
                                      "  禁用所有", "---", "✓ 启用拖尾", "  禁用拖尾"}));
  // An id outside the table marks no effect; the trail items keep exactly one mark.
  EXPECT_EQ(submenu_labels(build_tray_menu("effect_unknown", false)),
            (std::vector<std::string>{"  粒子爆炸", "  扩散光圈", "  爱心", "  烟花1", "  烟花2",
                                      "  禁用所有", "---", "  启用拖尾", "✓ 禁用拖尾"}));
}

TEST_F(TrayTest, ChoosingAnEffectUpdatesTheMenuFirstAndKeepsItWhenTheSwitchFails) {
  std::atomic<int> asked = -1;
  services_.switch_effect = [&](std::uint32_t n) -> runtime::awaitable<Status> {
    asked = static_cast<int>(n);
    co_return fail("no screen");
  };
  auto tray = make_tray();
  tray->handle_menu_event("effect_heart");
  ASSERT_TRUE(eventually([&] { return asked.load() == 3; }));
  // `asked` changes before the switch returns its failure. The log line comes after that, so
  // waiting for it lets the checks below see the state the failure left: the choice still marked,
  // and no second menu.
  ASSERT_TRUE(eventually([&] { return log_text().find("切换特效失败") != std::string::npos; }));
  EXPECT_EQ(manager_->active_effect_menu_id.get(), "effect_heart");
  ASSERT_EQ(menu_count(), 1u);
  EXPECT_EQ(submenu_labels(last_menu())[2], "✓ 爱心");
  EXPECT_EQ(submenu_labels(last_menu())[5], "  禁用所有");
  EXPECT_NE(log_text().find("[ERROR][recorder_lib] ❌ 切换特效失败: no screen"), std::string::npos);
}

TEST_F(TrayTest, RefreshLoopFollowsOutsideChangesOnlyWhenTheyDiffer) {
  tray_present_ = false;  // the loop starts before the tray exists
  auto tray = make_tray();
  std::atomic<bool> loop_ended = false;
  // The lambda captures nothing and takes its state as parameters, which the coroutine keeps.
  // Captures would die with the temporary lambda while the loop still runs.
  runtime::spawn([](std::shared_ptr<Tray> t, std::atomic<bool>* ended) -> runtime::awaitable<void> {
    co_await t->tray_menu_refresh_loop();
    *ended = true;
  }(tray, &loop_ended));
  ASSERT_TRUE(eventually([&] { return log_text().find("托盘不存在") != std::string::npos; }));
  std::this_thread::sleep_for(100ms);
  // First and last position being equal means the message was logged exactly once.
  EXPECT_EQ(log_text().find("托盘不存在"), log_text().rfind("托盘不存在"))
      << "a failed rebuild is not retried until the state changes";
  EXPECT_EQ(menu_count(), 0u);

  // The tray must be there before the state changes. The other way round, the loop could meet the
  // change with no tray, fail, and then wait for a further change.
  tray_present_ = true;
  manager_->trail_enabled.set(true);  // a page switched the trail on
  ASSERT_TRUE(eventually([&] { return menu_count() == 1; }));
  EXPECT_EQ(submenu_labels(last_menu())[7], "✓ 启用拖尾");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(menu_count(), 1u) << "no change, no rebuild";
  manager_->active_effect_menu_id.set("effect_ripple");
  ASSERT_TRUE(eventually([&] { return menu_count() == 2; }));
  EXPECT_EQ(submenu_labels(last_menu())[1], "✓ 扩散光圈");
  tray->stop_refresh_loop();
  // The task writes to the local `loop_ended` through a pointer, so the test waits for the loop to
  // end before that variable goes away.
  EXPECT_TRUE(eventually([&] { return loop_ended.load(); }));
}

TEST_F(TrayTest, EnablingTheTrailPicksTheScreen) {
  std::atomic<int> window_screen = -1;
  services_.create_click_show_window = [&](std::uint32_t id) -> runtime::awaitable<Status> {
    window_screen = static_cast<int>(id);
    co_return ok();
  };
  struct Case {
    ScreenChoice choice;
    int screen;         // -1: no window
    std::string error;  // logged
  };
  // A stored id is used even with an empty screen list, and "+42" reads as 42. With nothing stored
  // the primary screen 9 wins over the first one, 7. A stored "abc" is an error although a primary
  // screen exists, and a list without a primary counts as having no screen.
  for (const Case& c : std::vector<Case>{
           {{std::string("+42"), {}}, 42, ""},
           {{std::nullopt, {{7, false}, {9, true}}}, 9, ""},
           {{std::string("abc"), {{9, true}}}, -1, "❌ 无效的屏幕ID: abc"},
           {{std::nullopt, {{7, false}}}, -1, "❌ 没有找到任何屏幕"},
       }) {
    SCOPED_TRACE(c.screen);
    window_screen = -1;
    // Each case starts with the switch off and no events, or the success of an earlier case would
    // show up in a later one.
    click_show::set_trail_enabled_and_emit(false, false);
    sink_->clear();
    services_.screen_state = [choice = c.choice]() -> Result<ScreenChoice> { return choice; };
    auto tray = make_tray();
    runtime::block_on(tray->enable_trail_from_tray());
    EXPECT_TRUE(manager_->trail_enabled.get()) << "the menu shows the trail on in every case";
    EXPECT_EQ(submenu_labels(last_menu())[7], "✓ 启用拖尾");
    EXPECT_EQ(window_screen.load(), c.screen);
    // Two states part here: the manager's flag, which the menu shows, is on in all four cases,
    // while this switch is on only where a window was created, for screens 42 and 9.
    EXPECT_EQ(click_show::trail_switch(), c.screen >= 0);
    if (c.screen >= 0) {
      EXPECT_EQ(sent(*sink_),
                std::vector<std::string>{"click-show-trail-changed {\"enabled\":true}"});
    } else {
      EXPECT_TRUE(sent(*sink_).empty());
      EXPECT_NE(log_text().find(c.error), std::string::npos) << c.error;
    }
  }
}

TEST_F(TrayTest, DisablingTheTrail) {
  manager_->trail_enabled.set(true);
  auto tray = make_tray();
  runtime::block_on(tray->disable_trail_from_tray());
  EXPECT_FALSE(manager_->trail_enabled.get());
  EXPECT_EQ(submenu_labels(last_menu())[8], "✓ 禁用拖尾");
  EXPECT_EQ(sent(*sink_), std::vector<std::string>{"click-show-trail-changed {\"enabled\":false}"});
}

TEST_F(TrayTest, QuitPaths) {
  struct Case {
    bool recording;
    bool confirm;
    bool stop_ok;
    std::vector<std::string> calls;
  };
  // Without a recording the program exits with no question asked. A refusal ends after the dialog.
  // A failed stop changes nothing in the sequence: the wait, the camera stop and the exit still
  // follow.
  for (const Case& c : std::vector<Case>{
           {false, false, true, {"exit 0"}},
           {true, false, true, {"dialog"}},
           {true, true, true, {"dialog", "stop", "wait", "camera", "exit 0"}},
           {true, true, false, {"dialog", "stop", "wait", "camera", "exit 0"}},
       }) {
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    recording_ = c.recording;
    services_.confirm_quit = [this, c]() -> runtime::awaitable<bool> {
      record("dialog");
      co_return c.confirm;
    };
    services_.stop_screen_recording = [this, c]() -> runtime::awaitable<Status> {
      record("stop");
      if (c.stop_ok) co_return ok();
      co_return fail("没有正在进行的录制");
    };
    services_.wait_recording_finished = [this]() -> runtime::awaitable<void> {
      record("wait");
      co_return;
    };
    services_.try_stop_camera = [this] { record("camera"); };
    auto tray = make_tray();
    tray->handle_menu_event("quit");
    // The exit is the last step, so its arrival means the list is complete. A refused quit has no
    // such final step; the pause gives any wrong further step time to appear.
    if (c.calls.back() == "exit 0") {
      ASSERT_TRUE(eventually([&] { return !calls().empty() && calls().back() == "exit 0"; }));
    } else {
      ASSERT_TRUE(eventually([&] { return !calls().empty(); }));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(TrayTest, IconAndOtherMenuEvents) {
  auto tray = make_tray();
  tray->handle_icon_event(IconEvent::RightClick);
  tray->handle_icon_event(IconEvent::DoubleClick);
  tray->handle_menu_event("something_else");
  EXPECT_TRUE(calls().empty());
  tray->handle_icon_event(IconEvent::LeftClickUp);
  tray->handle_menu_event("show_main");
  // No waiting here: both handlers show the window before they return.
  EXPECT_EQ(calls(), (std::vector<std::string>{"show_main", "show_main"}));
  std::this_thread::sleep_for(50ms);
  // Neither the icon events nor an unknown menu id may start a menu rebuild.
  EXPECT_EQ(menu_count(), 0u);
}

}  // namespace
}  // namespace brisko::tray
