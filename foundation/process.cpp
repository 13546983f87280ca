#include "foundation/process.h"
#include "foundation/threads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace brisko::process {
namespace {

constexpr std::string_view kTarget = "recorder_lib::utils::process";

using Clock = std::chrono::steady_clock;

// After the child ends, how long its output may still take to drain. A grandchild that keeps
// the pipes open would otherwise hold the waiter forever.
constexpr auto kDrainLimit = std::chrono::milliseconds(2000);

// Process descriptors make waiting and signalling safe against pid reuse. Called through
// syscall(): the C library's header for them cannot be included from C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string errno_text(int err) {
  return std::strerror(err);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

ExitStatus decode(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signal = WTERMSIG(wait_status);
  }
  return s;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

struct Stream {
  int fd = -1;  // our end, or -1
  OutputTarget target;
  std::string buffer;        // Pipe: collected output
  std::string partial_line;  // Lines: text after the last "\n"
};

// Every child is started by one thread that lives as long as the process: a child's parent
// death signal (below) comes when the thread that forked it ends, so a child forked by a
// short-lived worker would be stopped with that worker instead of with the program.
class Spawner {
 public:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  // Runs `job` on the spawner thread and returns when it is done.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_ >= ticket; });
  }

 private:
  void loop() {
    threads::set_current_name("child-spawner");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.erase(jobs_.begin());
      lock.unlock();
      (*job)();
      lock.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;  // guards jobs_, queued_, finished_
  std::condition_variable wake_, done_;
  std::vector<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0, finished_ = 0;
};

Spawner& spawner() {
  // Never destroyed: the thread must outlive every child, up to the process's own end.
  static Spawner* instance = new Spawner;
  return *instance;
}

// Forks and executes `program`. Between the fork and the exec the child only makes system
// calls (no allocation, no lock): the other threads' locks stay taken in the copy. A start
// failure (exec's errno) comes back through a close-on-exec pipe, which an exec closes.
Result<pid_t> fork_and_exec(const char* program, char* const* args, char* const* envp,
                            const int child_fds[3], const char* cwd, int parent_death_signal) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(errno_text(err));
  }
  if (pid == 0) {
    auto die = [&](int err) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    if (parent_death_signal != 0) {
      // The child ends with the program, also when the program is killed; SIGTERM lets FFmpeg
      // finish its file.
      if (::prctl(PR_SET_PDEATHSIG, parent_death_signal) != 0) die(errno);
      if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
    }
    for (int i = 0; i <= 2; ++i) {
      if (child_fds[i] < 0) continue;
      if (child_fds[i] == i) {
        if (::fcntl(i, F_SETFD, 0) != 0) die(errno);
      } else if (::dup2(child_fds[i], i) < 0) {
        die(errno);
      }
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) die(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every descriptor above the standard three goes, the report pipe's write end with the
    // exec (it is close-on-exec).
    if (report[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    ::execve(program, args, envp);
    die(errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_text(child_errno));
  }
  return pid;
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  Fd pidfd;
  Fd wake;  // eventfd that interrupts the reader's poll

  // Guards reaped, status, child_ended, stop_reader, reader_done, stdin_queue and
  // stdin_close_requested; reader_cv waits on it. The reader thread and the owner both take it.
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;
  bool child_ended = false;  // set once reaped: the reader stops when the outputs are drained
  bool stop_reader = false;  // set to end the reader at once
  bool reader_done = true;
  std::condition_variable reader_cv;

  int stdin_fd = -1;
  std::string stdin_queue;
  bool stdin_close_requested = false;
  Stream out, err;
  std::thread reader;

  void wake_reader() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  // Delivers one chunk read from a stream; called on the reader thread without the lock for
  // callbacks, with it for the in-memory buffer.
  void deliver(Stream& s, std::string_view chunk) {
    if (std::holds_alternative<Pipe>(s.target)) {
      std::lock_guard lock(mutex);
      s.buffer.append(chunk);
    } else if (auto* c = std::get_if<Chunks>(&s.target)) {
      if (c->on_chunk) c->on_chunk(chunk);
    } else if (auto* l = std::get_if<Lines>(&s.target)) {
      s.partial_line.append(chunk);
      std::size_t start = 0;
      for (std::size_t nl; (nl = s.partial_line.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        if (l->on_line) l->on_line(std::string_view(s.partial_line).substr(start, nl - start));
      }
      s.partial_line.erase(0, start);
    }
  }

  void finish_stream(Stream& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (auto* l = std::get_if<Lines>(&s.target); l && !s.partial_line.empty()) {
      if (l->on_line) l->on_line(s.partial_line);
      s.partial_line.clear();
    }
  }

  void reader_loop() {
    // A write to a child that has gone raises SIGPIPE on this thread; blocked here, the write
    // answers EPIPE instead and the pending signal ends with the thread.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    for (;;) {
      pollfd fds[4];
      int n = 0;
      int in_index = -1, out_index = -1, err_index = -1;
      fds[n++] = {wake.get(), POLLIN, 0};
      {
        std::lock_guard lock(mutex);
        if (stop_reader) break;
        if (stdin_fd >= 0 && stdin_queue.empty() && (stdin_close_requested || child_ended)) {
          ::close(stdin_fd);
          stdin_fd = -1;
        }
        if (out.fd < 0 && err.fd < 0 && (stdin_fd < 0 || child_ended)) break;
        if (stdin_fd >= 0 && !stdin_queue.empty()) {
          in_index = n;
          fds[n++] = {stdin_fd, POLLOUT, 0};
        }
      }
      if (out.fd >= 0) {
        out_index = n;
        fds[n++] = {out.fd, POLLIN, 0};
      }
      if (err.fd >= 0) {
        err_index = n;
        fds[n++] = {err.fd, POLLIN, 0};
      }
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake.get(), &v, sizeof v);
      }
      if (in_index >= 0 && fds[in_index].revents != 0) {
        std::lock_guard lock(mutex);
        ssize_t w = ::write(stdin_fd, stdin_queue.data(), stdin_queue.size());
        if (w > 0) {
          stdin_queue.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          stdin_queue.clear();  // the child closed its input: what it did not read is dropped
          ::close(stdin_fd);
          stdin_fd = -1;
        }
      }
      for (auto [index, stream] : {std::pair{out_index, &out}, std::pair{err_index, &err}}) {
        if (index < 0 || fds[index].revents == 0) continue;
        char buf[65536];
        ssize_t r = ::read(stream->fd, buf, sizeof buf);
        if (r > 0) {
          deliver(*stream, std::string_view(buf, static_cast<std::size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          finish_stream(*stream);
        }
      }
    }
    finish_stream(out);
    finish_stream(err);
    std::lock_guard lock(mutex);
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    reader_done = true;
    reader_cv.notify_all();
  }

  // Reaps the child if it has ended; true once reaped.
  bool try_reap() { return try_reap_or_error(nullptr); }

  // try_reap that also hands back the errno of a failed wait (other than a child that is gone).
  bool try_reap_or_error(int* error) {
    std::lock_guard lock(mutex);
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r < 0 && errno != ECHILD && error != nullptr) *error = errno;
    if (r == pid) {
      reaped = true;
      status = decode(st);
      child_ended = true;
      wake_reader();
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;  // someone else reaped it; the status is unknown
      child_ended = true;
      wake_reader();
    }
    return reaped;
  }

  void drain_output(Clock::time_point until) {
    std::unique_lock lock(mutex);
    if (!reader_cv.wait_until(lock, until, [this] { return reader_done; })) {
      stop_reader = true;
      wake_reader();
    }
  }

  // 0, or the errno of a signal that could not be sent (an ended child is no failure).
  int send_signal(int sig) {
    std::lock_guard lock(mutex);
    if (reaped) return 0;  // the pid may already belong to another process
    if (pidfd.get() >= 0 && pidfd_signal(pidfd.get(), sig) == 0) return 0;
    if (::kill(pid, sig) == 0 || errno == ESRCH) return 0;
    return errno;
  }

  ~Impl() {
    if (pid > 0) {
      bool done;
      {
        std::lock_guard lock(mutex);
        done = reaped;
      }
      if (!done) {
        send_signal(SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex);
        reaped = true;
        child_ended = true;
      }
    }
    {
      std::lock_guard lock(mutex);
      stop_reader = true;
    }
    if (reader.joinable()) {
      wake_reader();
      reader.join();
    }
    for (Stream* s : {&out, &err}) {
      if (s->fd >= 0) ::close(s->fd);
    }
    if (stdin_fd >= 0) ::close(stdin_fd);
  }
};

Result<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return fail("no program given");
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (!is_executable_file(p)) return fail(fmt::format("program not found: {}", name));
    return p;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(fmt::format("program not found: {}", name));
}

