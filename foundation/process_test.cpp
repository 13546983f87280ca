/*
 * Runs real programs (sh, cat, sleep, printf) through `run` and `Child` and compares what comes
 * back. Output callbacks arrive on the child's reader thread, so what they collect is guarded by a
 * mutex or polled until it appears. Waits of 60 s only bound a failing run, while the short ones
 * show that a child is still running. One case starts this same test binary again as the owner of
 * two children; an environment variable read during static initialization, before any test runs,
 * selects that role.
 */
#include "foundation/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace brisko::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRun, CapturesBothOutputsAndTheExitCode) {
  // Exit code 3 leaves `r` a success: `run` fails only when the program cannot be run to its end,
  // so `success()` has to be asked separately.
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(ProcessRun, ArgumentsReachTheProgramVerbatim) {
  // printf repeats its format for each argument, so six arguments give six pieces ending in "|",
  // and the empty last one shows up as the closing "||". A shell in between would have expanded
  // `$HOME` and `*`.
  auto r = run({"/usr/bin/printf", "%s|", "a b", "$HOME", "'q'", "; rm -rf x", "*", ""});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b|$HOME|'q'|; rm -rf x|*||");
  EXPECT_TRUE(r->success());
}

TEST(ProcessRun, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  // About 2.3 MB, far more than a pipe holds. cat stops reading once its output pipe is full, so
  // input must be written while output is being read; writing everything first would hang.
  for (int i = 0; i < 200'000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = run({"cat"}, {.stdin_data = input});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, input);
}

TEST(ProcessRun, TimeoutKillsTheChildAndReportsIt) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run({"sleep", "20"}, {.timeout = 100ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sleep did not finish within 100 ms and was stopped");
  // 5 s lies well below the 20 s sleep, so passing means the child was killed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(ProcessRun, EnvironmentAdditionsAndWorkingFolder) {
  testing::TempDir dir;
  setenv("BRISKO_PROCESS_TEST_KEPT", "kept", 1);
  // Three cases in one line: BRISKO_A is new, the KEPT variable comes from our own environment,
  // and HOME replaces an existing value.
  auto r = run({"sh", "-c", "pwd; echo \"$BRISKO_A|$BRISKO_PROCESS_TEST_KEPT|$HOME\""},
               {.cwd = dir.path(), .env_add = {{"BRISKO_A", "1 2"}, {"HOME", "/nowhere"}}});
  ASSERT_TRUE(r) << r.error();
  // canonical() because the temporary folder may be reached through a link, while pwd here prints
  // the resolved path.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n1 2|kept|/nowhere\n");
}

TEST(ProcessRun, StartErrors) {
  testing::TempDir dir;
  const std::string plain = (dir / "plain.txt").string();
  std::ofstream(plain) << "not a program\n";
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  // Executable by its mode but of no format the kernel can load, so the failure comes from exec
  // itself and must travel back to the caller. Falling back to a shell, as execvp does, would
  // break this case.
  const std::string junk = (dir / "junk").string();
  std::ofstream(junk) << "\x01\x02\x03";
  std::filesystem::permissions(junk, std::filesystem::perms(0755));
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"brisko-no-such-program"}, "program not found: brisko-no-such-program"},
           {{"/no/such/dir/prog"}, "program not found: /no/such/dir/prog"},
           {{plain}, "program not found: " + plain},
           {{junk}, "cannot start " + junk + ": Exec format error"},
           {{}, "no program given"},
       }) {
    auto r = run(c.argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A missing folder and a missing program give the same system error (ENOENT), so the text has to
  // tell them apart.
  auto r = run({"true"}, {.cwd = std::filesystem::path("/no/such/folder")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot start true: no folder /no/such/folder");
}

TEST(ProcessFind, LooksUpPathAndKeepsPathsWithASlash) {
  auto p = find_program("sh");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(find_program("/bin/sh").value(), "/bin/sh");
}

TEST(ProcessChild, OurDescriptorsAreNotInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // 0 to 2 are the child's own standard streams and exist there anyway; only a higher number shows
  // a leak.
  ASSERT_GE(leaked, 3);
  // With the descriptor closed, `test` fails and the shell exits non-zero, so the empty output is
  // the proof, not the exit code.
  auto r = run({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open"});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "");
}

TEST(ProcessChild, StreamsLinesAndChunksWhileRunning) {
  std::mutex m;
  std::vector<std::string> lines;
  std::string err;
  // "three" has no newline and is delivered only when the stream ends, so `wait` must not return
  // before the reader has handed over that last line.
  auto child = Child::spawn({"sh", "-c", "printf 'one\\ntwo\\n'; printf 'e1' >&2; printf 'three'"},
                            {.stdout_to = Lines{[&](std::string_view l) {
                               std::lock_guard lock(m);
                               lines.emplace_back(l);
                             }},
                             .stderr_to = Chunks{[&](std::string_view c) {
                               std::lock_guard lock(m);
                               err += c;
                             }}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0, .signal = 0}));
  std::lock_guard lock(m);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(err, "e1");
}

TEST(ProcessChild, InteractiveStdin) {
  std::atomic<bool> got_hello = false;
  std::string all;
  std::mutex m;
  auto child = Child::spawn({"cat"}, {.stdout_to = Chunks{[&](std::string_view c) {
                                        std::lock_guard lock(m);
                                        all += c;
                                        // Compares the whole text collected so far, as a chunk may
                                        // end anywhere in "hello\n".
                                        if (all == "hello\n") got_hello = true;
                                      }},
                                      .stdin_mode = StdinMode::Pipe});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin("hello\n"));
  for (int i = 0; i < 6000 && !got_hello; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(got_hello);
  EXPECT_FALSE(child->wait_for(50ms)) << "cat keeps running while its input is open";
  ASSERT_TRUE(child->write_stdin("bye"));
  child->close_stdin();
  // Refused as soon as closing was asked for, yet the "bye" queued before it still arrives.
  EXPECT_FALSE(child->write_stdin("late"));
  auto s = child->wait_for(60s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->success());
  std::lock_guard lock(m);
  EXPECT_EQ(all, "hello\nbye");
}

TEST(ProcessChild, OutputToFileAndToNull) {
  testing::TempDir dir;
  auto child = Child::spawn({"sh", "-c", "echo to-file; echo gone >&2"},
                            {.stdout_to = ToFile{dir / "out.txt"}, .stderr_to = Null{}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->wait().success());
  std::ifstream in(dir / "out.txt");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "to-file\n");
  EXPECT_EQ(child->take_stderr(), "");
}

TEST(ProcessChild, WaitForTimesOutThenKillReportsTheSignal) {
  auto child = Child::spawn({"sleep", "20"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->wait_for(50ms));
  child->kill();
  auto s = child->wait_for(60s);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ExitStatus{.code = -1, .signal = SIGKILL}));
  // The pid of a reaped child may already belong to another process, so no signal may be sent to
  // it.
  child->kill();  // after reaping: nothing happens
}

TEST(ProcessChild, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto child = Child::spawn({"sleep", "20"}, {.stdin_mode = StdinMode::Pipe});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    Child moved = std::move(*child);  // the moved-from shell owns nothing
    EXPECT_EQ(moved.pid(), pid);
  }
  // waitpid would answer 0 for a child still running and the pid for a zombie. Clearing errno
  // keeps an older ECHILD from passing the check.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was reaped, no zombie remains";
}

TEST(ProcessChild, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  // An ignored signal stays ignored across exec, unlike a handler, so the child would inherit this
  // unless spawn resets it. The old action is put back before the first assertion, which may leave
  // the test early.
  sigaction(SIGTERM, &ignore, &old);
  auto child = Child::spawn({"sleep", "20"});
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  child->kill(SIGTERM);
  auto s = child->wait_for(60s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGTERM);
}

// A thread that starts a child and ends: the child lives on (the parent death signal would
// come with the thread that forked it, were it forked there).
TEST(ProcessChild, OutlivesTheThreadThatStartedIt) {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::optional<Child> child;
  pid_t starter = 0;
  std::thread([&] {
    // The kernel's thread id, which names the entry in /proc/self/task; that entry can outlast
    // join() for a moment.
    starter = static_cast<pid_t>(::gettid());
    auto c = Child::spawn({"cat"}, {.stdout_to = Lines{[&](std::string_view line) {
                                      std::lock_guard lock(mutex);
                                      lines.emplace_back(line);
                                    }},
                                    .stdin_mode = StdinMode::Pipe});
    ASSERT_TRUE(c) << c.error();
    child.emplace(std::move(*c));
  }).join();
  // The assertion inside the thread leaves only the lambda, so the result is checked again here.
  ASSERT_TRUE(child);
  // The thread is wholly gone, its exit's signals sent.
  ASSERT_TRUE(testing::wait_until(
      60s, [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(starter)); }));
  ASSERT_TRUE(child->write_stdin("ping\n"));
  EXPECT_TRUE(testing::wait_until(60s, [&] {
    std::lock_guard lock(mutex);
    return !lines.empty();
  }));
  EXPECT_FALSE(child->wait_for(0ms)) << "the child ended with the thread that started it";
  child->close_stdin();
  EXPECT_EQ(child->wait(), ExitStatus{.code = 0});
}

// The owner: this test program started again with BRISKO_PROCESS_OWNER_DIR set. It starts a
// child that ends with it and one that is kept, prints their pids and waits to be killed.
const bool kRunsAsOwner = [] {
  const char* dir = std::getenv("BRISKO_PROCESS_OWNER_DIR");
  // The ordinary test run: nothing is started and main goes on to the tests.
  if (dir == nullptr) return false;
  const std::string folder = dir;
  auto script = [&](const char* name) {
    // Says which signal ended it: a shell runs its trap between two sleeps.
    return "trap 'echo TERM > " + folder + "/" + name +
           "; exit 0' TERM; while :; do sleep 0.05; done";
  };
  auto stopped = Child::spawn({"sh", "-c", script("stopped")});
  auto kept = Child::spawn({"sh", "-c", script("kept")}, {.stop_with_program = false});
  // Returning instead would let the owner go on to main and run the whole test suite itself.
  if (!stopped || !kept) std::_Exit(3);
  std::printf("%d %d\n", stopped->pid(), kept->pid());
  // stdout is a pipe here and therefore fully buffered; without the flush the pids would never
  // reach the waiting test.
  std::fflush(stdout);
  // Never returns, so the destructors of `stopped` and `kept` do not run and cannot be what ends a
  // child.
  for (;;) ::pause();
}();

TEST(ProcessChild, EndsWithTheProgramWhenTheProgramIsKilled) {
  testing::TempDir dir;
  std::mutex mutex;
  std::string said;
  auto owner = Child::spawn({"/proc/self/exe"},
                            {.stdout_to = Lines{[&](std::string_view line) {
                               std::lock_guard lock(mutex);
                               said = line;
                             }},
                             .env_add = {{"BRISKO_PROCESS_OWNER_DIR", dir.path().string()}}});
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE(testing::wait_until(60s, [&] {
    std::lock_guard lock(mutex);
    return !said.empty();
  }));
  pid_t stopped = 0, kept = 0;
  std::istringstream(said) >> stopped >> kept;
  ASSERT_GT(stopped, 0);
  ASSERT_GT(kept, 0);
  // SIGKILL gives the owner no chance to clean up, so whatever ends `stopped` works without its
  // help.
  owner->kill(SIGKILL);
  EXPECT_EQ(owner->wait().signal, SIGKILL);
  EXPECT_TRUE(testing::wait_until(60s, [&] { return testing::process_ended(stopped); }))
      << "the child runs on as an orphan";
  // The file is written by the shell's trap; a child ended by SIGKILL would have left none.
  EXPECT_EQ(testing::read_text(dir / "stopped"), "TERM\n") << "SIGTERM lets it finish its work";
  // The kept child neither ended nor saw SIGTERM. Its loop is endless, so the test has to kill it
  // itself.
  EXPECT_FALSE(testing::process_ended(kept));
  EXPECT_FALSE(std::filesystem::exists(dir / "kept"));
  ::kill(kept, SIGKILL);
}

}  // namespace
}  // namespace brisko::process

