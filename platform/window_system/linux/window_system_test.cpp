#include "platform/window_system/window_system.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/services.h"
#include "tests/support/x_test_window.h"

namespace ws = brisko::platform::window_system;
using brisko::testing::OwnerProcess;
using brisko::testing::XTestWindow;

namespace {
std::optional<ws::WindowInfo> find(const std::vector<ws::WindowInfo>& list, uint32_t id) {
  for (const auto& w : list) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}
}  // namespace

TEST(WindowSystem, ListsManagedWindowWithTitleProcessFrameAndIcon) {
  BRISKO_REQUIRE_X11();
  OwnerProcess owner;
  XTestWindow::Options o;
  o.title = "Brisko 测试窗口";
  o.pid = owner.pid();
  XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed()) << "no window manager manages the test window";

  auto conn = ws::Connection::open();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto info = find(conn->list_windows(), window.id());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->title, "Brisko 测试窗口");
  ASSERT_TRUE(info->pid.has_value());
  EXPECT_EQ(*info->pid, owner.pid());
  EXPECT_EQ(std::filesystem::path(info->process_path).filename(), "sleep");
  EXPECT_EQ(info->process_name, "sleep");
  EXPECT_TRUE(info->viewable);
  EXPECT_FALSE(info->minimized);
  // The frame holds the 640x480 client plus the decorations of the window manager.
  EXPECT_GE(info->frame.width, 640);
  EXPECT_GE(info->frame.height, 480);
  EXPECT_LT(info->frame.width, 640 + 100);
  EXPECT_LT(info->frame.height, 480 + 100);
  EXPECT_GE(info->frame.x, 0);
  EXPECT_GE(info->frame.y, 0);

  auto icon = conn->icon(window.id(), 32);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  EXPECT_EQ(std::vector<uint8_t>(icon->rgba.begin(), icon->rgba.begin() + 4),
            (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x80}));
}

TEST(WindowSystem, WindowTypesAndMissingPropertiesAreReported) {
  BRISKO_REQUIRE_X11();
  XTestWindow::Options o;
  o.title = "brisko dock";
  o.with_icon = false;
  o.window_type = "_NET_WM_WINDOW_TYPE_DOCK";
  XTestWindow dock(o);
  ASSERT_TRUE(dock.ok());
  ASSERT_TRUE(dock.wait_managed());
  auto conn = ws::Connection::open();
  ASSERT_TRUE(conn.has_value());
  auto info = conn->window(dock.id());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->types, std::vector<ws::WindowType>{ws::WindowType::Dock});
  EXPECT_FALSE(info->pid.has_value());
  EXPECT_TRUE(info->process_path.empty());
  EXPECT_FALSE(conn->window(0x7FFFFFF0u).has_value());
}

TEST(WindowSystem, LegacyLatin1TitleReadsAsUtf8) {
  BRISKO_REQUIRE_X11();
  XTestWindow::Options o;
  o.legacy_name = std::string("Caf\xE9 \xBD");
  XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed());
  auto conn = ws::Connection::open();
  ASSERT_TRUE(conn.has_value());
  auto info = conn->window(window.id());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->title, "Café ½");
  EXPECT_EQ(ws::latin1_to_utf8("plain"), "plain");
}

TEST(WindowSystem, MinimisedWindowIsHidden) {
  BRISKO_REQUIRE_X11();
  XTestWindow::Options o;
  o.title = "brisko minimised";
  XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed());
  window.minimize();
  auto conn = ws::Connection::open();
  ASSERT_TRUE(conn.has_value());
  std::optional<ws::WindowInfo> info;
  for (int i = 0; i < 100; ++i) {
    info = conn->window(window.id());
    if (info && info->minimized && !info->viewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->minimized);
  EXPECT_FALSE(info->viewable);
}
