/*
 * Checks the key naming, the combination text, the event payload and the display placement with
 * plain value tables, then drives the real hook with keys typed by xdotool on a private X server.
 * In the live cases a recording sink takes the place of the normal one and collects what would go
 * to the pages. The hook and the open-window marks last for the whole process, so the fixture
 * shares one server and each case has to leave no display open.
 */
#include "src/keyboard_listener/keyboard_listener.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/events.h"
#include "src/keyboard_listener/key_display_windows.h"
#include "src/screens/types.h"
#include "tests/support/event_recorder.h"
#include "tests/support/private_x.h"
#include "tests/support/services.h"

namespace brisko::keyboard_listener {
namespace {

using namespace std::chrono_literals;

TEST(KeyNames, CodeAndDisplayNames) {
  // The unnamed rows carry the decimal key number: 0x5D is 93, and 0x7C, just past F12 at 0x7B, is
  // 124.
  const std::vector<std::tuple<Key, std::string, std::string>> cases = {
      {0x41, "KeyA", "A"},
      {0x5A, "KeyZ", "Z"},
      {0x30, "Digit0", "0"},
      {0x7B, "F12", "F12"},
      {0x70, "F1", "F1"},
      {0x60, "Numpad0", "Num 0"},
      {0x69, "Numpad9", "Num 9"},
      {0x0D, "Enter", "Enter"},
      {0x1B, "Escape", "Esc"},
      {0x5C, "MetaRight", "Right Meta"},
      {0xA5, "AltRight", "AltGr"},
      {0xC0, "Backquote", "`"},
      {0xDC, "Backslash", "\\"},
      {0xE2, "IntlBackslash", "\\"},
      {0x5D, "Unknown93", "Unknown(93)"},
      {0x7C, "Unknown124", "Unknown(124)"},
  };
  for (const auto& [key, code, display] : cases) {
    EXPECT_EQ(key_code_name(key), code) << key;
    EXPECT_EQ(key_display_name(key), display) << key;
  }
  EXPECT_EQ(modifier_label(0xA3), "Ctrl");
  EXPECT_EQ(modifier_label(0x5C), "Meta");
  EXPECT_FALSE(modifier_label(0xA5));
}

TEST(KeyCombinations, ModifiersHeldWithAKey) {
  // The held set includes the pressed key. In the Ctrl+Shift row Shift (0xA0) sorts before Ctrl
  // (0xA2) in the set, so the expected text shows that label order does not follow key numbers.
  const std::vector<std::tuple<std::set<Key>, Key, std::optional<std::string>>> cases = {
      {{0x41}, 0x41, std::nullopt},  // A alone
      {{0xA2}, 0xA2, std::nullopt},  // Ctrl alone
      {{0xA2, 0x41}, 0x41, "Ctrl+A"},
      {{0xA2, 0xA3, 0x41}, 0x41, "Ctrl+Ctrl+A"},  // both Ctrl keys
      {{0xA0, 0xA2, 0x41}, 0x41, "Ctrl+Shift+A"},
      {{0xA5, 0x41}, 0x41, std::nullopt},  // AltGr is no modifier
      {{0x41, 0xA0}, 0xA0, "Shift+A"},     // Shift pressed while A is held
      {{0x5B, 0x44}, 0x44, "Meta+D"},
  };
  for (const auto& [held, key, want] : cases) EXPECT_EQ(combination_text(held, key), want);
}

TEST(KeyEventPayload, KeysInOrderAndMillisecondTime) {
  // The trailing 999999 nanoseconds must be cut off, not rounded up to 124 ms. A time before the
  // epoch, such as -1 s below, gives 0.
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'999'999));
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted by name.
  EXPECT_EQ(
      key_event_payload(0x41, true, t, "Ctrl+A").dump(),
      R"({"code":"KeyA","display_text":"Ctrl+A","key":"A","timestamp":1700000000123,"type":"keydown"})");
  EXPECT_EQ(key_event_payload(0x41, false, std::chrono::system_clock::time_point(-1s), {}).dump(),
            R"({"code":"KeyA","display_text":null,"key":"A","timestamp":0,"type":"keyup"})");
}

TEST(DisplayPlacement, BottomLeftOfTheScreen) {
  screens::ScreenInfo hd;
  hd.width = 1920;
  hd.height = 1080;
  // The bottom gap is 50: 1080 - 70 - 50 = 960 here, and 1080 - 350 - 50 = 680 for the full
  // keyboard.
  EXPECT_EQ(display_placement(DisplayKind::Strip, hd), (DisplayPlacement{20, 960, 400, 70}));
  EXPECT_EQ(display_placement(DisplayKind::FullKeyboard, hd),
            (DisplayPlacement{20, 680, 840, 350}));
  screens::ScreenInfo uhd;
  uhd.x = 1920;
  uhd.width = 3840;
  uhd.height = 2160;
  uhd.dpi = 1.5;
  // Sizes and gaps grow with the dpi factor, and the screen's own origin is added: x = 1920 + 20 *
  // 1.5 = 1950, y = 2160 - 105 - 75 = 1980.
  EXPECT_EQ(display_placement(DisplayKind::Strip, uhd), (DisplayPlacement{1950, 1980, 600, 105}));
}

