// The program as a user gets it from `cmake --install`, started from its desktop entry's Exec
// line under the test X server, with only the installed tree and the system's programs on the
// PATH: it shows its page, records, repairs a cut-off recording with the installed untrunc and
// probes with the system's ffprobe.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/installed.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The cut-off copy of a recording: its media data without the index at its end.
void cut_off(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto moov = data.rfind("moov");
  ASSERT_NE(moov, std::string::npos);
  data.resize((moov - 4) * 4 / 5);
  std::ofstream(to, std::ios::binary) << data;
}

TEST_F(InstallE2E, TheProgramStartedFromItsDesktopEntryRecordsRepairsAndFindsItsTools) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  const fs::path usr = installed().usr();
  testing::TempDir dir;
  const auto config = dir / "config";
  mark_later_start(config);

  // The Exec line's program, looked up as a desktop does: on a PATH that holds the installed
  // tree and the system's programs, not the build folder.
  const std::string exec =
      desktop_value(usr / "share/applications" / (std::string(kAppId) + ".desktop"), "Exec");
  const std::string path = (usr / "bin").string() + ":/usr/bin:/bin";
  const auto program = usr / "bin" / exec;
  ASSERT_TRUE(fs::is_regular_file(program)) << exec;

  const int port = free_port();
  Child driver({"WebKitWebDriver", "--port=" + std::to_string(port)},
               {{"XDG_CONFIG_HOME", config.string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"PATH", path}},
               dir / "driver.log");
  WebDriver wd(port);
  ASSERT_TRUE(wait_until(60s, [&] { return wd.ready(); })) << read_file(dir / "driver.log");
  auto started = wd.start(program.string(), {"--automation"});
  ASSERT_FALSE(started) << *started << read_file(dir / "driver.log");
  struct Quit {
    WebDriver& wd;
    const fs::path log;
    ~Quit() {
      wd.quit();
      if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "---- driver and program output ----\n%s\n", read_file(log).c_str());
      }
    }
  } quit{wd, dir / "driver.log"};
  std::string error;
  ASSERT_TRUE(wd.go("brisko://localhost/screen-recorder", &error)) << error;

  // Its windows carry the desktop entry's class.
  EXPECT_TRUE(wait_until(60s, [&] { return !xdotool_search({"--class", kAppId}).out.empty(); }));

  // A short screen recording with sound.
  const auto recording = dir / "recording.mp4";
  json inputs = {{"capture_target", {{"variant", "screen"}, {"id", 0}}},
                 {"mode", "instant"},
                 {"capture_system_audio", true},
                 {"recording_settings",
                  {{"video", {{"frame_rate", 15}, {"quality", "web"}, {"preset", "ultrafast"}}},
                   {"audio", {{"sample_rate", 48000}, {"bitrate", 128}}}}}};
  auto start = invoke_in_page(wd, "start_recording",
                              {{"inputs", inputs}, {"outputPath", recording.string()}});
  ASSERT_FALSE(start.contains("err")) << start.dump();
  // Long enough for the repair to find pictures and sound: the file grows past its header.
  std::error_code ec;
  ASSERT_TRUE(wait_until(
      60s, [&] { return fs::exists(recording, ec) && fs::file_size(recording, ec) > 200'000; }));
  auto stop = invoke_in_page(wd, "stop_recording");
  ASSERT_FALSE(stop.contains("err")) << stop.dump();
  ASSERT_TRUE(wait_until(60s, [&] { return testing::ffprobe(recording.string()).is_object(); }));

  // The system's ffprobe, found on the PATH (nothing stands beside the installed program).
  auto rate = invoke_in_page(wd, "get_video_frame_rate", {{"videoPath", recording.string()}});
  ASSERT_TRUE(rate.contains("ok")) << rate.dump();
  EXPECT_GT(rate["ok"].get<double>(), 0.0);

  // The installed untrunc repairs a cut-off copy, the recording itself the reference.
  const auto damaged = dir / "damaged.mp4";
  cut_off(recording, damaged);
  auto repaired =
      invoke_in_page(wd, "repair_mp4_untrunc",
                     {{"brokenPath", damaged.string()}, {"referencePath", recording.string()}});
  ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
  const std::string fixed = repaired["ok"].get<std::string>();
  auto probe = testing::ffprobe(fixed);
  ASSERT_TRUE(probe.is_object()) << fixed;
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
  // No other untrunc was within the program's reach: the installed one did it.
  for (const fs::path& d : {usr / "bin", fs::path("/usr/bin"), fs::path("/bin")}) {
    EXPECT_FALSE(fs::exists(d / "untrunc")) << d;
    EXPECT_FALSE(fs::exists(d / "untrunc/untrunc")) << d;
  }
}

}  // namespace
}  // namespace brisko::e2e
