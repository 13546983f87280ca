/*
 * Checks the click-show code without a real overlay window: the settings record and its JSON
 * errors, the scaling of effect sizes, the scripts sent to the page, and the manager's reactions
 * to presses, pointer samples and effect switches. The shell does not run here, so the press and
 * trail tests set `overlay_screen` by hand and replace the manager's `evaluate` hook with a lambda
 * that collects scripts. Tests that send events or await coroutines use the `WithSink` fixture,
 * which records the events and runs the runtime that `block_on` works with. The trail switch is
 * process-wide, so the fixture also resets it before a test starts.
 */
#include "src/click_show/manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/events.h"
#include "src/screens/manager.h"
#include "tests/support/event_recorder.h"

namespace brisko::click_show {
namespace {

using RecordingSink = brisko::testing::EventRecorder;

// Swaps process-wide state (event sink, trail switch, runtime) around a test, so a test using it
// must not rely on what an earlier one left behind.
class WithSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // `set_sink` hands back the sink it replaces; keeping it lets TearDown put it back.
    old_ = events::set_sink(sink_);
    // Turned off without an event, so the recorder starts empty and the tests can compare exact
    // event counts.
    set_trail_enabled_and_emit(false, false);
    runtime::start(2);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the runtime stops while the recorder is still installed, so a late
    // task does not report to the restored sink.
    runtime::stop();
    events::set_sink(old_);
  }
  // Built together with the fixture object, which gtest creates anew for a test, so no events
  // carry over.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<events::Sink> old_;
};

// Sets just the fields these tests tell screens apart by; the vertical position is not among them.
screens::ScreenInfo screen_of(std::uint32_t id, std::int32_t x, std::uint32_t w, std::uint32_t h,
                              bool primary) {
  screens::ScreenInfo s;
  s.id = id;
  s.x = x;
  s.width = w;
  s.height = h;
  s.is_primary = primary;
  return s;
}

TEST(ClickShowConfigRecord, DefaultsAreWrittenCompactInKeyOrder) {
  // Compares the complete text, so a renamed key, a changed default or a new order of fields fails
  // here.
  EXPECT_EQ(json::to_compact(ClickShowConfig{}),
            R"({"enabled":false,"effectType":"none","color":"#FF0000FF","size":20,)"
            R"("durationMs":500,"followCursor":false,"sampleInterval":5,"fadeOutMs":300,)"
            R"("clickSoundEnabled":false})");
}

TEST(ClickShowConfigRecord, ReadingNeedsAllNineKeysOfTheirTypes) {
  const nlohmann::json good = json::to_value(ClickShowConfig{});
  // Copies the valid record and replaces one key, so a bad input has a single fault and its error
  // text can be tied to that key.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json j = good;
    j[key] = std::move(value);
    return j;
  };
  nlohmann::json extra = good;
  // A key the record does not know is ignored, and the result still equals the defaults.
  extra["shadow"] = 3;
  EXPECT_EQ(json::from_value<ClickShowConfig>(extra).value(), ClickShowConfig{});
  nlohmann::json missing = good;
  missing.erase("fadeOutMs");
  // The wording depends on the kind of fault: 20.5 is of the wrong type for a u32, while -1 is an
  // integer with a value out of range. A two-element array is rejected for its length, a plain
  // string for its type.
  const std::vector<std::pair<nlohmann::json, std::string>> bad = {
      {missing, "missing field `fadeOutMs`"},
      {with("size", 20.5), "invalid type: floating point `20.5`, expected u32"},
      {with("size", -1), "invalid value: integer `-1`, expected u32"},
      {with("enabled", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {nlohmann::json::array({true, "none"}),
       "invalid length 2, expected struct ClickShowConfig with 9 elements"},
      {"text", "invalid type: string \"text\", expected struct ClickShowConfig"},
  };
  for (const auto& [value, error] : bad) {
    auto r = json::from_value<ClickShowConfig>(value);
    // ASSERT rather than EXPECT, because reading `error()` below needs a failed result.
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error(), error) << value.dump();
  }
}

