// The global keyboard hook behind the keyboard display windows: while listening is on, every
// key press and release anywhere on the desktop becomes the event `keyboard-event` for the
// windows `keyboard-display` and `full-keyboard-display` that are open.
//
// The hook is installed on the first start and kept for the life of the process; pausing only
// stops the events. Listening also pauses by itself when neither display window is open any
// more, however it was closed. Which key was pressed is never written to the log.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace brisko::keyboard_listener {

inline constexpr std::string_view kTarget = "recorder_lib::keyboard_listener";
inline constexpr std::string_view kKeyboardDisplayLabel = "keyboard-display";
inline constexpr std::string_view kFullKeyboardDisplayLabel = "full-keyboard-display";

// A key is its Windows virtual-key number; named keys and unnamed ones alike.
using Key = std::uint16_t;

std::string key_code_name(Key key);     // "KeyA", "ControlLeft", "Unknown93"
std::string key_display_name(Key key);  // "A", "Left Ctrl", "Unknown(93)"
// "Ctrl", "Alt", "Shift" or "Meta" for a modifier key; none for the others (AltGr included).
std::optional<std::string_view> modifier_label(Key key);

// The combination text of a press of `key` while `pressed` (which holds it) is held: the
// modifiers' labels (Ctrl, Alt, Shift, Meta in that order; both Ctrl keys held give Ctrl twice),
// "+", and the pressed key's own name, or the first other held key's for a modifier. None
// when no modifier is held or no other key is known.
std::optional<std::string> combination_text(const std::set<Key>& pressed, Key key);

// The `keyboard-event` payload: keys in ascending order, display_text null when absent.
nlohmann::json key_event_payload(Key key, bool down, std::chrono::system_clock::time_point time,
                                 const std::optional<std::string>& display_text);

// Switches listening on (the pressed-key set starts empty), installing the hook on the first
// call. `display` names the X display (empty: $DISPLAY). A second call while listening changes
// nothing. The error is the hook's when it cannot be installed; a later call tries again.
Status start_keyboard_listener(const std::string& display = {});
// Switches listening off; the hook stays.
void pause_keyboard_listener();
bool is_listening();

// The display windows that are open: their create commands mark them open, and a window's
// end (any way it closed) marks it closed. When none is left, listening pauses.
void display_window_opened(std::string_view label);
void display_window_closed(std::string_view label);

// One key from the hook (its thread; tests call it directly).
void handle_key_event(Key key, bool down, std::chrono::system_clock::time_point time);

}  // namespace brisko::keyboard_listener
