// Desktop icons and the taskbar, hidden for a clean recording and shown again. On X11 they are
// the desktop's own windows: the file manager's desktop window (_NET_WM_WINDOW_TYPE_DESKTOP)
// holds the icons, and panels and docks (_NET_WM_WINDOW_TYPE_DOCK) are the taskbar. Hiding
// unmaps them and showing maps them again. Whatever was hidden is shown again when the program
// ends (restore_desktop).
#pragma once

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"

namespace brisko::windows {

Status hide_desktop_icons();
Status show_desktop_icons();
Status hide_taskbar();
Status show_taskbar();
// Maps again every window these commands hid and that is still hidden.
void restore_desktop();

void register_desktop_commands(ipc::CommandTable& t);

}  // namespace brisko::windows
