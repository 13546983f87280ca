/*
 * Translates a shortcut text into the desktop's accelerator form in one pass over the parts
 * between plus signs. Modifiers only set flags, while the single key is translated through the
 * tables or by rule. The result is assembled at the end, so the modifiers come out in a fixed
 * order: "Shift+Ctrl+A" gives "<Ctrl><Shift>a".
 */
#include <array>
#include <cctype>
#include <utility>

#include "foundation/text.h"
#include "platform/shell/global_shortcuts.h"

namespace brisko::shell {
Result<std::string> to_accelerator(std::string_view shortcut) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kKeys{{
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kArrows{
      {{"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"}}};
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;
  std::size_t start = 0;
  const std::string bad = "invalid shortcut: " + std::string(shortcut);
  // The bound includes size() so that a trailing plus produces one more, empty part: "Ctrl+" is
  // refused, as is an empty text.
  while (start <= shortcut.size()) {
    const auto plus = shortcut.find('+', start);
    const std::string_view part = shortcut.substr(
        start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // After the last part, start goes one past size(), which ends the loop.
    start = plus == std::string_view::npos ? shortcut.size() + 1 : plus + 1;
    if (part.empty()) return fail(bad);
    if (!key.empty()) return fail(bad);  // the key comes last
    const std::string p = text::lower(part);
    if (p == "commandorcontrol" || p == "cmdorctrl" || p == "control" || p == "ctrl" ||
        p == "command" || p == "cmd") {
      ctrl = true;
    } else if (p == "alt" || p == "option") {
      alt = true;
    } else if (p == "shift") {
      shift = true;
    } else if (p == "super" || p == "meta") {
      super = true;
    } else if (p.size() == 1 && std::isalnum(static_cast<unsigned char>(p[0]))) {
      key = p;
    } else if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f' &&
               std::isdigit(static_cast<unsigned char>(p[1])) &&
               (p.size() == 2 || std::isdigit(static_cast<unsigned char>(p[2])))) {
      // At most two digits reach stoi, so it cannot overflow. "f12" gives F12; "f0" and "f25" are
      // refused.
      const int n = std::stoi(p.substr(1));
      if (n < 1 || n > 24) return fail(bad);
      key = "F" + std::to_string(n);
    } else {
      for (const auto& [name, sym] : kKeys) {
        if (p == name) key = sym;
      }
      for (const auto& [name, sym] : kArrows) {
        // Arrows are accepted with or without the prefix: "up" and "arrowup" both give "Up".
        if (p == name || p == "arrow" + std::string(name)) key = sym;
      }
      if (key.empty()) return fail(bad);
    }
  }
  // Modifiers alone, such as "Ctrl+Shift", are not a shortcut.
  if (key.empty()) return fail(bad);
  std::string out;
  if (ctrl) out += "<Ctrl>";
  if (alt) out += "<Alt>";
  if (shift) out += "<Shift>";
  if (super) out += "<Super>";
  return out + key;
}

}  // namespace brisko::shell
