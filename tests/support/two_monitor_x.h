// A private Xvfb with two monitors side by side, for tests of the screen list: one X screen of
// 3840x1080 split by `xrandr --setmonitor` into LEFT (driven by the output "screen", primary)
// and RIGHT (no output). `-noreset` keeps the monitors after xrandr disconnects.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace brisko::testing {

class TwoMonitorX {
 public:
  TwoMonitorX() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> argv = {"Xvfb",         "-displayfd", fd_text,     "-screen", "0",
                                     "3840x1080x24", "-noreset",   "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the test process, also when the test dies.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execvp("Xvfb", args.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb writes its display number once it accepts clients, within a second here.
    while (poll(&p, 1, 10'000) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return;
    display_ = ":" + number;
    auto a = run({"xrandr", "-display", display_, "--output", "screen", "--primary"});
    auto b = run({"xrandr", "-display", display_, "--setmonitor", "LEFT", "1920/508x1080/286+0+0",
                  "screen"});
    auto c = run({"xrandr", "-display", display_, "--setmonitor", "RIGHT",
                  "1920/508x1080/286+1920+0", "none"});
    ok_ = a.exit_code == 0 && b.exit_code == 0 && c.exit_code == 0;
  }
  ~TwoMonitorX() {
    if (saved_display_) {
      if (saved_display_->empty())
        unsetenv("DISPLAY");
      else
        setenv("DISPLAY", saved_display_->c_str(), 1);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  TwoMonitorX(const TwoMonitorX&) = delete;
  TwoMonitorX& operator=(const TwoMonitorX&) = delete;

  bool ok() const { return ok_; }
  // Ends the server at once, as a crash would; its clients lose their connection.
  void kill_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  const std::string& display() const { return display_; }
  // Points $DISPLAY at this server until the destructor restores the previous value.
  void use_as_display() {
    const char* old = std::getenv("DISPLAY");
    saved_display_ = old == nullptr ? std::string() : std::string(old);
    setenv("DISPLAY", display_.c_str(), 1);
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  bool ok_ = false;
  std::optional<std::string> saved_display_;
};

}  // namespace brisko::testing
