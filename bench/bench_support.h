// What the benchmarks share: child processes with their standard streams on pipes, reading a
// child's output to the end, and what a finished child used.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace brisko::bench {

// Starts `argv` (looked up in PATH when argv[0] has no slash) with its standard input, output
// and error on the given descriptors (-1: inherited). The child's id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Everything readable from `fd` until its end; closes it.
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Runs `argv` to its end; what it wrote on its standard output (standard error too when
// `with_errors`), or empty when it could not be started.
inline std::string output_of(const std::vector<std::string>& argv, bool with_errors = false) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, -1, p[1], with_errors ? p[1] : -1);
  ::close(p[1]);
  std::string out = read_to_end(p[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// What a finished child used, from wait4: user + system CPU seconds, peak resident memory,
// and its exit status (-1 when it did not exit normally).
struct ChildUsage {
  double cpu_s = 0;
  long peak_kb = 0;
  int status = -1;
};

// Waits for the child to end.
inline ChildUsage wait_child(pid_t pid) {
  rusage ru{};
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  ChildUsage u;
  u.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
  u.peak_kb = ru.ru_maxrss;
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

inline std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace brisko::bench
