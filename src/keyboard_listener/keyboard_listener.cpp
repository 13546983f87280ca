/*
 * Turns key events from the input hook into JSON events for the open display windows. The hook
 * calls handle_key_event on its own thread, which drops events while paused, updates the set of
 * held keys, builds the text of a combination and emits to the windows marked open. Start and
 * pause run under g_control and wait for the hook's thread before they switch the flag, so that
 * events are judged by the state in which they were typed. The hook is created at the first start
 * and kept; a pause only lowers the flag. Held keys and open windows have their own mutexes.
 */
#include "src/keyboard_listener/keyboard_listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/events.h"
#include "foundation/log.h"
#include "platform/input_hooks/input_hooks.h"

namespace brisko::keyboard_listener {
namespace {

struct Named {
  Key key;
  std::string_view code;
  std::string_view display;
};

// The size has to match the number of rows: a larger one would add zeroed entries that match key 0
// with empty names. Letters, digits, function keys and numpad digits are missing because the name
// functions compute them from ranges.
constexpr std::array<Named, 45> kNamed = {{
    {0x08, "Backspace", "Backspace"},
    {0x09, "Tab", "Tab"},
    {0x0D, "Enter", "Enter"},
    {0x13, "Pause", "Pause"},
    {0x14, "CapsLock", "Caps Lock"},
    {0x1B, "Escape", "Esc"},
    {0x20, "Space", "Space"},
    {0x21, "PageUp", "Page Up"},
    {0x22, "PageDown", "Page Down"},
    {0x23, "End", "End"},
    {0x24, "Home", "Home"},
    {0x25, "ArrowLeft", "Left Arrow"},
    {0x26, "ArrowUp", "Up Arrow"},
    {0x27, "ArrowRight", "Right Arrow"},
    {0x28, "ArrowDown", "Down Arrow"},
    {0x2C, "PrintScreen", "Print Screen"},
    {0x2D, "Insert", "Insert"},
    {0x2E, "Delete", "Delete"},
    {0x5B, "MetaLeft", "Left Meta"},
    {0x5C, "MetaRight", "Right Meta"},
    {0x6A, "NumpadMultiply", "*"},
    {0x6B, "NumpadAdd", "+"},
    {0x6D, "NumpadSubtract", "-"},
    {0x6E, "NumpadDecimal", "."},
    {0x6F, "NumpadDivide", "/"},
    {0x90, "NumLock", "Num Lock"},
    {0x91, "ScrollLock", "Scroll Lock"},
    {0xA0, "ShiftLeft", "Left Shift"},
    {0xA1, "ShiftRight", "Right Shift"},
    {0xA2, "ControlLeft", "Left Ctrl"},
    {0xA3, "ControlRight", "Right Ctrl"},
    {0xA4, "AltLeft", "Alt"},
    {0xA5, "AltRight", "AltGr"},
    {0xBA, "Semicolon", ";"},
    {0xBB, "Equal", "="},
    {0xBC, "Comma", ","},
    {0xBD, "Minus", "-"},
    {0xBE, "Period", "."},
    {0xBF, "Slash", "/"},
    {0xC0, "Backquote", "`"},
    {0xDB, "BracketLeft", "["},
    {0xDC, "Backslash", "\\"},
    {0xDD, "BracketRight", "]"},
    {0xDE, "Quote", "'"},
    {0xE2, "IntlBackslash", "\\"},
}};

const Named* named(Key key) {
  for (const Named& n : kNamed) {
    if (n.key == key) return &n;
  }
  return nullptr;
}

// The order of the labels in a combination text.
int modifier_rank(Key key) {
  // 0xA5, AltGr, is left to the default and counts as an ordinary key: held with the left Ctrl it
  // gives "Ctrl+AltGr". The ranks also index the labels in modifier_label, so both have to change
  // together.
  switch (key) {
    case 0xA2:
    case 0xA3:
      return 0;  // Ctrl
    case 0xA4:
      return 1;  // Alt
    case 0xA0:
    case 0xA1:
      return 2;  // Shift
    case 0x5B:
    case 0x5C:
      return 3;  // Meta
    default:
      return -1;
  }
}

// Process-wide listener state. `g_listening` and the hook are changed under `g_control`; the
// hook's thread reads the flag without it.
std::mutex g_control;
// How long a pause or a start waits for the hook's thread to catch up with the server.
constexpr std::chrono::milliseconds kHookSyncLimit{500};
// Atomic because the hook's thread reads it for key events without taking g_control.
std::atomic<bool> g_listening{false};
platform::input_hooks::InputHook* g_hook = nullptr;  // kept until the process ends
std::mutex g_pressed_mutex;
std::set<Key> g_pressed;
// Separate from g_control, which start and pause hold while they wait for the hook's thread. That
// thread needs this mutex to handle an event, so sharing one would stall both until the time
// limit.
std::mutex g_open_mutex;
bool g_open_strip = false;
bool g_open_full = false;

}  // namespace

std::string key_code_name(Key key) {
  // Codes of letters and digits equal their ASCII characters, so 0x41 gives "KeyA". The other
  // ranges count from their first code: 0x7B - 0x70 + 1 gives "F12", and 0x69 gives "Numpad9". A
  // key found nowhere keeps its decimal number, as in "Unknown124" for 0x7C.
  if (key >= 0x41 && key <= 0x5A) return "Key" + std::string(1, static_cast<char>(key));
  if (key >= 0x30 && key <= 0x39) return "Digit" + std::string(1, static_cast<char>(key));
  if (key >= 0x70 && key <= 0x7B) return "F" + std::to_string(key - 0x70 + 1);
  if (key >= 0x60 && key <= 0x69) return "Numpad" + std::to_string(key - 0x60);
  if (const Named* n = named(key)) return std::string(n->code);
  return "Unknown" + std::to_string(key);
}

// Uses the same ranges as key_code_name but gives the text for people: "A" instead of "KeyA", "Num
// 9" instead of "Numpad9". A new range has to be added to both.
std::string key_display_name(Key key) {
  if (key >= 0x41 && key <= 0x5A) return std::string(1, static_cast<char>(key));
  if (key >= 0x30 && key <= 0x39) return std::string(1, static_cast<char>(key));
  if (key >= 0x70 && key <= 0x7B) return "F" + std::to_string(key - 0x70 + 1);
  if (key >= 0x60 && key <= 0x69) return "Num " + std::to_string(key - 0x60);
  if (const Named* n = named(key)) return std::string(n->display);
  return "Unknown(" + std::to_string(key) + ")";
}

std::optional<std::string_view> modifier_label(Key key) {
  static constexpr std::array<std::string_view, 4> kLabels = {"Ctrl", "Alt", "Shift", "Meta"};
  const int rank = modifier_rank(key);
  if (rank < 0) return std::nullopt;
  return kLabels[static_cast<std::size_t>(rank)];
}

// With the left Ctrl, the left Shift and C held, the set is ordered 0x43, 0xA0, 0xA2. The
// modifiers are sorted by rank, Ctrl before Shift, and the text becomes "Ctrl+Shift+C".
std::optional<std::string> combination_text(const std::set<Key>& pressed, Key key) {
  std::vector<Key> modifiers;
  std::optional<std::string> name;
  for (Key k : pressed) {
    if (modifier_label(k)) {
      modifiers.push_back(k);
    } else if (!name) {
      // Used when the new key is itself a modifier: pressing Ctrl while A is held gives "Ctrl+A".
      // With several ordinary keys held, the one with the lowest code is taken.
      name = key_display_name(k);
    }
  }
  // An ordinary key that was just pressed wins over those held before it: B pressed while Ctrl and
  // A are held gives "Ctrl+B".
  if (!modifier_label(key)) name = key_display_name(key);
  // Modifiers alone, or a key without a modifier, are not a combination.
  if (modifiers.empty() || !name) return std::nullopt;
  std::stable_sort(modifiers.begin(), modifiers.end(),
                   [](Key a, Key b) { return modifier_rank(a) < modifier_rank(b); });
  std::string text;
  for (Key m : modifiers) {
    text += *modifier_label(m);
    text += '+';
  }
  return text + *name;
}

nlohmann::json key_event_payload(Key key, bool down, std::chrono::system_clock::time_point time,
                                 const std::optional<std::string>& display_text) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  std::uint64_t ms = 0;
  // Times at or before the epoch give 0, since a negative count would become a huge unsigned
  // number.
  if (since.count() > 0) {
    // Whole seconds and the rest are converted separately: 1.5 s is 1 * 1000 + 500000000 / 1000000
    // = 1500 ms. Fractions of a millisecond are cut off.
    const auto secs = duration_cast<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs);
    ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count() / 1'000'000);
  }
  // display_text is present in the payload even without a combination, as an explicit null.
  return {{"key", key_display_name(key)},
          {"code", key_code_name(key)},
          {"type", down ? "keydown" : "keyup"},
          {"timestamp", ms},
          {"display_text", display_text ? nlohmann::json(*display_text) : nlohmann::json(nullptr)}};
}

