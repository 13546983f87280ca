// Global shortcuts: keys that reach the application wherever the focus is. The pages register
// them; a press is sent to the registering window as the event "global-shortcut" with the
// shortcut text as payload.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace brisko::shell {

inline constexpr std::string_view kShortcutEvent = "global-shortcut";

// "CommandOrControl+Shift+H" -> "<Ctrl><Shift>h" (the desktop's accelerator form). Modifiers:
// CommandOrControl, CmdOrCtrl, Control, Ctrl, Command, Cmd, Alt, Option, Shift, Super, Meta;
// the key: a letter, a digit, F1-F24, Space, Enter, Tab, Escape, Backspace, Delete, Insert,
// Home, End, PageUp, PageDown, Up, Down, Left, Right.
Result<std::string> to_accelerator(std::string_view shortcut);

// Main thread. False when the key is taken (by this program or another one).
Result<bool> register_shortcut(std::string_view shortcut, std::string_view owner_label);
Status unregister_shortcut(std::string_view shortcut);
void unregister_all_shortcuts();
bool is_shortcut_registered(std::string_view shortcut);

}  // namespace brisko::shell
