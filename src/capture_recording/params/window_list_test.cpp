/*
 * Checks which windows are offered for recording and how a capture target is matched to one of the
 * capture side's targets. The filter and lookup tests run on hand-built records, so they need no
 * display. The list test puts real windows on an X server, reads the list back, and compares it
 * with what a separate X connection reports about the window manager's frame. The last test pins
 * the refusal text of the direct recording commands.
 */
#include "src/capture_recording/params/window_list.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <png.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "tests/support/services.h"
#include "tests/support/x_test_window.h"

using namespace brisko::capture_recording;
using brisko::testing::OwnerProcess;
using brisko::testing::XTestWindow;

namespace {
// Collects six bits a character and emits a byte whenever eight or more are held. The first
// character outside the alphabet ends the input, so padding stops it and leftover bits are
// dropped: "TQ==" gives 19 and 16, twelve bits worth 1232, and 1232 >> 4 is 77, the single byte
// 'M'.
std::vector<uint8_t> base64_decode(const std::string& s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) break;
    // Bytes already emitted are never cleared from the accumulator: they shift out at the top, and
    // the cast to eight bits below ignores them.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The outer rectangle of the window manager's frame around a client: the client's ancestor
// that is a child of the root window, border included.
std::optional<Bounds> frame_of(uint32_t client) {
  // xcb_connect returns a connection object even when it fails, so the loop tests for an error
  // instead of null, and the disconnect at the end runs in either case.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<Bounds> out;
  xcb_window_t w = client;
  // Climbs one parent a step; the limit of 16 keeps the walk finite. If no child of the root is
  // reached, the result stays empty.
  for (int depth = 0; depth < 16 && !xcb_connection_has_error(c); ++depth) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (tree == nullptr) break;
    const bool top = tree->parent == tree->root;
    const xcb_window_t parent = tree->parent;
    std::free(tree);
    if (!top) {
      w = parent;
      continue;
    }
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (g != nullptr) {
      // X reports the size without the border but the position of the border's outer corner, so
      // the border is added twice to the size only: width 800 with border 1 gives 802.
      out = Bounds{g->x, g->y, static_cast<uint32_t>(g->width + 2 * g->border_width),
                   static_cast<uint32_t>(g->height + 2 * g->border_width)};
      std::free(g);
    }
    break;
  }
  xcb_disconnect(c);
  return out;
}

// A window that passes the filter as it stands, so a test that changes one property knows what
// caused the outcome. It is not minimised and names no desktop.
RawWindow raw(uint32_t id) {
  RawWindow w;
  w.id = id;
  w.title = "title";
  w.pid = 1234;
  w.process_path = "/usr/bin/editor";
  w.width = 800;
  w.height = 600;
  w.viewable = true;
  return w;
}
}  // namespace

// Desktop 0 is current and 99 is this program's process id in each call here. The owner is the
// last part of the process path.
TEST(WindowEntryFilter, KeepsRecordableWindowsOnly) {
  auto keep = window_entry(raw(1), 0, 99);
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(keep->owner, "editor");
  EXPECT_EQ(keep->process_id, 1234u);

  // A negative x is raised to 0 while the width stays 800; it is not cut to the 700 columns that
  // remain visible.
  auto left = raw(2);
  left.x = -100;
  left.y = 50;
  left.width = 800;
  left.height = 600;
  auto e = window_entry(left, 0, 99);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->bounds, (Bounds{0, 50, 800, 600}));

  struct Case {
    const char* why;
    RawWindow w;
  };
  std::vector<Case> dropped;
  // Each case starts again from a fresh record, so no earlier change can be the reason for a drop.
  auto w = raw(3);
  w.title.clear();
  dropped.push_back({"untitled", w});
  w = raw(3);
  w.pid.reset();
  dropped.push_back({"no process id", w});
  w = raw(3);
  w.process_path.clear();
  dropped.push_back({"unreadable process", w});
  w = raw(3);
  w.pid = 99;
  dropped.push_back({"our own window", w});
  w = raw(3);
  w.desktop_or_dock = true;
  dropped.push_back({"desktop or dock", w});
  w = raw(3);
  w.viewable = false;
  dropped.push_back({"unmapped", w});
  w = raw(3);
  w.viewable = false;
  w.minimized = true;
  w.desktop = 1;
  dropped.push_back({"minimised on another desktop", w});
  for (const auto& c : dropped) EXPECT_FALSE(window_entry(c.w, 0, 99).has_value()) << c.why;

  // Not viewable, like the dropped "unmapped" case; being minimised on the current desktop is what
  // keeps it.
  w = raw(4);
  w.viewable = false;
  w.minimized = true;
  w.desktop = 0;
  EXPECT_TRUE(window_entry(w, 0, 99).has_value()) << "minimised on this desktop";
  w.desktop = 0xFFFFFFFF;
  EXPECT_TRUE(window_entry(w, 0, 99).has_value()) << "minimised, on all desktops";
}