void handle_key_event(Key key, bool down, std::chrono::system_clock::time_point time) {
  if (!g_listening.load()) return;  // paused: the pressed-key set is not updated either
  bool strip = false, full = false;
  {
    // The flags are copied so that the mutex is free again before events are emitted.
    std::lock_guard lock(g_open_mutex);
    strip = g_open_strip;
    full = g_open_full;
  }
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_pressed_mutex);
    if (down) {
      // The key goes in before the text is built. Repeated downs of a held key leave the set
      // unchanged but are still sent. Releases carry no combination text.
      g_pressed.insert(key);
      text = combination_text(g_pressed, key);
    } else {
      g_pressed.erase(key);
    }
  }
  const nlohmann::json payload = key_event_payload(key, down, time, text);
  // The payload names the key: it goes to the display windows only, never to the log.
  if (strip) {
    events::emit_to(kKeyboardDisplayLabel, "keyboard-event", payload);
    log::debug(kTarget, "✅ 已发送键盘事件到 keyboard-display");
  }
  if (full) events::emit_to(kFullKeyboardDisplayLabel, "keyboard-event", payload);
}

Status start_keyboard_listener(const std::string& display) {
  std::lock_guard lock(g_control);
  // Calling again while listening changes nothing, so the held keys are not lost when a second
  // window opens.
  if (g_listening.load()) return ok();
  // A failed start leaves the pointer null, so the next call tries again. Once the hook exists,
  // the display argument has no further effect.
  if (g_hook == nullptr) {
    platform::input_hooks::Handlers handlers;
    handlers.key = [](const platform::input_hooks::KeyEvent& e) {
      handle_key_event(e.virtual_key, e.press == platform::input_hooks::Press::Down, e.time);
    };
    auto hook =
        platform::input_hooks::InputHook::start(std::move(handlers), display, "keyboard-hook");
    if (!hook) return fail("启动键盘监听失败: " + hook.error());
    g_hook = hook->release();
  }
  // Keys typed while nobody listened may still be on their way to the hook's thread: they
  // are handled (and dropped) before listening starts again.
  (void)g_hook->sync(kHookSyncLimit);
  {
    // Keys released while nobody listened left no trace: start from an empty set.
    std::lock_guard pressed(g_pressed_mutex);
    g_pressed.clear();
  }
  // Raised last: an event handled earlier would enter the set before it is cleared, and its key
  // would be forgotten while still held.
  g_listening = true;
  return ok();
}

