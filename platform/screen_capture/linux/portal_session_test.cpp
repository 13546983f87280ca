/*
 * Checks the backend choice as a table of environment values and the restore token file by writing
 * and reading real files. No portal or bus is contacted. The token tests work in a temporary
 * folder and pass the file's path explicitly, so the program's own settings are not involved.
 */
#include "platform/screen_capture/linux/portal_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/screen_capture/capture.h"
#include "tests/support/services.h"

namespace sc = brisko::platform::screen_capture;
namespace portal = brisko::platform::screen_capture::portal;

namespace {

TEST(CaptureBackend, TheWaylandSessionsPortalElseX11) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    sc::CaptureBackend expected;
  };
  // The portal is expected only when the session type is "wayland" and a display name is present;
  // one without the other gives X11.
  const Case cases[] = {
      {"wayland-0", "wayland", sc::CaptureBackend::Portal},
      {"wayland-1", "wayland", sc::CaptureBackend::Portal},
      // An X session, also one with a Wayland compositor's socket left in its environment.
      {nullptr, "x11", sc::CaptureBackend::X11},
      {"wayland-0", "x11", sc::CaptureBackend::X11},
      {"wayland-0", nullptr, sc::CaptureBackend::X11},
      {"", "wayland", sc::CaptureBackend::X11},
      {nullptr, nullptr, sc::CaptureBackend::X11},
      {"wayland-0", "tty", sc::CaptureBackend::X11},
  };
  for (const Case& c : cases) {
    // The values are printed on a mismatch, with null replaced because streaming a null char
    // pointer is not allowed.
    EXPECT_EQ(sc::choose_backend(c.wayland_display, c.session_type), c.expected)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.session_type ? c.session_type : "(unset)");
  }
}

TEST(RestoreTokens, EachSourceTypeKeepsItsOwnOwnerOnlyToken) {
  brisko::testing::TempDir dir;
  const auto file = dir / "settings" / "screencast_restore_tokens";
  // Neither the file nor its folder has been made here, and reading still gives an empty token
  // instead of an error.
  EXPECT_EQ(portal::read_restore_token(file, portal::SourceType::Monitor), "");

  ASSERT_TRUE(portal::store_restore_token(file, portal::SourceType::Monitor, "m-1"));
  ASSERT_TRUE(portal::store_restore_token(file, portal::SourceType::Window, "w-1"));
  // Storing Monitor a second time after Window shows both that the old value goes and that the
  // other type's line survives the rewrite.
  ASSERT_TRUE(portal::store_restore_token(file, portal::SourceType::Monitor, "m-2"));
  EXPECT_EQ(portal::read_restore_token(file, portal::SourceType::Monitor), "m-2");
  EXPECT_EQ(portal::read_restore_token(file, portal::SourceType::Window), "w-1");

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RestoreTokens, ATokenThatWouldBreakTheFileIsRefused) {
  brisko::testing::TempDir dir;
  const auto file = dir / "screencast_restore_tokens";
  ASSERT_TRUE(portal::store_restore_token(file, portal::SourceType::Monitor, "good"));
  // Each value would upset the reader's word pairs; the one with a line break would even add a
  // "window" entry of its own.
  for (const char* bad : {"", "two words", "line\nwindow stolen", "tab\there"}) {
    EXPECT_FALSE(portal::store_restore_token(file, portal::SourceType::Window, bad)) << bad;
  }
  // A refused token must leave the file as it was, including the other type's entry.
  EXPECT_EQ(portal::read_restore_token(file, portal::SourceType::Monitor), "good");
  EXPECT_EQ(portal::read_restore_token(file, portal::SourceType::Window), "");
}

}  // namespace
