// Bodies of the screen commands.
#pragma once

#include <string>
#include <vector>

#include "src/screens/manager.h"

namespace brisko::screens {

Result<std::vector<ScreenInfo>> list_capture_screens(ScreenManager& manager);
Result<std::vector<ScreenInfo>> get_screens(ScreenManager& manager);
Result<std::vector<ScreenInfo>> get_cached_screens(ScreenManager& manager);
Result<ScreenInfo> get_selected_screen(ScreenManager& manager);
Result<ScreenState> select_screen(ScreenManager& manager, const std::string& screen_id);
Status set_selected_screen_id(ScreenManager& manager, uint32_t screen_id);
Result<std::string> test_screen_capture(ScreenManager& manager);
Result<ScreenState> refresh_screens(ScreenManager& manager);

// The start-up refresh of the screen list; only logs its outcome. Blocks on the X server: run it
// off the main thread (e.g. runtime::run_blocking).
void init_screen_cache(ScreenManager& manager);

}  // namespace brisko::screens