// "Conversion failed!" is passed over for the line before it, but answered when it stands alone.
// Blank lines and a trailing "\r" are dropped, and output without readable text gives an empty
// string.
TEST(ProcessErrorLine, TheLastReadableLineOfAToolsOutput) {
  struct Case {
    std::string output, line;
  } cases[] = {
      {"ffmpeg version 5.1\n  built with gcc\n[mov @ 0x1] moov atom not found\n"
       "/tmp/a.mp4: Invalid data found when processing input\n",
       "/tmp/a.mp4: Invalid data found when processing input"},
      {"banner\nError initializing output stream 0:0 -- bad\nConversion failed!\n",
       "Error initializing output stream 0:0 -- bad"},
      {"Conversion failed!\n", "Conversion failed!"},
      {"  only line \r\n\n  \n", "only line"},
      {"", ""},
      {"\n \n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brisko::process::last_error_line(c.output), c.line) << c.output;
}

// The non-blocking check and the signal that says whether it was sent: a running child is
// running, a signalled one ends with that signal, and signalling an ended child is no failure.
TEST(ProcessChild, CheckExitAndSignalReportWhatHappened) {
  auto child = brisko::process::Child::spawn({"sleep", "60"});
  ASSERT_TRUE(child) << child.error();
  auto running = child->check_exit();
  ASSERT_TRUE(running) << running.error();
  // Two layers: the outer result says the question could be asked, the empty optional that the
  // child still runs.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->signal(SIGTERM));
  std::optional<brisko::process::ExitStatus> ended;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto r = child->check_exit();
    ASSERT_TRUE(r) << r.error();
    ended = *r;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(child->signal(SIGTERM)) << "an ended child counts as signalled";
  auto again = child->check_exit();
  ASSERT_TRUE(again);
  // The system reports a child's end only once, so later calls must answer from the remembered
  // status.
  EXPECT_EQ(*again, ended);
}
