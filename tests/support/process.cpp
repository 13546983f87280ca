#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brisko::testing {
namespace {

// Far beyond what any program a test runs needs, also on a busy machine (packing the Debian
// package of a sanitizer build has taken three minutes there), and within ctest's ten minutes
// a test: it only turns a hang into a failure.
constexpr std::chrono::seconds kRunTimeLimit{480};

}  // namespace

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

RunOutput run(const std::vector<std::string>& argv, const std::string& input) {
  RunOutput result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // A group of its own, so that a child that hangs is ended with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "cannot start " + argv[0];
    return result;
  }
  std::size_t written = 0;
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  int open_outputs = 2;
  const auto deadline = std::chrono::steady_clock::now() + kRunTimeLimit;
  bool timed_out = false;
  while (open_outputs > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    int n = poll(fds, in_pipe[1] >= 0 ? 3 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_outputs;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
      }
    }
    if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w <= 0 || written == input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);  // left open only by a child that was killed
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (timed_out) {
    result.exit_code = -1;
    result.err += "\n" + argv[0] + " was killed: still running after " +
                  std::to_string(kRunTimeLimit.count()) + " s";
  }
  return result;
}

std::vector<nlohmann::json> reply_lines(const std::string& out) {
  std::vector<nlohmann::json> replies;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) replies.push_back(nlohmann::json::parse(line));
  }
  return replies;
}

nlohmann::json ffprobe(const std::string& path) {
  auto r = run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path});
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

ProcessChurn::ProcessChurn(std::function<void()> also) {
  // Each shell starts bursts of 64 children that end at once and reaps them together, then
  // writes one byte: a reader of /proc often finds a process whose files it opened gone by the
  // time it reads them (ESRCH).
  const char* script =
      "while :; do i=0; while [ $i -lt 64 ]; do (exit 0) & i=$((i+1)); done; wait; printf x; done";
  for (int n = 0; n < 2; ++n) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) continue;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, stopped as one
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"),
                            const_cast<char*>(script), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", &fa, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (pid <= 0) {
      ::close(out[0]);
      continue;
    }
    shells_.push_back(pid);
    readers_.emplace_back([this, fd = out[0]] {
      char buf[256];
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        count_ += 64 * static_cast<std::size_t>(got);
      }
      ::close(fd);
    });
  }
  if (also) {
    also_ = std::thread([this, also = std::move(also)] {
      while (!done_.load()) also();
    });
  }
}

bool ProcessChurn::wait_for(std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (count_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ProcessChurn::~ProcessChurn() {
  done_.store(true);
  for (const pid_t shell : shells_) {
    ::kill(-shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
  }
  for (auto& r : readers_) r.join();  // the pipe ends with the shell and its children
  if (also_.joinable()) also_.join();
}

}  // namespace brisko::testing