Result<Child> Child::spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  if (argv.empty()) return fail("no program given");
  auto program = find_program(argv[0]);
  if (!program) return fail(program.error());
  if (options.cwd && !std::filesystem::is_directory(*options.cwd)) {
    return fail(fmt::format("cannot start {}: no folder {}", argv[0], options.cwd->string()));
  }

  auto impl = std::make_unique<Impl>();
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->wake.get() < 0)
    return fail(fmt::format("cannot start {}: {}", argv[0], errno_text(errno)));

  // The child's ends of its standard streams, closed in the parent after the start.
  Fd child_fd[3];
  Fd parent_in;
  if (options.stdin_mode == StdinMode::Pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
      return fail(fmt::format("cannot start {}: {}", argv[0], errno_text(errno)));
    child_fd[0] = Fd(p[0]);
    parent_in = Fd(p[1]);
    ::fcntl(parent_in.get(), F_SETFL, ::fcntl(parent_in.get(), F_GETFL) | O_NONBLOCK);
  } else {
    child_fd[0] = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  Fd parent_out[3];
  const OutputTarget* targets[3] = {nullptr, &options.stdout_to, &options.stderr_to};
  for (int i = 1; i <= 2; ++i) {
    const OutputTarget& t = *targets[i];
    if (std::holds_alternative<Inherit>(t)) continue;
    if (std::holds_alternative<Null>(t)) {
      child_fd[i] = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    } else if (auto* f = std::get_if<ToFile>(&t)) {
      child_fd[i] = Fd(::open(f->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (child_fd[i].get() < 0) {
        return fail(fmt::format("cannot write {}: {}", f->path.string(), errno_text(errno)));
      }
    } else {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0)
        return fail(fmt::format("cannot start {}: {}", argv[0], errno_text(errno)));
      parent_out[i] = Fd(p[0]);
      child_fd[i] = Fd(p[1]);
    }
  }

  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env_add) replaced = replaced || k == key;
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env_add) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage(argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : arg_storage) args.push_back(a.data());
  args.push_back(nullptr);

  const int parent_death_signal = options.stop_with_program ? SIGTERM : 0;
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const int child_fds[3] = {child_fd[0].get(), child_fd[1].get(), child_fd[2].get()};
  const std::string program_text = program->string();
  Result<pid_t> started = fail(std::string("not started"));
  spawner().run([&] {
    started = fork_and_exec(program_text.c_str(), args.data(), envp.data(), child_fds,
                            options.cwd ? cwd.c_str() : nullptr, parent_death_signal);
  });
  if (!started) return fail(fmt::format("cannot start {}: {}", argv[0], started.error()));
  const pid_t pid = *started;

  impl->pid = pid;
  impl->pidfd = Fd(open_pidfd(pid));  // -1 on old kernels: signals then go by pid
  impl->stdin_fd = parent_in.release();
  impl->out.fd = parent_out[1].release();
  impl->out.target = std::move(options.stdout_to);
  impl->err.fd = parent_out[2].release();
  impl->err.target = std::move(options.stderr_to);
  if (impl->stdin_fd >= 0 || impl->out.fd >= 0 || impl->err.fd >= 0) {
    impl->reader_done = false;
    Impl* raw = impl.get();
    impl->reader = threads::start("child-output", [raw] { raw->reader_loop(); });
  }
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const {
  return impl_ ? impl_->pid : -1;
}

