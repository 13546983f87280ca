#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/input_hooks/input_hooks.h"
#include "tests/support/private_x.h"
#include "tests/support/services.h"

namespace brisko::platform::input_hooks {
namespace {

using namespace std::chrono_literals;

TEST(VirtualKeyFromKeysym, FamiliesAndNamedKeys) {
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> cases = {
      {XKB_KEY_a, 0x41},          {XKB_KEY_Z, 0x5A},
      {XKB_KEY_0, 0x30},          {XKB_KEY_9, 0x39},
      {XKB_KEY_F1, 0x70},         {XKB_KEY_F12, 0x7B},
      {XKB_KEY_KP_0, 0x60},       {XKB_KEY_KP_9, 0x69},
      {XKB_KEY_KP_Enter, 0x0D},   {XKB_KEY_Return, 0x0D},
      {XKB_KEY_Menu, 0x5D},       {XKB_KEY_Super_R, 0x5C},
      {XKB_KEY_Control_L, 0xA2},  {XKB_KEY_Control_R, 0xA3},
      {XKB_KEY_Alt_L, 0xA4},      {XKB_KEY_ISO_Level3_Shift, 0xA5},
      {XKB_KEY_grave, 0xC0},      {XKB_KEY_less, 0xE2},
      {XKB_KEY_apostrophe, 0xDE}, {XKB_KEY_KP_Home, 0x24},
      {XKB_KEY_exclam, 0xFF},     {0, 0xFF},
  };
  for (auto [sym, vk] : cases) EXPECT_EQ(virtual_key_from_keysym(sym), vk) << std::hex << sym;
}

// Collects what a hook reports, for a test thread to wait on.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<KeyEvent> keys;
  std::vector<ButtonEvent> buttons;

  template <class F>
  bool wait(F done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return done(*this); });
  }
  Handlers handlers(bool keys_on, bool buttons_on) {
    Handlers h;
    if (keys_on) h.key = [this](const KeyEvent& e) { push(keys, e); };
    if (buttons_on) h.button = [this](const ButtonEvent& e) { push(buttons, e); };
    return h;
  }
  template <class V, class T>
  void push(V& list, const T& value) {
    std::lock_guard lock(m);
    list.push_back(value);
    cv.notify_all();
  }
};

class InputHookOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISKO_REQUIRE_X11();  // the tools a test server needs come with the test services
    ASSERT_TRUE(x_.ok()) << "private Xvfb did not start";
  }
  testing::PrivateX x_;
};

std::vector<std::pair<std::uint16_t, Press>> keys_of(const std::vector<KeyEvent>& events) {
  std::vector<std::pair<std::uint16_t, Press>> out;
  for (const auto& e : events) out.emplace_back(e.virtual_key, e.press);
  return out;
}

TEST_F(InputHookOnX, KeysArriveInOrderWithTheirVirtualKeys) {
  Seen seen;
  auto hook = InputHook::start(seen.handlers(true, false), x_.display());
  ASSERT_TRUE(hook) << hook.error();
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(
      x_.run_on({"xdotool", "keydown", "Control_L", "key", "a", "keyup", "Control_L"}).exit_code,
      0);
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.keys.size() >= 4; }));
  using P = Press;
  EXPECT_EQ(keys_of(seen.keys),
            (std::vector<std::pair<std::uint16_t, Press>>{
                {0xA2, P::Down}, {0x41, P::Down}, {0x41, P::Up}, {0xA2, P::Up}}));
  EXPECT_GE(seen.keys.front().time, before);

  // Shifted keys keep the key's own number; the keypad without Num Lock gives the arrows and
  // Home; the context-menu key and Enter of the keypad have their Windows numbers.
  {
    std::lock_guard lock(seen.m);
    seen.keys.clear();
  }
  ASSERT_EQ(
      x_.run_on({"xdotool", "key", "shift+1", "KP_Enter", "Menu", "KP_Home", "KP_Left"}).exit_code,
      0);
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.keys.size() >= 12; }));
  std::vector<std::uint16_t> downs;
  for (const auto& e : seen.keys) {
    if (e.press == Press::Down) downs.push_back(e.virtual_key);
  }
  EXPECT_EQ(downs, (std::vector<std::uint16_t>{0xA0, 0x31, 0x0D, 0x5D, 0x24, 0x25}));
}

