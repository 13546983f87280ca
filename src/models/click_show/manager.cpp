/*
 * Finds click effects in the fixed table by number or by menu id, and keeps the cursor-trail
 * switch in one process-wide atomic that needs no lock.
 */
#include "src/models/click_show/manager.h"

#include "foundation/events.h"

namespace brisko::models::click_show {
namespace {
std::atomic<bool> g_trail{false};
}  // namespace

std::optional<Effect> effect_by_number(std::uint32_t number) {
  for (const Effect& e : kEffects) {
    if (e.number == number) return e;
  }
  return std::nullopt;
}

std::optional<Effect> effect_by_menu_id(std::string_view menu_id) {
  for (const Effect& e : kEffects) {
    if (e.menu_id == menu_id) return e;
  }
  return std::nullopt;
}

void set_trail_enabled_and_emit(bool enabled, bool emit_event) {
  g_trail.store(enabled);
  // Sent after the store, and also when the value did not change.
  if (emit_event) events::emit("click-show-trail-changed", nlohmann::json{{"enabled", enabled}});
}

bool trail_switch() {
  return g_trail.load();
}

}  // namespace brisko::models::click_show
