/*
 * Tells tests which display, bus and sound servers they can reach, and gives them scratch folders
 * and small file readers. The service checks take an address from the environment and, where it
 * names a Unix socket path, connect to it, so a variable left over from a server that has ended
 * counts as absent. Nothing is cached: a later call reads the environment and connects again.
 */
#include "tests/support/services.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "tests/support/process.h"

namespace brisko::testing {
namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool unix_socket_answers(const std::string& path) {
  // A path that would fill sun_path is refused, so the copy below leaves a zero byte of the
  // cleared struct to end it.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}
}  // namespace

bool under_test_services() {
  return env("BRISKO_TEST_SERVICES") == "1";
}

bool have_x11() {
  std::string d = env("DISPLAY");
  if (d.empty() || d[0] != ':') return false;
  // Takes the display number without the screen: ":99.0" has its dot at 3, so two characters from
  // 1 give "99" and the socket X99.
  std::string num =
      d.substr(1, d.find('.') == std::string::npos ? std::string::npos : d.find('.') - 1);
  return unix_socket_answers("/tmp/.X11-unix/X" + num);
}

bool have_wayland_session() {
  const std::string folder = env("BRISKO_WAYLAND_DIR");
  const std::string runtime = env("XDG_RUNTIME_DIR");
  const std::string display = env("WAYLAND_DISPLAY");
  if (folder.empty() || runtime.empty() || display.empty()) return false;
  if (env("XDG_SESSION_TYPE") != "wayland") return false;
  return unix_socket_answers(runtime + "/" + display);
}

bool have_dbus() {
  std::string a = env("DBUS_SESSION_BUS_ADDRESS");
  const std::string prefix = "unix:path=";
  // An address of another form counts as present when it is not empty, with no connection tried.
  // For "unix:path=/run/bus,guid=1" the cut at the comma leaves /run/bus.
  if (a.rfind(prefix, 0) != 0) return !a.empty();
  std::string path = a.substr(prefix.size());
  path = path.substr(0, path.find(','));
  return unix_socket_answers(path);
}

bool have_pulse() {
  std::string s = env("PULSE_SERVER");
  const std::string prefix = "unix:";
  if (s.rfind(prefix, 0) != 0) return false;
  return unix_socket_answers(s.substr(prefix.size()));
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("brisko-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False also when the name already exists, so a folder is never shared; the loop then draws
    // another number.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path build_dir() {
  std::string b = env("BRISKO_BUILD_DIR");
  if (!b.empty()) return b;
  return std::filesystem::current_path();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

std::set<std::string> playback_streams() {
  std::set<std::string> names;
  std::istringstream lines(run({"pactl", "list", "sink-inputs"}).out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("media.name = \"");
    if (at != std::string::npos) {
      // 14 is the length of the searched text, opening quote included. The last quote on the line
      // ends the name, so quotes inside it are kept.
      const auto from = at + 14;
      names.insert(line.substr(from, line.rfind('"') - from));
    }
  }
  return names;
}

}  // namespace brisko::testing
