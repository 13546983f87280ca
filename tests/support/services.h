// Test services. scripts/test starts a private X server, D-Bus session bus and PulseAudio
// server and sets BRISKO_TEST_SERVICES=1. Under it a missing service fails the test; outside it
// (one test binary run by hand) the test is skipped with a clear message.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace brisko::testing {

bool under_test_services();
bool have_x11();
bool have_dbus();
// Inside scripts/wayland-session: a headless Wayland desktop with the screen-cast portal.
bool have_wayland_session();
bool have_pulse();

// A fresh folder under the system temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The build folder (for build/brisko-invoke, build/ffmpeg, ...).
std::filesystem::path build_dir();

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Media names of the playback streams on the test sound server now.
std::set<std::string> playback_streams();

}  // namespace brisko::testing

// Use at the top of a test: skips (alone) or fails (under scripts/test) when the service is absent.
#define BRISKO_REQUIRE_SERVICE(have, name)                                        \
  do {                                                                            \
    if (!(have)) {                                                                \
      if (::brisko::testing::under_test_services()) {                             \
        FAIL() << "test service " name " is not running under scripts/test";      \
      } else {                                                                    \
        GTEST_SKIP() << "test service " name " is not running; run scripts/test"; \
      }                                                                           \
    }                                                                             \
  } while (0)

#define BRISKO_REQUIRE_X11() BRISKO_REQUIRE_SERVICE(::brisko::testing::have_x11(), "X11 (DISPLAY)")
#define BRISKO_REQUIRE_WAYLAND()                                    \
  BRISKO_REQUIRE_SERVICE(::brisko::testing::have_wayland_session(), \
                         "Wayland session (scripts/wayland-session)")
#define BRISKO_REQUIRE_DBUS() \
  BRISKO_REQUIRE_SERVICE(::brisko::testing::have_dbus(), "D-Bus (DBUS_SESSION_BUS_ADDRESS)")
#define BRISKO_REQUIRE_PULSE() \
  BRISKO_REQUIRE_SERVICE(::brisko::testing::have_pulse(), "PulseAudio (PULSE_SERVER)")