TEST_F(InputHookOnX, ButtonsCarryThePointerPosition) {
  Seen seen;
  auto hook = InputHook::start(seen.handlers(false, true), x_.display());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_EQ(x_.run_on({"xdotool", "mousemove", "300", "200", "click", "1"}).exit_code, 0);
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.buttons.size() >= 2; }));
  EXPECT_EQ(seen.buttons[0].button, 1);
  EXPECT_EQ(seen.buttons[0].press, Press::Down);
  EXPECT_EQ(seen.buttons[0].position, (Point{300, 200}));
  EXPECT_EQ(seen.buttons[1].press, Press::Up);
  auto where = (*hook)->pointer_position();
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(*where, (Point{300, 200}));
}

TEST_F(InputHookOnX, AHookWithoutKeyHandlerSeesNoKeysAndStopsCleanly) {
  Seen seen;
  {
    auto hook = InputHook::start(seen.handlers(false, true), x_.display());
    ASSERT_TRUE(hook) << hook.error();
    ASSERT_EQ(x_.run_on({"xdotool", "key", "b", "click", "3"}).exit_code, 0);
    ASSERT_TRUE(seen.wait([](Seen& s) { return s.buttons.size() >= 2; }));
  }
  std::lock_guard lock(seen.m);
  EXPECT_TRUE(seen.keys.empty());
  EXPECT_EQ(seen.buttons[0].button, 3);
}

TEST_F(InputHookOnX, SyncReturnsOnceEveryEarlierEventWasHandled) {
  Seen seen;
  Handlers slow;
  // A hook's thread that lags behind the server: each key takes a while to handle.
  slow.key = [&seen](const KeyEvent& e) {
    std::this_thread::sleep_for(60ms);
    seen.push(seen.keys, e);
  };
  auto hook = InputHook::start(std::move(slow), x_.display());
  ASSERT_TRUE(hook) << hook.error();
  ASSERT_EQ(x_.run_on({"xdotool", "key", "a", "b", "c"}).exit_code, 0);
  ASSERT_TRUE((*hook)->sync(5s));
  {
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.keys.size(), 6u) << "sync returned before the keys typed earlier were handled";
  }
  // Nothing pending: a sync returns at once, again and again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*hook)->sync(5s));
}

TEST_F(InputHookOnX, PointerReadsOnAnotherThreadHoldBackNoClick) {
  Seen seen;
  auto hook = InputHook::start(seen.handlers(false, true), x_.display());
  ASSERT_TRUE(hook) << hook.error();
  // The reads take the server's replies, and the events that came with them, off the socket.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      (void)(*hook)->pointer_position();
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_EQ(x_.run_on({"xdotool", "mousemove", "40", "30", "click", "1"}).exit_code, 0);
  const bool clicked = seen.wait([](Seen& s) { return s.buttons.size() >= 2; });
  reading = false;
  reader.join();
  EXPECT_TRUE(clicked) << "the click stayed in the connection's queue";
}

TEST(InputHook, AServerWithoutXInput2IsAnError) {
  BRISKO_REQUIRE_X11();
  // XInput 2 rides on the Generic Event extension; without it the server offers XInput 1 only.
  testing::PrivateX old_server("640x480x24", {"-extension", "Generic Event Extension"});
  ASSERT_TRUE(old_server.ok());
  Seen seen;
  auto hook = InputHook::start(seen.handlers(true, true), old_server.display());
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(),
            "X 服务器缺少 Generic Event 扩展，收不到 XInput 2 事件，无法监听全局输入");
}

TEST(InputHook, ADisplayThatCannotBeOpenedIsAnError) {
  auto hook = InputHook::start(Handlers{}, ":4099");
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), "无法连接到 X 显示服务器: :4099");
}

}  // namespace
}  // namespace brisko::platform::input_hooks
