/*
 * Tests the coroutine runtime and its blocking pool, from start to the end of the process. The
 * fixture gives its tests a running runtime; the lifecycle test calls start and stop itself, and
 * the finish tests run in child processes because finishing cannot be undone. Tests hand work over
 * with spawn or block_on and use latches, promises and futures to order events between threads.
 */
#include "foundation/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/log.h"
#include "tests/support/services.h"

namespace brisko::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // A single worker makes any job that wrongly occupies it visible, since nothing else could then
  // run.
  void SetUp() override { start(1); }
  void TearDown() override { stop(); }
};

bool on_worker() {
  return io().get_executor().running_in_this_thread();
}

TEST_F(RuntimeTest, RunBlockingRunsOffTheWorkersAndResumesOnOne) {
  auto result = block_on([]() -> awaitable<std::pair<bool, int>> {
    // Starts as true so that the check below fails unless the job ran and overwrote it.
    bool was_on_worker = true;
    int v = co_await run_blocking([&] {
      was_on_worker = on_worker();
      return 41 + 1;
    });
    EXPECT_TRUE(on_worker());
    co_return std::pair{was_on_worker, v};
  }());
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, 42);
}

TEST_F(RuntimeTest, RunBlockingRethrowsInTheCoroutineAndSupportsVoid) {
  std::string caught = block_on([]() -> awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing";
  }());
  EXPECT_EQ(caught, "disk gone");

  std::atomic<bool> ran = false;
  // The temporary closure lives until the end of this full expression, and block_on returns only
  // once the coroutine is done, so its captures stay valid throughout.
  block_on([&]() -> awaitable<void> { co_await run_blocking([&] { ran = true; }); }());
  EXPECT_TRUE(ran);
}

TEST_F(RuntimeTest, BlockingWorkDoesNotHoldTheOnlyWorker) {
  // Each coroutine takes the next number when it finishes: the timer must get 0 and the blocking
  // job 1.
  std::atomic<int> order = 0;
  std::atomic<int> timer_done_at = -1;
  std::atomic<int> blocking_done_at = -1;
  std::latch done(2);
  // The blocking job lasts until the timer has fired (a minute at most): were it holding the
  // worker, the timer would not fire before it ends, however fast the machine.
  std::promise<void> timer_fired;
  auto fired = timer_fired.get_future();
  // The closures outlive their coroutines: a coroutine lambda's captures live in the closure.
  auto slow = [&]() -> awaitable<void> {
    co_await run_blocking([&] { fired.wait_for(60s); });
    blocking_done_at = order++;
    done.count_down();
  };
  auto quick = [&]() -> awaitable<void> {
    co_await sleep_for(20ms);
    timer_done_at = order++;
    timer_fired.set_value();
    done.count_down();
  };
  spawn(slow());
  spawn(quick());
  // Also keeps the closures and the locals they refer to alive until both coroutines have finished
  // with them.
  done.wait();
  EXPECT_EQ(timer_done_at, 0);
  EXPECT_EQ(blocking_done_at, 1);
}

TEST_F(RuntimeTest, BlockingJobsThatWaitOnEachOtherAllRun) {
  // Must stay within the pool's limit of 128 threads: every job holds its thread until all have
  // arrived, so with more jobs than threads none would return.
  constexpr int kJobs = 40;
  std::latch all_running(kJobs);
  std::atomic<int> finished = 0;
  std::latch done(kJobs);
  auto job = [&]() -> awaitable<void> {
    co_await run_blocking([&] {
      all_running.arrive_and_wait();  // needs every job on a thread at once
      ++finished;
    });
    done.count_down();
  };
  for (int i = 0; i < kJobs; ++i) spawn(job());
  done.wait();
  EXPECT_EQ(finished, kJobs);
}

TEST_F(RuntimeTest, EscapingExceptionIsLoggedAndTheRuntimeGoesOn) {
  testing::TempDir dir;
  log::Config config;
  config.folder = dir.path();
  config.to_stdout = false;
  log::configure(config);
  std::promise<void> failed_ran;
  auto failing = [&]() -> awaitable<void> {
    failed_ran.set_value();
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
    // failing() itself, before spawn got a task.
    co_return;
  };
  spawn(failing());
  failed_ran.get_future().wait();
  // Shows that the worker still serves new tasks. The short sleep also lets the failed task's
  // completion handler write its log entry before the file is read.
  EXPECT_EQ(block_on([]() -> awaitable<int> {
              co_await sleep_for(1ms);
              co_return 7;
            }()),
            7);
  log::configure(log::Config{});
  std::ifstream in(dir / "brisko.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[ERROR][recorder_lib] task ended with an error: boom"),
            std::string::npos)
      << text.str();
}

TEST_F(RuntimeTest, SleepForWaitsAtLeastTheDuration) {
  auto t0 = std::chrono::steady_clock::now();
  block_on(sleep_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
}

// Uses no fixture, because the task must be queued while no worker exists.
TEST(RuntimeLifecycle, TasksSpawnedBeforeStartRunAfterItAndStopJoins) {
  std::promise<int> p;
  auto task = [&]() -> awaitable<void> {
    p.set_value(5);
    co_return;
  };
  spawn(task());
  auto f = p.get_future();
  // Without workers the task stays queued, so the wait has to time out.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  start(2);
  start(2);  // already running: nothing happens
  EXPECT_TRUE(running());
  EXPECT_EQ(f.get(), 5);
  stop();
  EXPECT_FALSE(running());
  // A stopped io_context does not run again by itself; this covers the restart inside start().
  start(1);
  EXPECT_EQ(block_on([]() -> awaitable<int> { co_return 3; }()), 3);
  stop();
}

// The end of a program is once per process: each case runs in a child of its own.
class RuntimeFinish : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh instead of continuing from a fork of a
  // process that may have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeFinish, WaitsForBlockingJobsThatGiveUpAndEndsEveryPoolThread) {
  EXPECT_EXIT(
      {
        start(2);
        std::atomic<bool> asked{false};
        std::latch running(1);
        // One job that ends only when told the program is finishing, beside idle threads.
        detail::post_blocking([&] {
          // Signals that a pool thread has taken the job. If finish() came first, the closing pool
          // would keep the job queued and never run it.
          running.count_down();
          while (!finishing()) std::this_thread::sleep_for(5ms);
          asked = true;
        });
        for (int i = 0; i < 4; ++i) block_on(run_blocking([] { return 0; }));
        running.wait();
        const bool ended = finish(60s);
        std::atomic<bool> late{false};
        detail::post_blocking([&] { late = true; });
        std::this_thread::sleep_for(100ms);
        std::_Exit(ended && asked && !late ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The job never returns, so finish must give up after 200 ms and report false, which the child
// turns into exit code 0.
TEST_F(RuntimeFinish, SaysSoWhenAJobDoesNotEndInTime) {
  EXPECT_EXIT(
      {
        start(1);
        std::latch running(1);
        detail::post_blocking([&] {
          running.count_down();
          for (;;) std::this_thread::sleep_for(1s);
        });
        running.wait();
        std::_Exit(finish(200ms) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisko::runtime
