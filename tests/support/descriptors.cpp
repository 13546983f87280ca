/*
 * Reads /proc to tell which descriptors a process has open and which processes hold a given one.
 * Both descriptors_a_child_inherits and holders_of go through descriptors_of, so descriptors 0 to
 * 2 are missing from their results too. The entries of tcp_sockets have the form of a socket's fd
 * link text, so one can be passed to holders_of as its target.
 */
#include "tests/support/descriptors.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brisko::testing {
namespace fs = std::filesystem;

std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  // With an error code, a process that is gone or whose folder may not be opened gives an empty
  // map, not an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    if (fd <= 2) continue;
    // A descriptor closed since the listing stays in the map with an empty text.
    std::error_code lec;
    out[fd] = fs::read_symlink(e.path(), lec).string();
  }
  return out;
}

std::map<int, std::string> descriptors_a_child_inherits() {
  char sleep_arg[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_arg, seconds, nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0)
    return {{-1, "no child"}};
  // Looked at once the child runs `sleep`, i.e. after its exec has closed what is close-on-exec.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() != "sleep" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto out = descriptors_of(pid);
  ::kill(pid, SIGKILL);
  // Reaped here, so that no zombie stays behind in the test process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::vector<std::string> tcp_sockets(std::uint16_t port, TcpSide side, TcpState state) {
  std::vector<std::string> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    // The queues and the timer are pairs joined by a colon, without a space, which makes the inode
    // the tenth field.
    row >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const std::string& address = side == TcpSide::Local ? local : remote;
    const auto colon = address.find(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    if (std::stoul(address.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == TcpState::Listening && st != "0A") continue;
    out.push_back("socket:[" + inode + "]");
  }
  return out;
}

std::map<pid_t, int> holders_of(const std::string& target) {
  std::map<pid_t, int> out;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(p.path().filename().c_str());
    // Entries that are not processes, such as "meminfo", turn into 0 here.
    if (pid <= 0) continue;
    for (const auto& [fd, what] : descriptors_of(pid)) {
      if (what == target) ++out[pid];
    }
  }
  return out;
}

}  // namespace brisko::testing
