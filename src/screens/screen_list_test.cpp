/*
 * Checks the path from display records to a selected screen. The list-building tests feed
 * hand-made records to build_screen_list, and the manager tests feed ready lists to
 * auto_select_screen, so neither needs an X server. The refresh tests run the whole chain against
 * a two-monitor server or a display without one. Some tests change process-wide state, namely the
 * shell source and the DISPLAY variable, which later tests would see if it were not put back.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "src/screens/enumeration.h"
#include "src/screens/manager.h"
#include "src/screens/screen_commands.h"
#include "tests/support/two_monitor_x.h"

using namespace brisko::screens;

namespace {
// Size and refresh rate are fixed, so x values of 0 and 1920 describe two monitors side by side.
SystemDisplayInfo display(uint32_t monitor, std::string name, int32_t x, bool primary,
                          double scale = 1.0) {
  SystemDisplayInfo d;
  d.monitor = monitor;
  d.device_name = std::move(name);
  d.device_string = "adapter";
  d.x = x;
  d.width = 1920;
  d.height = 1080;
  d.refresh_rate = 60;
  d.primary = primary;
  d.scale = scale;
  return d;
}
// Sets what the manager's selection looks at, the id and the primary flag, plus a name that tells
// the screens apart.
ScreenInfo screen(uint32_t id, bool primary = false) {
  ScreenInfo s;
  s.id = id;
  s.name = "s" + std::to_string(id);
  s.is_primary = primary;
  return s;
}
}  // namespace

// The leading number is index + 1, except that a primary screen is numbered 1 wherever it stands:
// "HDMI-1" at index 3 becomes "1. HDMI-1 (主显示器)". An empty title is treated like a device path, so
// index 2 gives "3. 显示器 3".
TEST(ScreenNames, DevicePathTitlesGetGenericNamesOthersKeepTheirTitle) {
  struct Case {
    std::string title;
    std::size_t index;
    bool primary;
    std::string name;
  } cases[] = {
      {"\\\\.\\DISPLAY1", 0, false, "1. 显示器 1"},
      {"\\\\.\\DISPLAY2", 1, true, "1. 主显示器"},
      {"", 2, false, "3. 显示器 3"},
      {"LEFT", 0, true, "1. LEFT (主显示器)"},
      {"HDMI-1", 1, false, "2. HDMI-1"},
      {"HDMI-1", 3, true, "1. HDMI-1 (主显示器)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(screen_name(c.title, c.index, c.primary), c.name) << c.title;
}

TEST(BuildScreenList, MatchesDisplaysBySystemMonitorAndTakesShellScale) {
  // The system records come in the opposite order, so the result shows that the list follows the
  // displays and that matching goes by monitor number. Number 99 has no system record.
  std::vector<DisplayTarget> displays = {
      {11, "\\\\.\\DISPLAY1", 11}, {99, "GONE", 99}, {22, "\\\\.\\DISPLAY2", 22}};
  std::vector<SystemDisplayInfo> system = {display(22, "RIGHT", 1920, true, 1.25),
                                           display(11, "LEFT", 0, false, 2.0)};
  // Covers just the monitor at x 1920, whose 1.5 must win over the system scale of 1.25.
  std::vector<ShellMonitor> shell = {{1920, 0, 1920, 1080, 1.5}};
  auto list = build_screen_list(displays, system, shell);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);  // the display without a system match is skipped
  EXPECT_EQ((*list)[0].id, 11u);
  EXPECT_EQ((*list)[0].name, "1. 显示器 1");
  EXPECT_DOUBLE_EQ((*list)[0].dpi, 2.0);  // no shell monitor there: the system scale
  EXPECT_EQ((*list)[0].device_name, "LEFT");
  EXPECT_EQ((*list)[1].id, 22u);
  EXPECT_EQ((*list)[1].name,
            "1. 主显示器");  // index 2 counts the skipped display, but primary is "1."
  EXPECT_DOUBLE_EQ((*list)[1].dpi, 1.5);
  EXPECT_TRUE((*list)[1].is_primary);
  EXPECT_EQ((*list)[1].x, 1920);
  EXPECT_EQ((*list)[1].refresh_rate, 60u);
  EXPECT_EQ((*list)[1].monitor, 22u);
}

// Displays were given but none matched (5 against 6), which counts as success with nothing in it.
// The error is kept for the case where there are no displays and no system records.
TEST(BuildScreenList, EveryDisplaySkippedGivesAnEmptyList) {
  auto list = build_screen_list({{5, "X", 5}}, {display(6, "Y", 0, true)}, {});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

// Without display targets the system records are used directly. The ids are then positions, 0 and
// 1, and not the monitor numbers 7 and 8.
TEST(BuildScreenList, FallbackNumbersSystemDisplaysAndNamesThemByDevice) {
  auto list =
      build_screen_list({}, {display(7, "LEFT", 0, true), display(8, "RIGHT", 1920, false)}, {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 0u);
  EXPECT_EQ((*list)[0].name, "1. LEFT (主显示器)");
  EXPECT_EQ((*list)[1].id, 1u);
  EXPECT_EQ((*list)[1].name, "2. RIGHT");
  auto none = build_screen_list({}, {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "未找到任何屏幕");
}

// The two getters fail with different texts, while get_state has no error to give and returns an
// empty state.
TEST(ScreenManager, EmptyManagerReportsUninitialisedList) {
  ScreenManager m;
  EXPECT_EQ(m.get_cached_screens().error(),
            "屏幕列表未初始化，请先调用 refresh_screens_with_webhost()");
  EXPECT_EQ(m.get_selected_screen().error(), "屏幕列表未初始化，请先调用 refresh_screens()");
  EXPECT_EQ(m.select_screen_by_id("1").error(), "Screen not found: 1");
  auto s = m.get_state();
  EXPECT_TRUE(s.screens.empty());
  EXPECT_FALSE(s.selected_screen_id.has_value());
  EXPECT_FALSE(s.capture_window_open);
}

TEST(ScreenManager, AutoSelectionPrefersPrimaryAndKeepsOrDropsTheSelection) {
  ScreenManager m;
  // The primary screen stands second, so picking the first one by position would fail here.
  auto s = m.auto_select_screen({screen(1), screen(65537, true)});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->selected_screen_id, "65537");
  // Kept while a screen with that id exists.
  s = m.auto_select_screen({screen(65537), screen(3)});
  EXPECT_EQ(s->selected_screen_id, "65537");
  // Dropped when it is gone; then the first screen, as none is primary.
  s = m.auto_select_screen({screen(4), screen(5)});
  EXPECT_EQ(s->selected_screen_id, "4");
  // An empty list clears the selection and is stored.
  s = m.auto_select_screen({});
  EXPECT_FALSE(s->selected_screen_id.has_value());
  EXPECT_TRUE(s->screens.empty());
}

TEST(ScreenManager, SelectionByIdTextMatchesExactDecimalOnly) {
  ScreenManager m;
  ASSERT_TRUE(m.auto_select_screen({screen(1, true), screen(2)}).has_value());
  auto s = m.select_screen_by_id("2");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->selected_screen_id, "2");
  // Apart from "x", these are texts a lenient number parser could read as 2. They must fail
  // because the id's text is compared, not its value.
  for (const char* bad : {"02", " 2", "2 ", "+2", "x"}) {
    auto r = m.select_screen_by_id(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("Screen not found: ") + bad);
  }
  // The failed attempts left the earlier selection in place.
  EXPECT_EQ(m.get_state().selected_screen_id, "2");
  EXPECT_EQ(m.get_selected_screen()->id, 2u);
  // The numeric command reaches the same comparison through id_text.
  ASSERT_TRUE(set_selected_screen_id(m, 1).has_value());
  EXPECT_EQ(m.get_state().selected_screen_id, "1");
  EXPECT_EQ(set_selected_screen_id(m, 3).error(), "Screen not found: 3");
}

TEST(ScreenManager, SelectedScreenFallsBackToPrimaryOrFails) {
  ScreenManager m;
  ASSERT_TRUE(m.auto_select_screen({screen(1), screen(2)}).has_value());  // selects 1
  // No screen here is primary, so the answer can come only from the selection.
  ASSERT_TRUE(m.select_screen_by_id("2").has_value());
  EXPECT_EQ(m.get_selected_screen()->id, 2u);
  ScreenManager no_primary;
  ASSERT_TRUE(no_primary.auto_select_screen({screen(1)}).has_value());
  // Screen 1 has vanished, so its selection is dropped and the first remaining screen takes over.
  ASSERT_TRUE(no_primary.auto_select_screen({screen(2)}).has_value());  // selection now "2"
  EXPECT_EQ(no_primary.get_selected_screen()->id, 2u);
}

// The source fails before anything is enumerated, so the manager must still hold its one screen
// and its selection.
TEST(ShellMonitors, FailingShellLeavesStateAsItWas) {
  ScreenManager m;
  ASSERT_TRUE(m.auto_select_screen({screen(1, true)}).has_value());
  set_shell_monitor_source(
      [] { return brisko::Result<std::vector<ShellMonitor>>(brisko::fail("no display")); });
  auto r = refresh_screens(m);
  // The source is global. It is removed before the assertions because a failing ASSERT leaves the
  // test at once and would let the source reach later tests.
  set_shell_monitor_source(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "获取 应用外壳 monitors 失败: no display");
  EXPECT_EQ(m.get_state().screens.size(), 1u);
  EXPECT_EQ(m.get_state().selected_screen_id, "1");
}

TEST(ScreenRefresh, TwoMonitorServerListsBothWithPrimarySelected) {
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok());
  x.use_as_display();
  ScreenManager m;
  auto state = refresh_screens(m);
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->screens.size(), 2u);
  // Copies, because state is assigned again further down.
  const ScreenInfo left = state->screens[0];
  const ScreenInfo right = state->screens[1];
  EXPECT_EQ(left.name, "1. LEFT (主显示器)");
  EXPECT_EQ(right.name, "2. RIGHT");
  EXPECT_TRUE(left.is_primary);
  EXPECT_EQ(right.x, 1920);
  EXPECT_EQ(right.width, 1920u);
  EXPECT_EQ(right.refresh_rate, 60u);
  EXPECT_EQ(left.device_name, "LEFT");
  EXPECT_EQ(state->selected_screen_id, id_text(left.id));

  ASSERT_TRUE(set_selected_screen_id(m, right.id).has_value());
  EXPECT_EQ(m.get_selected_screen()->name, "2. RIGHT");
  // A refresh keeps the user's choice.
  state = refresh_screens(m);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->selected_screen_id, id_text(right.id));

  // The primary id is still the left screen although the right one is selected: the report does
  // not follow the selection.
  auto test = test_screen_capture(m);
  ASSERT_TRUE(test.has_value()) << test.error();
  EXPECT_EQ(*test, "✅ 屏幕捕获测试成功\n📺 找到 2 个屏幕\n🎯 主屏幕ID: " + id_text(left.id));
  ScreenManager fresh;
  // Returns nothing, so the outcome can be seen only in the manager's state.
  init_screen_cache(fresh);
  EXPECT_EQ(fresh.get_state().screens.size(), 2u);
  auto listed = list_capture_screens(m);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
}

TEST(ScreenRefresh, NoServerGivesNoScreens) {
  const char* old = std::getenv("DISPLAY");
  // Copied at once, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old == nullptr ? "" : old;
  setenv("DISPLAY", ":9998", 1);
  ScreenManager m;
  auto r = refresh_screens(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "未找到任何屏幕");
  // The failed refresh stored nothing, so the command stops at the empty list.
  EXPECT_EQ(test_screen_capture(m).error(),
            "获取屏幕信息失败: 屏幕列表未初始化，请先调用 refresh_screens_with_webhost()");
  if (saved.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", saved.c_str(), 1);
}
