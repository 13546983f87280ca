/*
 * Starts the simulated driver as a child process in a new temporary folder and removes both at the
 * end. Everything else passes through that folder: the driver signals readiness with a file, takes
 * control lines on a socket and logs the frames it receives, which the caller reads back. The
 * constructor returns only once the ready file exists, so requests can follow at once.
 */
#include "velarix/tests/sim_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velarix::testing {

namespace fs = std::filesystem;

SimDriver::SimDriver(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/velarix-sim.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::vector<std::string> argv{VELARIX_SIM, "--dir", dir_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into argv's strings, so argv must be complete first: a later insert could
  // move them.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Its output goes to a file in its folder, so a test's own output pipe closes with the test.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  std::string log = dir_ + "/driver.log";
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open on 1, so that errors land in the same log.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  int rc = ::posix_spawn(&pid_, cargv[0], &files, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) throw std::runtime_error("cannot start the simulated driver");
  // Up to 400 waits of 10 ms, about 4 seconds.
  for (int i = 0; i < 400 && !fs::exists(dir_ + "/ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!fs::exists(dir_ + "/ready")) throw std::runtime_error("the simulated driver did not start");
}

SimDriver::~SimDriver() {
  kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool SimDriver::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // 0 means the child still runs; if it has ended, this call also reaps it.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void SimDriver::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a second call, such as the destructor's, a no-op.
  pid_ = -1;
}

std::string SimDriver::control(const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", dir_.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "error cannot connect";
  }
  std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

std::vector<std::string> SimDriver::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string code_of(const std::string& frame_hex) {
  // Two digits a byte put bytes 4..7 at digits 8..15.
  return frame_hex.substr(8, 8);
}

}  // namespace velarix::testing
