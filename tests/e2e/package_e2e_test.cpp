// The program's installed tree and its Debian package: the program, helper tools, library,
// desktop entry, icons and AppStream data, nothing outside the prefix, and the package's files
// and dependencies. Nothing here shows a window, so these run beside the other tests.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/e2e/installed.h"

namespace brisko::e2e {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace brisko::e2e
