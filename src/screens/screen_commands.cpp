/*
 * Carries out the screen commands as thin steps over a ScreenManager passed in by the caller. Some
 * commands enumerate the screens anew through refresh_screens_from_monitors, while the others work
 * on the stored list and fail until a refresh has filled it. Errors go back as text, except at
 * start-up, where they are just logged.
 */
#include "src/screens/screen_commands.h"

#include "foundation/log.h"
#include "src/screens/enumeration.h"

namespace brisko::screens {

namespace {
constexpr std::string_view kCommandLogTarget = "recorder_lib";
}

Result<std::vector<ScreenInfo>> list_capture_screens(ScreenManager& manager) {
  auto state = refresh_screens_from_monitors(manager);
  if (!state) {
    log::error(kCommandLogTarget, "❌ 获取屏幕列表失败: {}", state.error());
    return fail(state.error());
  }
  log::debug(kCommandLogTarget, "✅ 成功获取 {} 个屏幕", state->screens.size());
  // The state is the manager's copy, so moving its list out leaves the stored one intact.
  return std::move(state->screens);
}

Result<std::vector<ScreenInfo>> get_screens(ScreenManager& manager) {
  return manager.get_cached_screens();
}

Result<std::vector<ScreenInfo>> get_cached_screens(ScreenManager& manager) {
  return manager.get_cached_screens();
}

Result<ScreenInfo> get_selected_screen(ScreenManager& manager) {
  return manager.get_selected_screen();
}

Result<ScreenState> select_screen(ScreenManager& manager, const std::string& screen_id) {
  return manager.select_screen_by_id(screen_id);
}

Status set_selected_screen_id(ScreenManager& manager, uint32_t screen_id) {
  // Goes through id_text so the number takes the same decimal form the manager compares against.
  auto state = manager.select_screen_by_id(id_text(screen_id));
  if (!state) return fail(state.error());
  log::debug(kCommandLogTarget, "✅ 已设置选中屏幕ID: {}", screen_id);
  return ok();
}

Result<std::string> test_screen_capture(ScreenManager& manager) {
  // Does not refresh: with an empty stored list it fails before looking at any display.
  auto cached = manager.get_cached_screens();
  if (!cached) return fail("获取屏幕信息失败: " + cached.error());
  auto pairs = match_screen_to_cache(*cached);
  if (pairs.empty()) return fail("没有找到可用的屏幕");
  auto primary = primary_display();
  if (!primary) return fail("无法确定主屏幕：没有屏幕包含坐标 (0, 0)");
  // The count is of matched pairs, not of stored screens.
  return fmt::format("✅ 屏幕捕获测试成功\n📺 找到 {} 个屏幕\n🎯 主屏幕ID: {}", pairs.size(),
                     primary->id);
}

Result<ScreenState> refresh_screens(ScreenManager& manager) {
  return refresh_screens_from_monitors(manager);
}

void init_screen_cache(ScreenManager& manager) {
  auto state = refresh_screens_from_monitors(manager);
  // A failure leaves the manager as it was, and a later refresh can still fill it.
  if (!state) {
    log::warn(kCommandLogTarget, "⚠️ 初始屏幕缓存刷新失败: {}", state.error());
  } else {
    log::debug(kCommandLogTarget, "✅ 屏幕缓存已初始化");
  }
}

}  // namespace brisko::screens