Status Child::write_stdin(std::string_view data) {
  if (!impl_) return fail("no child process");
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stdin_fd < 0 || impl_->stdin_close_requested) {
      return fail("the child's standard input is closed");
    }
    impl_->stdin_queue.append(data);
  }
  impl_->wake_reader();
  return ok();
}

void Child::close_stdin() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stdin_close_requested = true;
  }
  impl_->wake_reader();
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (!impl_) return std::nullopt;
  Impl& c = *impl_;
  const auto deadline = Clock::now() + timeout;
  while (!c.try_reap()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    if (c.pidfd.get() >= 0) {
      pollfd p{c.pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    } else {
      // Without a pidfd the end is noticed by polling; 5 ms keeps waits short and cheap.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  c.drain_output(Clock::now() + kDrainLimit);
  std::lock_guard lock(c.mutex);
  return c.status;
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto s = wait_for(std::chrono::hours(24))) return *s;
    if (!impl_) return {};
  }
}

void Child::kill(int signal_number) {
  if (impl_) (void)impl_->send_signal(signal_number);
}

Status Child::signal(int signal_number) {
  if (!impl_) return ok();
  if (int e = impl_->send_signal(signal_number); e != 0) return fail(std::strerror(e));
  return ok();
}

Result<std::optional<ExitStatus>> Child::check_exit() {
  if (!impl_) return std::optional<ExitStatus>();
  int error = 0;
  if (!impl_->try_reap_or_error(&error)) {
    if (error != 0 && error != EINTR) return fail(std::strerror(error));
    return std::optional<ExitStatus>();
  }
  impl_->drain_output(Clock::now() + kDrainLimit);
  std::lock_guard lock(impl_->mutex);
  return std::optional<ExitStatus>(impl_->status);
}

