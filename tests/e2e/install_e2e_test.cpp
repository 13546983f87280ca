// The program as a user gets it from `cmake --install`: the installed tree (program, helper
// tools, library, desktop entry, icons, AppStream data, nothing outside the prefix), and the
// installed program started from its desktop entry's Exec line under the test X server, with
// only the installed tree and the system's programs on the PATH: it shows its page, records,
// repairs a cut-off recording with the installed untrunc and probes with the system's ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAppId = "io.brisko.Ravo";

// The build folder installed into DESTDIR=<root> with the prefix /usr, once for the suite.
class Installed {
 public:
  Installed() {
    ::setenv("DESTDIR", root.string().c_str(), 1);
    auto out =
        testing::run({"cmake", "--install", testing::build_dir().string(), "--prefix", "/usr"});
    ::unsetenv("DESTDIR");
    status = out.exit_code;
    log = out.out + out.err;
  }
  fs::path usr() const { return root / "usr"; }
  testing::TempDir dir;
  fs::path root = dir / "root";
  int status = -1;
  std::string log;
};

// The suite's installation, removed with its folder when the suite ends (the tree holds a copy
// of the program: hundreds of megabytes in a sanitizer build).
std::unique_ptr<Installed> g_installed;

Installed& installed() {
  if (!g_installed) g_installed = std::make_unique<Installed>();
  return *g_installed;
}

// The value of `key` in the [Desktop Entry] group of a desktop file.
std::string desktop_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class InstallE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { g_installed.reset(); }
  void SetUp() override { ASSERT_EQ(installed().status, 0) << installed().log; }
};

TEST_F(InstallE2E, TheInstalledTreeHoldsTheProgramItsToolsAndDesktopFilesAndNothingElse) {
  const fs::path usr = installed().usr();
  const std::vector<fs::path> expected = {
      "bin/brisko_ravo",
      "libexec/brisko-ravo/untrunc",
      "include/velarix.h",
      std::string("share/applications/") + kAppId + ".desktop",
      std::string("share/metainfo/") + kAppId + ".metainfo.xml",
      std::string("share/icons/hicolor/scalable/apps/") + kAppId + ".svg",
  };
  for (const auto& f : expected) EXPECT_TRUE(fs::is_regular_file(usr / f)) << f;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const auto png = usr / "share/icons/hicolor" /
                     (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                     (std::string(kAppId) + ".png");
    EXPECT_TRUE(fs::is_regular_file(png)) << png;
  }
  // The library sits in the usual library folder (lib, or Debian's multiarch folder below it).
  bool library = false;
  for (const auto& e : fs::recursive_directory_iterator(usr / "lib")) {
    library = library || e.path().filename() == "libvelarix.so";
  }
  EXPECT_TRUE(library);
  // The programs are executable; nothing was written outside the prefix.
  for (const char* p : {"bin/brisko_ravo", "libexec/brisko-ravo/untrunc"}) {
    EXPECT_EQ(::access((usr / p).c_str(), X_OK), 0) << p;
  }
  for (const auto& e : fs::recursive_directory_iterator(installed().root)) {
    const auto rel = fs::relative(e.path(), installed().root);
    EXPECT_EQ(*rel.begin(), "usr") << rel;
  }

  // The desktop's own validators accept the entry and the AppStream data.
  const auto entry = usr / "share/applications" / (std::string(kAppId) + ".desktop");
  auto desktop = testing::run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(desktop.exit_code, 0) << desktop.out << desktop.err;
  auto appstream =
      testing::run({"appstreamcli", "validate", "--no-net",
                    (usr / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml")).string()});
  EXPECT_EQ(appstream.exit_code, 0) << appstream.out << appstream.err;
  // The entry starts the installed program and groups the windows of its class under its icon.
  EXPECT_EQ(desktop_value(entry, "Exec"), "brisko_ravo");
  EXPECT_EQ(desktop_value(entry, "Icon"), kAppId);
  EXPECT_EQ(desktop_value(entry, "StartupWMClass"), kAppId);
  EXPECT_EQ(desktop_value(entry, "Categories"), "AudioVideo;Recorder;");
}

TEST_F(InstallE2E, TheDebianPackageHoldsTheInstalledFilesAndNamesDebianDependencies) {
  testing::TempDir dir;
  auto packed = testing::run({"cpack", "-G", "DEB", "-B", dir.path().string(), "--config",
                              (testing::build_dir() / "CPackConfig.cmake").string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << packed.out;

  const std::string files = testing::run({"dpkg-deb", "-c", deb.string()}).out;
  for (const std::string f :
       {"./usr/bin/brisko_ravo", "./usr/libexec/brisko-ravo/untrunc", "./usr/include/velarix.h",
        "./usr/share/applications/io.brisko.Ravo.desktop",
        "./usr/share/metainfo/io.brisko.Ravo.metainfo.xml",
        "./usr/share/icons/hicolor/scalable/apps/io.brisko.Ravo.svg",
        "./usr/share/icons/hicolor/48x48/apps/io.brisko.Ravo.png"}) {
    EXPECT_NE(files.find(" " + f + "\n"), std::string::npos) << f << "\n" << files;
  }
  EXPECT_NE(files.find("/libvelarix.so\n"), std::string::npos) << files;
  std::istringstream lines(files);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" ./");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string name = line.substr(at + 1);
    EXPECT_TRUE(name == "./" || name.rfind("./usr/", 0) == 0) << name;
  }

  const std::string depends = testing::run({"dpkg-deb", "-f", deb.string(), "Depends"}).out;
  // The outside programs and the editor's GStreamer plug-ins, and the libraries it links.
  for (const char* package : {"ffmpeg", "gstreamer1.0-libav", "gstreamer1.0-plugins-good",
                              "libwebkit2gtk-4.1-0", "libgtk-3-0", "libpulse0", "libavcodec59"}) {
    EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + package + "( |,|$)")))
        << package << " in " << depends;
  }
  // Every dependency is a Debian package apt can resolve here.
  auto simulated = testing::run({"apt-get", "install", "-s", "-q", deb.string()});
  EXPECT_EQ(simulated.exit_code, 0) << simulated.out << simulated.err;
  EXPECT_NE(simulated.out.find("Inst brisko-ravo"), std::string::npos) << simulated.out;
}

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
  EXPECT_TRUE(wait_until(60s, [&] {
    return !testing::run({"xdotool", "search", "--class", kAppId}).out.empty();
  }));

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
