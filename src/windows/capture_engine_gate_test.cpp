/*
 * Tests the version rule, the version names, the status file and the self-test of the capture
 * engine. The two Gate tests call pure functions. The others run on the Folders fixture, which
 * redirects the XDG folders through the environment, so the status file and the version file are
 * written in a temporary folder. The environment belongs to the whole process, so these tests must
 * not run in parallel threads.
 */
#include "src/windows/capture_engine_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/os_info/os_info.h"
#include "tests/support/services.h"

namespace w = brisko::windows;

namespace {

// Points the configuration and data folders at a fresh folder for one test.
class Folders : public ::testing::Test {
 protected:
  // The old values are saved before they are replaced. They are copied into strings because the
  // pointer from getenv may become invalid once setenv changes the variable.
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, as setting it to an empty string would
    // be a different state.
    for (const auto& [name, v] : saved_) {
      if (v)
        setenv(name, v->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  // The parent folder is created first, because ofstream does not create folders and would fail
  // without throwing.
  void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  brisko::testing::TempDir dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(Gate, BuildAndRevisionRule) {
  struct Case {
    std::uint32_t build, revision;
    // The cases sit on both sides of each limit: 4999 and 4998, 3693 and 3692. 19044.9999 shows
    // that a high revision does not make up for a lower build.
    bool unsupported;
  } cases[] = {
      {19045, 4999, false}, {19045, 5000, false}, {19045, 3693, false},
      {19045, 2965, false}, {19045, 4998, true},  {19045, 3692, true},
      {19044, 9999, true},  {22000, 0, false},    {0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w::is_capture_engine_unsupported(c.build, c.revision), c.unsupported)
        << c.build << "." << c.revision;
  }
}

TEST(Gate, VersionNames) {
  EXPECT_EQ(w::version_name(6, 1, 7601), "Windows 7");
  EXPECT_EQ(w::version_name(6, 3, 9600), "Windows 8.1");
  // An unlisted minor of 6 falls back to the plain numbers.
  EXPECT_EQ(w::version_name(6, 4, 0), "Windows 6.4");
  EXPECT_EQ(w::version_name(10, 0, 22631), "Windows 11");
  EXPECT_EQ(w::version_name(5, 1, 0), "Windows 5.1");
}

TEST_F(Folders, DefaultVersionPassesTheGateAndAnOldOneTakesTheOtherPath) {
  auto v = w::get_windows_version();
  EXPECT_EQ(v.full_version, std::to_string(v.build) + "." + std::to_string(v.revision));
  // The temporary folder holds no version file yet, so this checks the built-in default.
  EXPECT_FALSE(w::is_capture_engine_unsupported());

  // Major and minor are omitted on purpose: the expected major of 10 below has to come from the
  // defaults.
  write(brisko::platform::os_info::version_file(), R"({"build": 19045, "revision": 3000})");
  v = w::get_windows_version();
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.full_version, "19045.3000");
  EXPECT_EQ(v.version_name, "Windows 10");
  EXPECT_TRUE(w::is_capture_engine_unsupported());

  // A broken file is the default again.
  write(brisko::platform::os_info::version_file(), "{not json");
  EXPECT_FALSE(w::is_capture_engine_unsupported());
  const auto json = w::to_json(w::get_windows_version());
  EXPECT_EQ(json.size(), 6u);
  EXPECT_TRUE(json.contains("full_version"));
}

TEST_F(Folders, StatusFileStates) {
  const auto file = w::capture_engine_status_file();
  // Must come before the first write, while the file does not exist.
  EXPECT_EQ(w::read_capture_engine_status(), w::CaptureEngineStatus::NotRecorded);
  struct Case {
    const char* content;
    w::CaptureEngineStatus status;
  } cases[] = {
      {"supported", w::CaptureEngineStatus::Supported},
      {"  not_supported\n", w::CaptureEngineStatus::NotSupported},
      {"Supported", w::CaptureEngineStatus::NotRecorded},
      {"", w::CaptureEngineStatus::NotRecorded},
  };
  for (const auto& c : cases) {
    write(file, c.content);
    EXPECT_EQ(w::read_capture_engine_status(), c.status) << c.content;
  }
  // A test that never finished reads as a crash once, and as not supported after.
  write(file, "testing");
  EXPECT_EQ(w::read_capture_engine_status(), w::CaptureEngineStatus::CrashedDuringTest);
  // The read itself rewrote the file, which is why the same call gives another answer on the next
  // line.
  EXPECT_EQ(read(file), "not_supported");
  EXPECT_EQ(w::read_capture_engine_status(), w::CaptureEngineStatus::NotSupported);
}

TEST_F(Folders, SelfTestRecordsThatTheEngineDeliversAFrame) {
  BRISKO_REQUIRE_X11();
  EXPECT_TRUE(w::run_capture_engine_self_test());
  EXPECT_EQ(read(w::capture_engine_status_file()), "supported");
  EXPECT_EQ(w::read_capture_engine_status(), w::CaptureEngineStatus::Supported);
}

TEST_F(Folders, SelfTestWithoutADisplayRecordsNotSupported) {
  const char* display = std::getenv("DISPLAY");
  // A copy is needed, since the pointer from getenv may not survive the setenv below.
  const std::string saved = display ? display : "";
  // No display with this number is expected to exist, so the capture fails in an ordinary way and
  // the test can check that the failure is recorded.
  setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(w::run_capture_engine_self_test());
  if (display)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
  EXPECT_EQ(read(w::capture_engine_status_file()), "not_supported");
}
