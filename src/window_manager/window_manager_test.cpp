/*
 * Checks which raw window descriptions become entries in the list of application windows, what
 * such an entry holds, and how the list is ordered. The first two tests start from a helper whose
 * defaults pass the filter and change one property at a time, so a failed expectation points at
 * the rule for that property. The last test fills its records by hand and exercises the sort
 * alone.
 */
#include "src/window_manager/window_manager.h"

#include <gtest/gtest.h>

namespace brisko::window_manager {
namespace {

namespace ws = platform::window_system;

// The defaults pass the filter as long as the title is acceptable and the pid differs from the
// caller's own. A test then spoils just the property it examines.
ws::WindowInfo window(uint32_t id, std::string title, uint32_t pid = 500) {
  ws::WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  w.pid = pid;
  w.process_path = "/usr/bin/player.bin";
  w.viewable = true;
  return w;
}

TEST(ApplicationWindows, OnlyTitledTopLevelWindowsOfOtherProgramsAreOffered) {
  constexpr uint32_t kOwn = 42;
  auto offered = [&](const ws::WindowInfo& w) {
    return to_application_window(w, kOwn).has_value();
  };
  EXPECT_TRUE(offered(window(1, "  Editor  ")));
  EXPECT_TRUE(offered(window(1, "Window")));
  EXPECT_FALSE(offered(window(1, "   ")));
  EXPECT_FALSE(offered(window(1, "")));
  EXPECT_FALSE(offered(window(1, "Windows Security")));
  EXPECT_FALSE(offered(window(1, "Windows Explorer")));
  EXPECT_FALSE(offered(window(1, "Settings")));
  // The marker sits in the middle here, so the text around it does not rescue the title.
  EXPECT_FALSE(offered(window(1, "x Windows.UI y")));
  EXPECT_FALSE(offered(window(1, "ApplicationFrameHost")));
  EXPECT_FALSE(offered(window(1, "Ours", kOwn)));
  auto no_pid = window(1, "No pid");
  no_pid.pid.reset();
  EXPECT_FALSE(offered(no_pid));
  auto hidden = window(1, "Unmapped");
  hidden.viewable = false;
  EXPECT_FALSE(offered(hidden));
  // viewable is still false, so being minimised is enough to keep an unmapped window in the list.
  hidden.minimized = true;
  EXPECT_TRUE(offered(hidden));
  EXPECT_TRUE(to_application_window(hidden, kOwn)->is_minimized);
  auto dialog = window(1, "Owned dialog");
  dialog.transient_for = 7;
  EXPECT_FALSE(offered(dialog));
  for (auto type : {ws::WindowType::Utility, ws::WindowType::Dock, ws::WindowType::Desktop,
                    ws::WindowType::Toolbar, ws::WindowType::Splash}) {
    auto w = window(1, "Typed");
    w.types = {type};
    EXPECT_FALSE(offered(w));
  }
  auto tool = window(1, "Skips the taskbar");
  tool.skip_taskbar = true;
  EXPECT_FALSE(offered(tool));
}

TEST(ApplicationWindows, RecordNamesTheProgramAndKeepsTheTitle) {
  auto info = to_application_window(window(9, " Song ", 77), 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->handle, 9u);
  EXPECT_EQ(info->title, " Song ");
  EXPECT_EQ(info->process_id, 77u);
  EXPECT_EQ(info->executable_path, "/usr/bin/player.bin");
  // The folder and the extension are dropped: /usr/bin/player.bin gives player.
  EXPECT_EQ(info->app_name, "player");
  EXPECT_EQ(info->class_name, std::nullopt);
  auto unreadable = window(9, "Song", 77);
  // An empty path must give nullopt for both the path and the name, which the JSON below shows as
  // null and not as an empty string.
  unreadable.process_path.clear();
  info = to_application_window(unreadable, 1);
  EXPECT_EQ(info->executable_path, std::nullopt);
  EXPECT_EQ(info->app_name, std::nullopt);
  EXPECT_EQ(json::to_compact(*info),
            R"({"handle":9,"title":"Song","process_id":77,"executable_path":null,)"
            R"("app_name":null,"is_visible":true,"is_minimized":false,"class_name":null})");
}

TEST(ApplicationWindows, SortedByAppNameThenTitleWithNamelessLast) {
  auto make = [](std::string title, std::optional<std::string> app) {
    ApplicationWindowInfo w;
    w.title = std::move(title);
    w.app_name = std::move(app);
    return w;
  };
  std::vector<ApplicationWindowInfo> list = {make("b", std::nullopt), make("z", "beta"),
                                             make("a", std::nullopt), make("y", "Beta"),
                                             make("m", "beta"),       make("c", "alpha")};
  sort_windows(list);
  std::string order;
  for (const auto& w : list) order += w.title;
  // App names compare case-sensitively, so Beta (y) comes before alpha (c). The two beta windows
  // follow by title (m, z), then the nameless ones by title (a, b).
  EXPECT_EQ(order, "ycmzab");
}

}  // namespace
}  // namespace brisko::window_manager