TEST(EffectsConfig, ScaledToA1080pScreen) {
  // The diagonal is sqrt(1920² + 1080²), about 2202.907, and the scale factor follows from it. At
  // 1.0002888 a ripple radius of 25 becomes about 25.00722.
  const auto profile = ScreenScaleProfile::make(1, 1920, 1080, 1.0);
  EXPECT_FLOAT_EQ(profile.diagonal, 2202.9072f);
  const EffectsConfig base;
  const nlohmann::json j = base.to_json(base.scaled(profile.scale_factor));
  const std::string text = j.dump();
  EXPECT_TRUE(text.starts_with(R"({"animationFps":60,"debug":{"scaleFactor":1.0002888441085815},)"
                               R"("firework":{)"))
      << text;
  // No blanks outside the colour texts.
  bool in_string = false;
  for (char c : text) {
    if (c == '"') in_string = !in_string;
    EXPECT_FALSE(!in_string && (c == ' ' || c == '\n'));
  }
  // Compared exactly, not approximately: sizes are computed as 32-bit floats and then widened, so
  // the digits past float precision are part of the expected page text.
  EXPECT_EQ(j["particles"]["size"].get<double>(), 1.5004332065582275);
  EXPECT_EQ(j["particles"]["speed"].get<double>(), 2.5007221698760986);
  EXPECT_EQ(j["ripple"]["maxRadius"].get<double>(), 25.007221221923828);
  EXPECT_EQ(j["ripple"]["lineWidth"].get<double>(), 2.000577688217163);
  EXPECT_EQ(j["trail"]["maxLength"].get<double>(), 53.01530838012695);
  EXPECT_EQ(j["trail"]["particleSize"].get<double>(), 1.2003467082977295);
  // The three firework entries carry identical settings; the effects differ in how the page draws
  // them.
  EXPECT_EQ(j["firework"], j["firework2"]);
  EXPECT_EQ(j["firework"], j["firework3"]);
  // Counts and colour lists are not sizes, so scaling leaves them alone.
  EXPECT_EQ(j["particles"]["count"], 8);
  EXPECT_EQ(j["firework"]["particleCount"], 12);
  EXPECT_EQ(j["trail"]["colors"].size(), 7u);
  // Unscaled numbers keep their 32-bit value, widened.
  EXPECT_EQ(j["ripple"]["initialAlpha"].get<double>(), static_cast<double>(0.8f));

  // Doubling both sides doubles the diagonal and so the factor, 2 × 1.00028884 = 2.00057769. The
  // dpi of 1.5 has no influence on it.
  const auto uhd = ScreenScaleProfile::make(2, 3840, 2160, 1.5);
  EXPECT_EQ(static_cast<double>(uhd.scale_factor), 2.000577688217163);
  EXPECT_EQ(base.to_json(base.scaled(uhd.scale_factor))["trail"]["maxLength"].get<double>(),
            106.0306167602539);
}

TEST(EffectsConfig, AnEmptyScreenScalesEverySizeToZero) {
  // Zero width and height give a diagonal of 0 and so a factor of 0, with no error raised.
  const auto profile = ScreenScaleProfile::make(0, 0, 0, 1.0);
  EXPECT_EQ(profile.scale_factor, 0.0f);
  const EffectsConfig base;
  const nlohmann::json j = base.to_json(base.scaled(profile.scale_factor));
  // Checked as text, because "0.0" shows that the value stays a floating-point number instead of
  // turning into the integer 0.
  EXPECT_EQ(j["heart"]["size"].dump(), "0.0");
  EXPECT_EQ(j["debug"]["scaleFactor"].dump(), "0.0");
  // Lifetimes and colours keep their base values even when the sizes collapse.
  EXPECT_EQ(j["heart"]["lifeFrames"], 30);
  EXPECT_EQ(j["ripple"]["color"], "rgba(67, 97, 238, 1)");
}

TEST(ClickShowScripts, EffectCallsAndConfigScript) {
  EXPECT_EQ(render_effect_call("ripple", 300, 200), R"(window.renderEffect("ripple", 300, 200))");
  // A name cannot break out of its string literal.
  EXPECT_EQ(render_effect_call("a\");alert(1);//", 1, 2),
            R"(window.renderEffect("a\");alert(1);//", 1, 2))");
  const std::string script =
      effect_config_script(nlohmann::json{{"debug", {{"scaleFactor", 1.0}}}});
  // The assignment must open the script, and the number 1.0 must keep its decimal point.
  EXPECT_TRUE(script.starts_with(R"(window.EFFECT_CONFIG = {"debug":{"scaleFactor":1.0}};)"));
  EXPECT_NE(script.find("window.renderEffect = function"), std::string::npos);
}