std::string Child::take_stdout() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->out.buffer, {});
}

std::string Child::take_stderr() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->err.buffer, {});
}

Result<Output> run(const std::vector<std::string>& argv, Options options) {
  SpawnOptions so;
  so.stdin_mode = options.stdin_data.empty() ? StdinMode::Null : StdinMode::Pipe;
  so.cwd = std::move(options.cwd);
  so.env_add = std::move(options.env_add);
  auto child = Child::spawn(argv, std::move(so));
  if (!child) return fail(child.error());
  if (!options.stdin_data.empty()) {
    (void)child->write_stdin(options.stdin_data);
    child->close_stdin();
  }
  ExitStatus status;
  if (options.timeout) {
    auto s = child->wait_for(*options.timeout);
    if (!s) {
      child->kill();
      child->wait();
      return fail(fmt::format("{} did not finish within {} ms and was stopped", argv[0],
                              options.timeout->count()));
    }
    status = *s;
  } else {
    status = child->wait();
  }
  Output out;
  out.exit_code = status.code;
  out.signal = status.signal;
  out.out = child->take_stdout();
  out.err = child->take_stderr();
  return out;
}

std::string last_error_line(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto nl = output.find_first_of("\r\n");
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    line.remove_suffix(line.size() - 1 - line.find_last_not_of(" \t"));
    lines.push_back(line);
  }
  if (lines.empty()) return {};
  if (lines.size() > 1 && lines.back() == "Conversion failed!") lines.pop_back();
  return std::string(lines.back());
}

std::string ffmpeg_unfinished_output(std::string_view output) {
  std::string_view found;
  while (!output.empty()) {
    const auto nl = output.find_first_of("\r\n");
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    const auto at =
        std::min(line.find("Error writing trailer of "), line.find("Error closing file "));
    if (at != std::string_view::npos) found = line.substr(at);
  }
  return std::string(found);
}

}  // namespace brisko::process
