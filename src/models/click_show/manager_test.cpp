/*
 * Checks the effect table, the JSON form of the settings and the trail switch with its event. The
 * event test installs a sink that records what is emitted and reads the record afterwards.
 */
#include "src/models/click_show/manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/events.h"

namespace brisko::models::click_show {
namespace {

struct RecordingSink : events::Sink {
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    seen.emplace_back(std::string(event), payload);
  }
  // Targeted events are dropped, so `seen` holds broadcasts only.
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
};

TEST(ClickShowManager, FreshStateAndEffectTable) {
  ClickShowManager m;
  EXPECT_EQ(m.current_effect_id.get(), "effect_disable");
  EXPECT_FALSE(m.trail_enabled.get());
  for (auto [number, id] : {std::pair{0u, "effect_disable"},
                            {1u, "effect_particles"},
                            {2u, "effect_ripple"},
                            {3u, "effect_heart"},
                            {6u, "effect_firework2"},
                            {7u, "effect_firework3"}}) {
    ASSERT_TRUE(effect_by_number(number)) << number;
    EXPECT_EQ(effect_by_number(number)->menu_id, id);
    EXPECT_EQ(effect_by_menu_id(id)->number, number);
  }
  // The table jumps from 3 to 6, so 4 must find nothing. "none" is a type, not part of a menu id:
  // its entry is "effect_disable".
  EXPECT_FALSE(effect_by_number(4));
  EXPECT_FALSE(effect_by_menu_id("effect_none"));
}

TEST(ClickShowManager, ConfigRecordReadsAllNineKeys) {
  auto c = json::from_text<ClickShowConfig>(
      R"({"enabled":true,"effectType":"heart","color":"#fff","size":3,"durationMs":4,)"
      R"("followCursor":false,"sampleInterval":5,"fadeOutMs":6,"clickSoundEnabled":true})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->effect_type, "heart");
  // The struct's defaults do not fill in for missing keys; the error names the first missing one
  // in field order.
  EXPECT_EQ(json::from_value<ClickShowConfig>(nlohmann::json{{"enabled", true}}).error(),
            "missing field `effectType`");
  EXPECT_EQ(json::from_value<ClickShowConfig>(json::to_value(*c)).value(), *c);
}

TEST(ClickShowManager, TrailSwitchAndEvent) {
  auto sink = std::make_shared<RecordingSink>();
  auto old = events::set_sink(sink);
  set_trail_enabled_and_emit(true, true);
  EXPECT_TRUE(trail_switch());
  set_trail_enabled_and_emit(false, false);
  EXPECT_FALSE(trail_switch());
  // Restored before the assertion below, which would leave the test early on failure and keep the
  // recording sink installed.
  events::set_sink(old);
  ASSERT_EQ(sink->seen.size(), 1u);
  EXPECT_EQ(sink->seen[0].first, "click-show-trail-changed");
  EXPECT_EQ(sink->seen[0].second, (nlohmann::json{{"enabled", true}}));
}

}  // namespace
}  // namespace brisko::models::click_show