TEST(ClickShowScreens, TheOverlayGoesOnTheSelectedScreen) {
  screens::ScreenManager screens;
  // A manager that has been given no screens has neither a selection nor a primary screen to fall
  // back on.
  EXPECT_EQ(default_overlay_screen_id(screens, true), fail("没有找到任何屏幕"));
  (void)screens.auto_select_screen(
      {screen_of(5, 0, 800, 600, false), screen_of(9, 800, 800, 600, true)});
  // With a selection (auto-selected or chosen) that id; it is checked when the overlay opens.
  auto id = default_overlay_screen_id(screens, true);
  ASSERT_TRUE(id);
  // Either id is accepted, since which screen the automatic selection prefers is not the subject
  // of this test.
  EXPECT_TRUE(*id == 9u || *id == 5u);
}

TEST_F(WithSink, EffectNumbersOutsideTheTableChangeNothing) {
  ClickShowManager m;
  screens::ScreenManager screens;
  // 4 and 5 are gaps inside the effect table, 8 is just past its last number, and 100 is far
  // outside.
  for (std::uint32_t n : {4u, 5u, 8u, 100u}) {
    auto r = runtime::block_on(switch_click_show_effect_impl(m, screens, n));
    EXPECT_EQ(r, fail("无效的特效编号: " + std::to_string(n)));
  }
  // The number is checked before anything is stored, so settings, menu id and events remain
  // untouched.
  EXPECT_EQ(m.get_config(), ClickShowConfig{});
  EXPECT_EQ(m.active_effect_menu_id.get(), "effect_disable");
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(WithSink, SwitchingToNoneStoresAndReportsWithoutAnOverlay) {
  ClickShowManager m;
  screens::ScreenManager screens;
  // Switched on silently, so `trailEnabled` in the payload is seen to come from the switch and the
  // event count stays at one.
  set_trail_enabled_and_emit(true, false);
  ASSERT_TRUE(runtime::block_on(switch_click_show_effect_impl(m, screens, 0)));
  EXPECT_EQ(m.get_config().effect_type, "none");
  EXPECT_FALSE(m.get_config().enabled);
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_EQ(sink_->events()[0].name, "click-show-state-changed");
  EXPECT_EQ(sink_->events()[0].payload,
            (nlohmann::json{{"active", false}, {"effect", "none"}, {"trailEnabled", true}}));
  EXPECT_FALSE(m.is_window_created());
}

TEST_F(WithSink, AFailedOverlayKeepsTheNewEffectAndSendsNoEvent) {
  ClickShowManager m;
  screens::ScreenManager screens;
  // No screens at all.
  EXPECT_EQ(runtime::block_on(switch_click_show_effect_impl(m, screens, 2)),
            fail("没有找到任何屏幕"));
  // The effect is stored before the overlay is attempted and is not rolled back when that fails.
  EXPECT_EQ(m.get_config().effect_type, "ripple");
  EXPECT_TRUE(m.get_config().enabled);
  EXPECT_EQ(m.active_effect_menu_id.get(), "effect_ripple");
  // A selected screen the list no longer has.
  (void)screens.auto_select_screen({screen_of(5, 0, 800, 600, true)});
  // The list holds just screen 5, so id 7 is rejected by the lookup before any window is built.
  EXPECT_EQ(runtime::block_on(create_click_show_window(m, screens, 7)), fail("屏幕不存在: ID=7"));
  // A second request while one overlay is being built is refused, and the first one's mark
  // stays.
  m.overlay_building = true;
  // Screen 5 does exist, so this refusal comes from the building mark and not from the screen
  // lookup.
  EXPECT_EQ(runtime::block_on(create_click_show_window(m, screens, 5)),
            fail("点击特效窗口正在创建中，请稍后再试"));
  // A refused request must leave the mark set: clearing it would let a third request race the
  // overlay still being built.
  EXPECT_TRUE(m.overlay_building);
  // Cleared by hand, since the test set it; otherwise the next switch would be refused instead of
  // reaching the window creation.
  m.overlay_building = false;
  // The shell does not run in this test: its error text is passed on.
  auto r = runtime::block_on(switch_click_show_effect_impl(m, screens, 3));
  // The text itself is not compared, because it comes from the shell.
  ASSERT_FALSE(r);
  EXPECT_EQ(m.get_config().effect_type, "heart");
  // Covers every failed call above: none of them reported a state change.
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_FALSE(m.is_window_created());
}

TEST_F(WithSink, PressesOnTheOverlaysScreenDrawTheChosenEffect) {
  ClickShowManager m;
  std::vector<std::string> scripts;
  int sounds = 0;
  m.evaluate = [&](std::string s) { scripts.push_back(std::move(s)); };
  m.play_click_sound = [&] { ++sounds; };
  m.on_left_press(300, 200);  // no overlay: nothing
  // The screen starts at x = 1920, so desktop and page positions differ and a missing subtraction
  // would show.
  m.overlay_screen.set(OverlayScreen{1, 1920, 0, 1920, 1080, 1.0});
  m.config.update([](ClickShowConfig& c) { c.effect_type = "ripple"; });
  m.on_left_press(300, 200);  // another screen: neither effect nor sound
  // 2220 - 1920 = 300, so the page receives (300, 200).
  m.on_left_press(2220, 200);
  // The last pixel inside: page position (1919, 1079) on a 1920 × 1080 screen. With the next press
  // it shows that the right edge is exclusive.
  m.on_left_press(1920 + 1919, 1079);
  m.on_left_press(1920 + 1920, 0);  // just past the right edge
  EXPECT_EQ(scripts, (std::vector<std::string>{R"(window.renderEffect("ripple", 300, 200))",
                                               R"(window.renderEffect("ripple", 1919, 1079))"}));
  // The click sound is off by default, so even the two presses that drew something were silent.
  EXPECT_EQ(sounds, 0);
  // "none" draws nothing but still plays the sound when it is on.
  m.config.update([](ClickShowConfig& c) {
    c.effect_type = "none";
    c.click_sound_enabled = true;
  });
  // Page position (80, 10) is on the screen, which the sound needs just as the drawing does.
  m.on_left_press(2000, 10);
  EXPECT_EQ(scripts.size(), 2u);
  EXPECT_EQ(sounds, 1);
}

TEST_F(WithSink, TrailPointsFollowMovesOnlyWhileTheTrailIsOn) {
  ClickShowManager m;
  std::vector<std::string> scripts;
  m.evaluate = [&](std::string s) { scripts.push_back(std::move(s)); };
  m.overlay_screen.set(OverlayScreen{1, 0, 0, 800, 600, 1.0});
  // This sample must not be remembered as the last point, or the same position would count as a
  // pointer at rest once the trail is on.
  m.on_pointer_sample(10, 10);  // trail off
  set_trail_enabled_and_emit(true, false);
  // Differs from the initial last point (0, 0), so it draws at once.
  m.on_pointer_sample(10, 10);
  m.on_pointer_sample(10, 10);   // still: no point
  m.on_pointer_sample(11, 10);   // one pixel: one point
  m.on_pointer_sample(900, 10);  // off the screen
  EXPECT_EQ(scripts, (std::vector<std::string>{"window.__addTrailPoint(10, 10)",
                                               "window.__addTrailPoint(11, 10)"}));
}

TEST_F(WithSink, ToggleTrailFlipsAndReportsEachTime) {
  // The fixture has turned the switch off, so the first flip yields true.
  EXPECT_TRUE(toggle_trail());
  EXPECT_FALSE(toggle_trail());
  ASSERT_EQ(sink_->events().size(), 2u);
  EXPECT_EQ(sink_->events()[0].payload, (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(sink_->events()[1].payload, (nlohmann::json{{"enabled", false}}));
}

TEST_F(WithSink, ClosingWithoutAnOverlayReportsTheStoredEffect) {
  ClickShowManager m;
  m.config.update([](ClickShowConfig& c) { c.effect_type = "heart"; });
  // The shell does not run here: no window exists, so there is nothing to close.
  ASSERT_TRUE(runtime::block_on(close_click_show_window(m)));
  ASSERT_EQ(sink_->events().size(), 1u);
  // `active` follows from the effect being other than "none": it is true although `enabled` was
  // never set and no overlay exists.
  EXPECT_EQ(sink_->events()[0].payload,
            (nlohmann::json{{"active", true}, {"effect", "heart"}, {"trailEnabled", false}}));
  EXPECT_FALSE(m.is_window_created());
  // Closing also forgets the screen, so later presses and samples have no area to match.
  EXPECT_FALSE(m.overlay_screen.get());
}

TEST(ClickShowManager, EffectTable) {
  for (auto [number, id] : {std::pair{0u, "effect_disable"},
                            {1u, "effect_particles"},
                            {2u, "effect_ripple"},
                            {3u, "effect_heart"},
                            {6u, "effect_firework2"},
                            {7u, "effect_firework3"}}) {
    // ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(effect_by_number(number)) << number;
    EXPECT_EQ(effect_by_number(number)->menu_id, id);
    EXPECT_EQ(effect_by_menu_id(id)->number, number);
  }
  EXPECT_FALSE(effect_by_number(4));
  // The effect named "none" has the menu id "effect_disable", so an id formed from its type finds
  // nothing.
  EXPECT_FALSE(effect_by_menu_id("effect_none"));
}

}  // namespace
}  // namespace brisko::click_show
