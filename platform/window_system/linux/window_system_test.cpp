/*
 * Runs the window system layer against live X servers. Most tests create a window with chosen
 * properties, wait until the window manager has taken it over, and read it back through a fresh
 * Connection. The activation test instead starts a private server and takes the window manager's
 * role, so that it can inspect the request itself. Window managers act asynchronously, so state
 * changes are polled for and not expected at once.
 */
#include "platform/window_system/window_system.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/display_override.h"
#include "tests/support/private_x.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"
#include "tests/support/x_test_window.h"

namespace ws = brisko::platform::window_system;
using brisko::testing::OwnerProcess;
using brisko::testing::XTestWindow;

namespace {
// Returns a copy, so it can be called with the temporary that list_windows returns.
std::optional<ws::WindowInfo> find(const std::vector<ws::WindowInfo>& list, uint32_t id) {
  for (const auto& w : list) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}
}  // namespace

TEST(WindowSystem, ListsManagedWindowWithTitleProcessFrameAndIcon) {
  BRISKO_REQUIRE_X11();
  // The window carries the pid of a separate process, so the expected name cannot come from the
  // test binary by accident.
  OwnerProcess owner;
  XTestWindow::Options o;
  o.title = "Brisko 测试窗口";
  o.pid = owner.pid();
  XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  // list_windows reads the window manager's client list, so the window would be missing before it
  // is managed.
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
  // The upper bounds leave under 100 pixels for decorations, which catches a frame grown by absurd
  // extents.
  EXPECT_LT(info->frame.width, 640 + 100);
  EXPECT_LT(info->frame.height, 480 + 100);
  EXPECT_GE(info->frame.x, 0);
  EXPECT_GE(info->frame.y, 0);

  auto icon = conn->icon(window.id(), 32);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // The first pixel is half-transparent red, which shows that the alpha byte ends up last.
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
  // Looked up by id, so this covers the direct read and not the client list.
  auto info = conn->window(dock.id());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->types, std::vector<ws::WindowType>{ws::WindowType::Dock});
  EXPECT_FALSE(info->pid.has_value());
  EXPECT_TRUE(info->process_path.empty());
  // An id that no window is expected to have must give nothing, not an entry with empty fields.
  EXPECT_FALSE(conn->window(0x7FFFFFF0u).has_value());
}

TEST(WindowSystem, LegacyLatin1TitleReadsAsUtf8) {
  BRISKO_REQUIRE_X11();
  XTestWindow::Options o;
  // 0xE9 and 0xBD are single Latin-1 bytes that must each become two in UTF-8: 0xC3 0xA9 and 0xC2
  // 0xBD.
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
  // The hidden state and the unmapping reach the server as separate changes, so the poll waits for
  // both. The last reading stays in `info` for the assertions below.
  brisko::testing::wait_until(std::chrono::minutes(1), [&] {
    info = conn->window(window.id());
    return info && info->minimized && !info->viewable;
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->minimized);
  EXPECT_FALSE(info->viewable);
}

// Activating asks the window manager as a pager does (source indication 2), with the server's
// time of the request: window managers take a request without a time for a client's bug. The
// test plays the window manager of a server of its own and reads the request.
TEST(WindowSystem, ActivationIsAPagersRequestWithTheServersTime) {
  BRISKO_REQUIRE_X11();
  // Declared before the Connection, so the server outlives it when the test ends.
  brisko::testing::PrivateX x("640x480x24");
  ASSERT_TRUE(x.ok());
  // The override must be in place before Connection::open, which is called without a display name
  // and falls back to $DISPLAY.
  brisko::testing::DisplayOverride display(x.display());
  xcb_connection_t* wm = xcb_connect(x.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(wm));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(wm)).data;
  // Selecting this mask on the root is what makes a client the window manager; X grants it to one
  // client at a time. Activation requests are sent to the root for holders of this mask, so they
  // arrive on this connection.
  const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  xcb_change_window_attributes(wm, screen->root, XCB_CW_EVENT_MASK, &redirect);
  const xcb_window_t window = xcb_generate_id(wm);
  xcb_create_window(wm, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  // The window must reach the server before the other connection looks for it, since `activate`
  // refuses an id that does not exist.
  xcb_flush(wm);

  auto conn = ws::Connection::open();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE(conn->activate(window));
  std::optional<xcb_client_message_event_t> request;
  brisko::testing::wait_until(std::chrono::minutes(1), [&] {
    // Drains the queue on each poll, skipping unrelated events. The message is copied out because
    // each event is freed right after.
    while (xcb_generic_event_t* e = xcb_poll_for_event(wm)) {
      if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        request = *reinterpret_cast<xcb_client_message_event_t*>(e);
      }
      std::free(e);
    }
    return request.has_value();
  });
  ASSERT_TRUE(request) << "no request reached the window manager";
  EXPECT_EQ(request->window, window);
  EXPECT_EQ(request->data.data32[0], 2u) << "source indication";
  // Zero would be the current-time placeholder that server_time falls back to, so this also shows
  // that its temporary window and event worked.
  EXPECT_NE(request->data.data32[1], 0u) << "the request's time";
  xcb_disconnect(wm);
}