void pause_keyboard_listener() {
  std::lock_guard lock(g_control);
  if (!g_listening.load()) return;
  // Keys typed before the pause are still shown, however far the hook's thread is behind.
  if (g_hook != nullptr) (void)g_hook->sync(kHookSyncLimit);
  // Lowered only after the wait, because handle_key_event drops whatever it meets once the flag is
  // false.
  g_listening = false;
}

bool is_listening() {
  return g_listening.load();
}

void display_window_opened(std::string_view label) {
  std::lock_guard lock(g_open_mutex);
  if (label == kKeyboardDisplayLabel) g_open_strip = true;
  if (label == kFullKeyboardDisplayLabel) g_open_full = true;
}

void display_window_closed(std::string_view label) {
  bool none_open = false;
  {
    // The lock ends before the pause below, which waits for the hook's thread. That thread may be
    // waiting for this same mutex in handle_key_event and could not catch up.
    std::lock_guard lock(g_open_mutex);
    if (label == kKeyboardDisplayLabel)
      g_open_strip = false;
    else if (label == kFullKeyboardDisplayLabel)
      g_open_full = false;
    else
      return;
    // An unknown label has already returned, so it cannot cause a pause.
    none_open = !g_open_strip && !g_open_full;
  }
  if (none_open) pause_keyboard_listener();
}

}  // namespace brisko::keyboard_listener
