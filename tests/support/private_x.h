// A private Xvfb of its own for tests that inject input (xdotool, XTest) or need a window
// manager or compositor of their own, so that tests running beside them neither see nor
// receive their events. The server ends with the object (and with the test process).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace brisko::testing {

class PrivateX {
 public:
  // `extra` are more arguments of the server (e.g. {"-extension", "Generic Event Extension"}).
  explicit PrivateX(const std::string& size = "1280x720x24",
                    const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
                                     "-screen",  "0",          size,
                                     "-noreset", "-nolisten",  "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn(argv, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb writes its display number once it accepts clients, within a second here.
    while (pid_ > 0 && poll(&p, 1, 10'000) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateX() {
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) stop(*it);
    stop(pid_);
  }
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;

  bool ok() const { return !display_.empty(); }
  // The server's process (a test may hold it up with SIGSTOP, as a busy machine would).
  pid_t pid() const { return pid_; }
  const std::string& display() const { return display_; }

  // Starts a helper on this server (openbox, xcompmgr); it is stopped with the server.
  void start_helper(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"env", "DISPLAY=" + display_};
    full.insert(full.end(), argv.begin(), argv.end());
    if (pid_t pid = spawn(full, -1); pid > 0) helpers_.push_back(pid);
  }
  // Ends the server at once, as a crash would; its clients lose their connection.
  void kill_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // Runs a program against this server, e.g. {"xdotool", "key", "a"}.
  RunOutput run_on(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"env", "DISPLAY=" + display_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, int keep_fd) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      (void)keep_fd;
      execvp(args[0], args.data());
      _exit(127);
    }
    return pid;
  }
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_ = -1;
  std::string display_;
  std::vector<pid_t> helpers_;
};

}  // namespace brisko::testing
