// X key symbols to Windows virtual-key numbers.
#include <xkbcommon/xkbcommon-keysyms.h>

#include <utility>

#include "platform/input_hooks/input_hooks.h"

namespace brisko::platform::input_hooks {
namespace {

// The keys that are not part of a numbered family (letters, digits, F keys, keypad digits).
constexpr std::pair<std::uint32_t, std::uint16_t> kNamed[] = {
    {XKB_KEY_BackSpace, 0x08},
    {XKB_KEY_Tab, 0x09},
    {XKB_KEY_ISO_Left_Tab, 0x09},
    {XKB_KEY_Clear, 0x0C},
    {XKB_KEY_KP_Begin, 0x0C},
    {XKB_KEY_Return, 0x0D},
    {XKB_KEY_KP_Enter, 0x0D},
    {XKB_KEY_Pause, 0x13},
    {XKB_KEY_Caps_Lock, 0x14},
    {XKB_KEY_Escape, 0x1B},
    {XKB_KEY_space, 0x20},
    {XKB_KEY_KP_Space, 0x20},
    {XKB_KEY_Prior, 0x21},
    {XKB_KEY_KP_Prior, 0x21},
    {XKB_KEY_Next, 0x22},
    {XKB_KEY_KP_Next, 0x22},
    {XKB_KEY_End, 0x23},
    {XKB_KEY_KP_End, 0x23},
    {XKB_KEY_Home, 0x24},
    {XKB_KEY_KP_Home, 0x24},
    {XKB_KEY_Left, 0x25},
    {XKB_KEY_KP_Left, 0x25},
    {XKB_KEY_Up, 0x26},
    {XKB_KEY_KP_Up, 0x26},
    {XKB_KEY_Right, 0x27},
    {XKB_KEY_KP_Right, 0x27},
    {XKB_KEY_Down, 0x28},
    {XKB_KEY_KP_Down, 0x28},
    {XKB_KEY_Select, 0x29},
    {XKB_KEY_Print, 0x2C},
    {XKB_KEY_Sys_Req, 0x2C},
    {XKB_KEY_Insert, 0x2D},
    {XKB_KEY_KP_Insert, 0x2D},
    {XKB_KEY_Delete, 0x2E},
    {XKB_KEY_KP_Delete, 0x2E},
    {XKB_KEY_Help, 0x2F},
    {XKB_KEY_Super_L, 0x5B},
    {XKB_KEY_Super_R, 0x5C},
    {XKB_KEY_Menu, 0x5D},
    {XKB_KEY_KP_Multiply, 0x6A},
    {XKB_KEY_KP_Add, 0x6B},
    {XKB_KEY_KP_Separator, 0x6C},
    {XKB_KEY_KP_Subtract, 0x6D},
    {XKB_KEY_KP_Decimal, 0x6E},
    {XKB_KEY_KP_Divide, 0x6F},
    {XKB_KEY_Num_Lock, 0x90},
    {XKB_KEY_Scroll_Lock, 0x91},
    {XKB_KEY_Shift_L, 0xA0},
    {XKB_KEY_Shift_R, 0xA1},
    {XKB_KEY_Control_L, 0xA2},
    {XKB_KEY_Control_R, 0xA3},
    {XKB_KEY_Alt_L, 0xA4},
    {XKB_KEY_Meta_L, 0xA4},
    {XKB_KEY_Alt_R, 0xA5},
    {XKB_KEY_ISO_Level3_Shift, 0xA5},
    {XKB_KEY_semicolon, 0xBA},
    {XKB_KEY_equal, 0xBB},
    {XKB_KEY_comma, 0xBC},
    {XKB_KEY_minus, 0xBD},
    {XKB_KEY_period, 0xBE},
    {XKB_KEY_slash, 0xBF},
    {XKB_KEY_grave, 0xC0},
    {XKB_KEY_bracketleft, 0xDB},
    {XKB_KEY_backslash, 0xDC},
    {XKB_KEY_bracketright, 0xDD},
    {XKB_KEY_apostrophe, 0xDE},
    {XKB_KEY_less, 0xE2},
    {XKB_KEY_XF86AudioMute, 0xAD},
    {XKB_KEY_XF86AudioLowerVolume, 0xAE},
    {XKB_KEY_XF86AudioRaiseVolume, 0xAF},
    {XKB_KEY_XF86AudioNext, 0xB0},
    {XKB_KEY_XF86AudioPrev, 0xB1},
    {XKB_KEY_XF86AudioStop, 0xB2},
    {XKB_KEY_XF86AudioPlay, 0xB3},
};

}  // namespace

std::uint16_t virtual_key_from_keysym(std::uint32_t sym) {
  if (sym >= XKB_KEY_a && sym <= XKB_KEY_z)
    return static_cast<std::uint16_t>(0x41 + sym - XKB_KEY_a);
  if (sym >= XKB_KEY_A && sym <= XKB_KEY_Z)
    return static_cast<std::uint16_t>(0x41 + sym - XKB_KEY_A);
  if (sym >= XKB_KEY_0 && sym <= XKB_KEY_9)
    return static_cast<std::uint16_t>(0x30 + sym - XKB_KEY_0);
  // F1 to F24 are 0x70 to 0x87.
  if (sym >= XKB_KEY_F1 && sym <= XKB_KEY_F24)
    return static_cast<std::uint16_t>(0x70 + sym - XKB_KEY_F1);
  if (sym >= XKB_KEY_KP_0 && sym <= XKB_KEY_KP_9)
    return static_cast<std::uint16_t>(0x60 + sym - XKB_KEY_KP_0);
  for (const auto& [keysym, vk] : kNamed) {
    if (keysym == sym) return vk;
  }
  return 0xFF;
}

}  // namespace brisko::platform::input_hooks
