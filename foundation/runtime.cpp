#include "foundation/runtime.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/thread_guard.h"
#include "foundation/threads.h"

namespace brisko::runtime {
namespace {

constexpr std::string_view kTarget = "recorder_lib";

struct Runtime {
  boost::asio::io_context io;
  std::mutex mutex;  // guards workers and guard (start and stop exclude each other)
  std::vector<std::thread> workers;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
};

Runtime& runtime() {
  static Runtime* instance = new Runtime();  // never destroyed: handlers may outlive main
  return *instance;
}

// Threads for blocking work. A job never waits for a thread while the pool is below its
// limit, so blocking jobs that wait on one another cannot starve.
class BlockingPool {
 public:
  void post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (closing_) return;  // the program is ending: kept, never run
    // Idle threads that have been woken but not yet taken a job still count as idle, so a job
    // only relies on them while there are fewer queued jobs than idle threads.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_ < kMaxThreads) {
      ++threads_;
      threads::start("blocking", [this] { loop(); }).detach();
    }
    // At the limit the job waits for the next thread that finishes.
  }

  // Lets every thread end after its current job; true when all have ended by `deadline`.
  bool close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    cv_.notify_all();
    return ended_.wait_until(lock, deadline, [this] { return threads_ == 0; });
  }

 private:
  // High enough that waits on child processes and slow file systems do not queue behind each
  // other; low enough that a runaway caller cannot exhaust the process's threads.
  static constexpr std::size_t kMaxThreads = 128;
  // A thread idle this long ends; the next burst starts new ones.
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_) break;
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty() || closing_; });
        --idle_;
        if (closing_ || !woke) break;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(kTarget, "blocking pool", job);
      job = nullptr;
      lock.lock();
    }
    --threads_;
    ended_.notify_all();
  }

  // Guards jobs_, threads_, idle_ and closing_; cv_ and ended_ wait on it. Not held while a
  // job runs.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable ended_;  // a thread has ended
  bool closing_ = false;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* instance = new BlockingPool();  // detached threads use it until exit
  return *instance;
}

}  // namespace

void detail::post_blocking(std::move_only_function<void()> job) {
  blocking_pool().post(std::move(job));
}

void start(std::size_t threads) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  if (!r.workers.empty()) return;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  r.io.restart();
  r.guard.emplace(r.io.get_executor());
  for (std::size_t i = 0; i < threads; ++i) {
    r.workers.push_back(brisko::threads::start("runtime", [&r] {
      for (;;) {
        try {
          r.io.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws outside a task must not take the worker down.
          log::error(kTarget, "runtime worker caught: {}", e.what());
        } catch (...) {
          log::error(kTarget, "runtime worker caught an unknown exception");
        }
      }
    }));
  }
}

void stop() {
  Runtime& r = runtime();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(r.mutex);
    r.guard.reset();
    r.io.stop();
    workers.swap(r.workers);
  }
  for (auto& w : workers) {
    if (w.get_id() == std::this_thread::get_id()) {
      w.detach();  // stop() called from a task: the worker ends when its handler returns
    } else {
      w.join();
    }
  }
}

namespace {
std::atomic<bool> g_finishing{false};
}  // namespace

bool finish(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  g_finishing = true;
  stop();
  return blocking_pool().close(deadline);
}

bool finishing() {
  return g_finishing.load();
}

bool running() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  return !r.workers.empty();
}

boost::asio::io_context& io() {
  return runtime().io;
}

void spawn(awaitable<void> task) {
  boost::asio::co_spawn(io(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kTarget, "task ended with an error: {}", ex.what());
    } catch (...) {
      log::error(kTarget, "task ended with an unknown error");
    }
  });
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::steady_timer make_timer() {
  return boost::asio::steady_timer(io());
}

}  // namespace brisko::runtime