constexpr const char* kKeyEvent = "keyboard-event";

// One hook per process: all the live cases share one private server.
class KeyboardHookOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new testing::PrivateX(); }
  static void TearDownTestSuite() {
    pause_keyboard_listener();
    delete x_;  // the hook's thread sees its connection end
    x_ = nullptr;
  }
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    ASSERT_TRUE(x_->ok());
    // The previous sink is kept so that TearDown can put it back for the tests that follow.
    old_ = events::set_sink(sink_);
  }
  void TearDown() override {
    // The open marks would otherwise carry over into the next case; closing the last one also
    // pauses listening.
    display_window_closed(kKeyboardDisplayLabel);
    display_window_closed(kFullKeyboardDisplayLabel);
    events::set_sink(old_);
  }
  // The assertion returns only from this helper, so after a failed xdotool run the calling test
  // goes on with its failure recorded.
  void keys(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(x_->run_on(argv).exit_code, 0);
  }
  static inline testing::PrivateX* x_ = nullptr;
  std::shared_ptr<testing::EventRecorder> sink_ = std::make_shared<testing::EventRecorder>();
  std::shared_ptr<events::Sink> old_;
};

TEST_F(KeyboardHookOnX, ACombinationReachesBothOpenDisplaysInOrder) {
  display_window_opened(kKeyboardDisplayLabel);
  display_window_opened(kFullKeyboardDisplayLabel);
  ASSERT_TRUE(start_keyboard_listener(x_->display()));
  ASSERT_TRUE(start_keyboard_listener(x_->display()));  // a second start changes nothing
  keys({"keydown", "Control_L", "key", "a", "keyup", "Control_L"});
  // Four key changes (Ctrl down, A down, A up, Ctrl up) for two windows make 8 events.
  ASSERT_TRUE(sink_->wait_for(kKeyEvent, 8));
  const auto seen = sink_->named(kKeyEvent);
  std::vector<std::string> strip;
  for (const auto& e : seen) {
    if (e.label != kKeyboardDisplayLabel) continue;
    const auto& p = e.payload;
    // dump() keeps an absent text (null) apart from a real one, which appears in quotes.
    strip.push_back(p["type"].get<std::string>() + " " + p["code"].get<std::string>() + " " +
                    p["display_text"].dump());
  }
  EXPECT_EQ(strip, (std::vector<std::string>{"keydown ControlLeft null", "keydown KeyA \"Ctrl+A\"",
                                             "keyup KeyA null", "keyup ControlLeft null"}));
  // Each event goes to the strip, then to the whole keyboard, exactly once each.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i].label, i % 2 == 0 ? kKeyboardDisplayLabel : kFullKeyboardDisplayLabel);
    // i - i % 2 is the first event of the pair: event 5 is compared with event 4, timestamp
    // included.
    EXPECT_EQ(seen[i].payload, seen[i - i % 2].payload);
  }
}

TEST_F(KeyboardHookOnX, PausedOrWithNoDisplayOpenNoKeyIsSent) {
  display_window_opened(kKeyboardDisplayLabel);
  ASSERT_TRUE(start_keyboard_listener(x_->display()));
  pause_keyboard_listener();
  keys({"key", "b"});
  // Closing the last display pauses too, whoever closed it.
  ASSERT_TRUE(start_keyboard_listener(x_->display()));
  display_window_closed(kKeyboardDisplayLabel);
  EXPECT_FALSE(is_listening());
  keys({"key", "c"});
  // A key that comes back shows up once, and a Ctrl held while paused is forgotten.
  keys({"keydown", "Control_L"});
  display_window_opened(kKeyboardDisplayLabel);
  ASSERT_TRUE(start_keyboard_listener(x_->display()));
  // Ctrl went down while paused, so its release is the first event sent, and D must carry no
  // combination text. With D's press and release that makes three events.
  keys({"keyup", "Control_L", "key", "d"});
  ASSERT_TRUE(sink_->wait_for(kKeyEvent, 3));
  // The wait can end as soon as three events are in; the pause gives a surplus one time to arrive
  // before the exact count.
  std::this_thread::sleep_for(200ms);
  const auto seen = sink_->named(kKeyEvent);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].payload["code"], "ControlLeft");
  EXPECT_EQ(seen[0].payload["type"], "keyup");
  EXPECT_EQ(seen[1].payload["code"], "KeyD");
  EXPECT_EQ(seen[1].payload["display_text"], nullptr);
}

}  // namespace
}  // namespace brisko::keyboard_listener
