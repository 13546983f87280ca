/*
 * Checks how JSON becomes a window request, and how that request becomes a window plan, without
 * opening a window. The helper `kind` reads the JSON. Its result goes to `debug_text`,
 * `window_label` or `plan_window`, and the returned text or options are compared with literal
 * values. The monitor is passed in as plain numbers, so sizes and positions do not depend on the
 * machine running the tests. Error texts are compared in full, so rewording one means changing the
 * expectation here too.
 */
#include "src/windows/catalogue.h"

#include <gtest/gtest.h>

namespace brisko::windows {
namespace {

using nlohmann::json;

// Reads a request that the test expects to be valid. A refusal is recorded as a non-fatal failure
// and an empty request comes back, so the caller goes on and may report further mismatches that
// follow from the first one.
ShowRavoWindow kind(const json& value) {
  auto r = read_show_ravo_window(value);
  // The streamed operands are evaluated only when the expectation fails, so `r.error()` is not
  // asked of a successful result.
  EXPECT_TRUE(r) << value.dump() << ": " << r.error();
  return r ? *r : ShowRavoWindow{};
}

TEST(WindowCatalogue, ReadsTheExternallyTaggedForms) {
  EXPECT_EQ(kind("Main").kind, "Main");
  EXPECT_EQ(kind(json{{"Main", nullptr}}).kind, "Main");
  // `other` is not a field of `Settings`; the reader passes over it instead of refusing the
  // request.
  auto settings = kind(json{{"Settings", {{"page", "audio"}, {"other", 1}}}});
  EXPECT_EQ(settings.text("page"), "audio");
  // A null field and an absent one both read as no value, so a page may send either for an
  // optional field.
  EXPECT_EQ(kind(json{{"Settings", {{"page", nullptr}}}}).text("page"), std::nullopt);
  EXPECT_EQ(kind(json{{"Settings", json::object()}}).text("page"), std::nullopt);
  // 4294967295 is the largest unsigned 32-bit value and must arrive unchanged; passing it through
  // a signed int would lose it. The refusal test below covers the next number up, 4294967296.
  EXPECT_EQ(kind(json{{"CaptureArea", {{"screen_id", 4294967295u}}}}).number("screen_id"),
            4294967295u);
  EXPECT_EQ(kind(json{{"InProgressRecording", {{"countdown", 3}}}}).number("countdown"), 3u);
}

// Covers an unknown kind, a missing required field, a bare name for a kind that needs fields,
// numbers on both sides of the 32-bit range, wrong value types and a value that is neither string
// nor map.
TEST(WindowCatalogue, RefusesWhatTheReaderRefuses) {
  struct Case {
    json value;
    std::string error;
  };
  // The first text lists the kinds by name in a fixed order, so adding, renaming or moving a kind
  // in the catalogue changes this expectation.
  const Case cases[] = {
      {"Nope",
       "unknown variant `Nope`, expected one of `Setup`, `Main`, `Settings`, `Editor`, "
       "`RecordingsOverlay`, `WindowCaptureOccluder`, `CaptureArea`, `Camera`, "
       "`InProgressRecording`, `ModeSelect`"},
      {json{{"Editor", json::object()}}, "missing field `project_path`"},
      {"Editor", "invalid type: unit variant, expected struct variant"},
      {json{{"CaptureArea", {{"screen_id", -1}}}}, "invalid value: integer `-1`, expected u32"},
      {json{{"CaptureArea", {{"screen_id", 4294967296}}}},
       "invalid value: integer `4294967296`, expected u32"},
      {json{{"CaptureArea", {{"screen_id", "2"}}}}, "invalid type: string \"2\", expected u32"},
      {json{{"Main", 3}}, "invalid type: integer `3`, expected unit"},
      {json(5), "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_show_ravo_window(c.value);
    // A value accepted by mistake has no error to compare, so this ends the whole test, and later
    // cases are not tried.
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
}

// Optional fields print as `Some(...)` or `None`, while a required field such as `screen_id`
// prints its bare value. Text is quoted and numbers are not.
TEST(WindowCatalogue, DebugFormNamesTheFields) {
  EXPECT_EQ(debug_text(kind("Main")), "Main");
  EXPECT_EQ(debug_text(kind(json{{"Settings", {{"page", "a"}}}})),
            "Settings { page: Some(\"a\") }");
  EXPECT_EQ(debug_text(kind(json{{"InProgressRecording", json::object()}})),
            "InProgressRecording { countdown: None }");
  EXPECT_EQ(debug_text(kind(json{{"WindowCaptureOccluder", {{"screen_id", 2}}}})),
            "WindowCaptureOccluder { screen_id: 2 }");
}

// The builder's switches of a kind, each off unless named.
struct Flags {
  bool visible = false, centered = false, resizable = false, maximizable = false, on_top = false,
       transparent = false, skip_taskbar = false;
};
// One row per kind: what the base builder and the entry make of it on a 1920 x 1080 monitor.
struct Expected {
  // The request as a page would send it; it also labels the row in failure messages.
  json window;
  std::string label, url, title;
  int width, height;
  // Empty means the plan must leave the option unset. In the rows below, a window either is
  // centred and has no x and y, or has both and is not centred.
  std::optional<int> min_width, x, y;
  Flags flags;
  platform::window_system::WindowStyles styles;
  MainWindowStep before;
};

// Plans one request per kind, with `Settings` twice to show the route with and without a page, and
// compares the options with the row. A new kind needs its own row, since the loop does not walk
// the catalogue itself.
TEST(WindowCatalogue, EveryKindHasItsLabelRouteSizePlaceAndSettings) {
  using S = platform::window_system::WindowStyles;
  using M = MainWindowStep;
  const S none{};
  const S sticky{.all_workspaces = true};
  const S sheet{.all_workspaces = true, .exclude_from_capture = true};
  const S occluder{.click_through = true, .all_workspaces = true, .exclude_from_capture = true};
  // The builder's switches that kinds share.
  const Flags centered{.centered = true};
  const Flags page{.centered = true, .resizable = true, .maximizable = true};
  const Flags floating{
      .maximizable = true, .on_top = true, .transparent = true, .skip_taskbar = true};
  const Flags picker{.visible = true,
                     .resizable = true,
                     .maximizable = true,
                     .transparent = true,
                     .skip_taskbar = true};
  // Places are in logical pixels on a 1920 x 1080 monitor. The in-progress bar, 212 x 40, has x =
  // (1920 - 212) / 2 = 854 and y = 1080 - 160 = 920. The camera has x = 100 and y = 1080 - 560 =
  // 520.
  const Expected rows[] = {
      {"Setup", "setup", "/setup", "Ravo Setup", 600, 600, 600, std::nullopt, std::nullopt,
       centered, none, M::None},
      {"Main", "main", "/", "Ravo", 300, 360, 300, std::nullopt, std::nullopt,
       Flags{.centered = true, .on_top = true}, sticky, M::None},
      {json{{"Settings", json::object()}}, "settings", "/settings/", "Ravo Settings", 600, 450, 600,
       std::nullopt, std::nullopt, page, none, M::Hide},
      {json{{"Settings", {{"page", "audio"}}}}, "settings", "/settings/audio", "Ravo Settings", 600,
       450, 600, std::nullopt, std::nullopt, page, none, M::Hide},
      {json{{"Editor", {{"project_path", "/tmp/p"}}}}, "editor-1", "/editor", "Ravo Editor", 1240,
       800, 1275, std::nullopt, std::nullopt, page, none, M::Close},
      {"RecordingsOverlay", "recordings-overlay", "/recordings-overlay", "Ravo Recordings Overlay",
       1920, 1080, std::nullopt, 0, 0, floating, sheet, M::None},
      {json{{"WindowCaptureOccluder", {{"screen_id", 2}}}}, "window-capture-occluder-2",
       "/window-capture-occluder", "Ravo Window Capture Occluder", 1920, 1080, std::nullopt, 0, 0,
       floating, occluder, M::None},
      {json{{"CaptureArea", {{"screen_id", 7}}}}, "capture-area", "/capture-area", "选择录制区域",
       1920, 1080, std::nullopt, 0, 0, picker, sheet, M::None},
      {"Camera", "camera", "/camera", "Ravo Camera", 460, 920, 460, 100, 520, floating, sticky,
       M::None},
      {json{{"InProgressRecording", json::object()}}, "in-progress-recording",
       "/in-progress-recording", "Ravo In Progress Recording", 212, 40, std::nullopt, 854, 920,
       floating, sheet, M::None},
      {"ModeSelect", "mode-select", "/mode-select", "Ravo Mode Selection", 900, 500, 900,
       std::nullopt, std::nullopt, Flags{.centered = true, .resizable = true}, none, M::Hide},
  };
  // At scale 1.0 logical and physical pixels are the same, so the rows can state monitor sizes
  // directly.
  const PrimaryMonitor fhd{1920, 1080, 0, 0, 1.0};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.window.dump());
    auto w = kind(row.window);
    // The label is asked for here and again through the plan, and both must agree. For the editor
    // this also checks that the same project path keeps its number, `editor-1`, on the second
    // request.
    EXPECT_EQ(window_label(w), row.label);
    auto plan = plan_window(w, fhd);
    ASSERT_TRUE(plan) << plan.error();
    const auto& o = plan->options;
    EXPECT_EQ(o.label, row.label);
    EXPECT_EQ(o.url, row.url);
    EXPECT_EQ(o.title, row.title);
    EXPECT_EQ(o.width, row.width);
    EXPECT_EQ(o.height, row.height);
    EXPECT_EQ(o.min_width, row.min_width);
    EXPECT_EQ(o.x, row.x);
    EXPECT_EQ(o.y, row.y);
    EXPECT_EQ(o.visible, row.flags.visible);
    // No kind has system decorations, so this is checked for all rows and has no column in
    // `Flags`.
    EXPECT_FALSE(o.decorated);
    EXPECT_EQ(o.centered, row.flags.centered);
    EXPECT_EQ(o.resizable, row.flags.resizable);
    EXPECT_EQ(o.maximizable, row.flags.maximizable);
    EXPECT_EQ(o.always_on_top, row.flags.on_top);
    EXPECT_EQ(o.transparent, row.flags.transparent);
    EXPECT_EQ(o.skip_taskbar, row.flags.skip_taskbar);
    EXPECT_EQ(o.styles, row.styles);
    EXPECT_EQ(plan->before, row.before);
  }
}

// Uses scales other than 1.0, so a placement computed from physical pixels would fail here
// although it passes the table above.
TEST(WindowCatalogue, PlacementsFollowTheMonitorsLogicalSize) {
  // 2560 x 1440 at scale 1.25 is 2048 x 1152 logical pixels.
  const PrimaryMonitor qhd{2560, 1440, 0, 0, 1.25};
  // The camera keeps its distance from the lower edge: 1152 - 560 = 592. Only the options are read
  // afterwards; the plan holds its request by reference, and the temporary request ends with this
  // statement.
  auto camera = plan_window(kind("Camera"), qhd);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->options.x, 100);
  EXPECT_EQ(camera->options.y, 592);
  // The bar is centred in 2048 logical pixels, (2048 - 212) / 2 = 918, with y = 1152 - 160 = 992.
  // The countdown reaches the page through the init script.
  auto progress = plan_window(kind(json{{"InProgressRecording", {{"countdown", 3}}}}), qhd);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->options.x, 918);
  EXPECT_EQ(progress->options.y, 992);
  EXPECT_EQ(progress->options.init_script, "window.COUNTDOWN = 3;");
  auto overlay = plan_window(kind("RecordingsOverlay"), {2560, 1440, 0, 0, 1.5});
  ASSERT_TRUE(overlay);
  // 2560 / 1.5 is 1706.67, and the fraction is dropped rather than rounded up; 1440 / 1.5 is
  // exactly 960.
  EXPECT_EQ(overlay->options.width, 1706);
  EXPECT_EQ(overlay->options.height, 960);
  // The capture area covers the primary monitor from its own origin.
  auto area =
      plan_window(kind(json{{"CaptureArea", {{"screen_id", 2}}}}), {1920, 1080, -1920, 0, 1.0});
  ASSERT_TRUE(area);
  EXPECT_EQ(area->options.x, -1920);
  EXPECT_EQ(area->options.y, 0);
  auto none = plan_window(kind(json{{"InProgressRecording", json::object()}}), qhd);
  ASSERT_TRUE(none);
  // Without a countdown the script still sets the variable, to 0, so the page can read it in both
  // cases.
  EXPECT_EQ(none->options.init_script, "window.COUNTDOWN = 0;");
}

}  // namespace
}  // namespace brisko::windows