TEST(FindScreenTarget, LooksUpByKind) {
  ScreenInfo s;
  s.id = 7;
  std::vector<ScreenPair> screens = {{s, DisplayTarget{7, "LEFT", 7}}};
  std::vector<WindowTarget> windows = {{42, "Editor"}};
  using namespace brisko::screens;
  EXPECT_EQ(find_screen_target(ScreenCapture{7}, screens, windows),
            LibraryTarget(DisplayTarget{7, "LEFT", 7}));
  // An area resolves to its whole display; the target does not carry the area's rectangle.
  EXPECT_EQ(find_screen_target(AreaCapture{7, {}}, screens, windows),
            LibraryTarget(DisplayTarget{7, "LEFT", 7}));
  EXPECT_EQ(find_screen_target(WindowCapture{42}, screens, windows),
            LibraryTarget(WindowTarget{42, "Editor"}));
  EXPECT_FALSE(find_screen_target(ScreenCapture{8}, screens, windows).has_value());
  EXPECT_EQ(capture_target_title(ScreenCapture{7}, screens), "Screen 7");
  EXPECT_FALSE(capture_target_title(ScreenCapture{8}, screens).has_value());
}

TEST(WindowList, TestClientIsListedWithBoundsAndIcon) {
  BRISKO_REQUIRE_X11();
  // The listed window needs a process id other than the test's own, because the filter drops
  // windows of this program. The helper process supplies one, and its name is expected as the
  // owner below.
  OwnerProcess owner;
  XTestWindow::Options o;
  o.title = "Brisko 录制测试";
  o.pid = owner.pid();
  o.x = 200;
  o.y = 150;
  XTestWindow window(o);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_managed());
  XTestWindow::Options own = o;
  own.title = "our own window";
  own.pid = static_cast<uint32_t>(getpid());
  XTestWindow mine(own);
  ASSERT_TRUE(mine.wait_managed());

  auto windows = get_capturable_windows();
  ASSERT_TRUE(windows.has_value());
  // Points into the returned vector, which must stay alive and unchanged while it is used.
  const CapturableWindow* found = nullptr;
  for (const auto& w : *windows) {
    if (w.id == window.id()) found = &w;
    EXPECT_NE(w.id, mine.id()) << "our own windows are not offered";
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "Brisko 录制测试");
  EXPECT_EQ(found->owner_name, "sleep");
  EXPECT_EQ(found->refresh_rate, 120u);
  EXPECT_GE(found->bounds.width, 640u);
  EXPECT_GE(found->bounds.height, 480u);
  EXPECT_LT(found->bounds.width, 740u);
  // The bounds are the frame the window manager draws around the client.
  const auto frame = frame_of(window.id());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(found->bounds, *frame) << brisko::screens::to_debug_text(found->bounds) << " vs "
                                   << brisko::screens::to_debug_text(*frame);
  ASSERT_TRUE(found->icon.has_value());
  auto png = base64_decode(*found->icon);
  // libpng's simplified API wants a zeroed structure with its version set before reading. Only the
  // header is read here, so the image is freed explicitly.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  EXPECT_EQ(img.width, 32u);
  EXPECT_EQ(img.height, 32u);
  png_image_free(&img);

  const std::string json = brisko::json::to_compact(*found);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; it
  // also fixes the order of the first three keys.
  EXPECT_EQ(
      json.rfind("{\"id\":" + std::to_string(window.id()) + ",\"owner_name\":\"sleep\",\"name\":",
                 0),
      0u)
      << json;

  // The window resolves as a capture target with even sizes.
  auto resolved = resolve_capture_target(brisko::screens::WindowCapture{window.id()},
                                         std::vector<ScreenInfo>{});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->rect.width % 2, 0u);
  EXPECT_EQ(std::get<WindowTarget>(resolved->library_target).id, window.id());
}

// The text is spelled out instead of taken from kDirectRecordingDisabled, so a change to that
// constant fails here.
TEST(DirectRecordingCommands, AreSwitchedOff) {
  EXPECT_EQ(start_window_recording(123, "/tmp/x.mp4").error(), "正在切换到捕获引擎库，暂时禁用");
  EXPECT_EQ(start_area_recording("/tmp/x.mp4", 1, {10, 20, 300, 200}).error(),
            "正在切换到捕获引擎库，暂时禁用");
}
