// The program's tray: the icon `main` with its menu, wired to the recorder, the screen list and
// the click-show manager.
#pragma once

#include "foundation/ipc/state_store.h"
#include "foundation/result.h"

namespace brisko::lib {

// Builds the tray's handlers and starts the menu's follow-up loop; called right after the
// click-show manager has been registered (the icon does not exist yet).
void start_tray_menu_follow_up(ipc::StateStore& states);

// Creates the icon with its first menu (main thread). Its error ends the set-up step.
Status create_app_tray();

}  // namespace brisko::lib
