/*
 * Runs a recording's work on its own thread and lets others wait for its end without risking an
 * endless join. The thread and its handle share one state block; the body's wrapper records any
 * exception there, then sets done and wakes the waiters. A waiter joins only after seeing done,
 * and on a time-out passes the thread to a background joiner. Watches hold the same block, so they
 * work whoever joins.
 */
#include "src/capture_recording/recorder/recording_thread.h"

#include "foundation/log.h"
#include "foundation/threads.h"

namespace brisko::capture_recording::recorder {
namespace {
constexpr const char* kTarget = "recorder_lib::capture_recording";
}

struct ThreadEndWatch::Shared {
  std::shared_ptr<RecordingThread::Shared> thread;
};

bool ThreadEndWatch::wait_for(std::chrono::milliseconds timeout) const {
  if (!shared_) return true;
  auto& t = *shared_->thread;
  std::unique_lock lock(t.mutex);
  return t.done_cv.wait_for(lock, timeout, [&] { return t.done; });
}

ThreadEndWatch RecordingThread::end_watch() const {
  ThreadEndWatch watch;
  if (shared_) watch.shared_ = std::make_shared<ThreadEndWatch::Shared>(shared_);
  return watch;
}

RecordingThread RecordingThread::start(std::string name, std::move_only_function<void()> body) {
  RecordingThread t;
  t.shared_ = std::make_shared<Shared>();
  t.thread_ =
      std::thread([shared = t.shared_, name = std::move(name), body = std::move(body)]() mutable {
        threads::set_current_name(name);
        std::exception_ptr fault;
        try {
          body();
        } catch (...) {
          fault = std::current_exception();
        }
        // Fault and done change under one lock, so a waiter that sees done also sees the final
        // fault.
        std::lock_guard lock(shared->mutex);
        shared->fault = fault;
        shared->done = true;
        shared->done_cv.notify_all();
      });
  return t;
}

RecordingThread& RecordingThread::operator=(RecordingThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process, so the old one is handed
    // off first.
    if (thread_.joinable()) detach_joiner("recording thread join failed: {}");
    thread_ = std::move(other.thread_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

RecordingThread::~RecordingThread() {
  // A handle dropped without a join (a record replaced by the next start) is joined in the
  // background, never blocking the one who drops it.
  if (thread_.joinable()) detach_joiner("recording thread join failed: {}");
}

JoinOutcome RecordingThread::wait_for(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return JoinOutcome::Finished;
  bool faulted = false;
  {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->done_cv.wait_for(lock, timeout, [&] { return shared_->done; })) {
      // Released first because detach_joiner gives up this handle's reference to the state that
      // owns the mutex.
      lock.unlock();
      detach_joiner("recording thread join failed: {}");
      return JoinOutcome::TimedOut;
    }
    faulted = shared_->fault != nullptr;
    shared_->fault = nullptr;  // the payload is discarded
  }
  // After done only the thread's exit remains, including destruction of the body's captures;
  // timeout does not cover that part.
  thread_.join();
  shared_.reset();
  return faulted ? JoinOutcome::Fault : JoinOutcome::Finished;
}

void RecordingThread::detach_joiner(std::string fault_warning) {
  if (!thread_.joinable()) return;
  // Shared so that the catch below can still reach the thread when the joiner cannot start.
  auto holder = std::make_shared<std::thread>(std::move(thread_));
  auto shared = std::move(shared_);
  try {
    threads::start("thread-joiner", [holder, shared, warning = std::move(fault_warning)] {
      holder->join();
      bool faulted = false;
      {
        std::lock_guard lock(shared->mutex);
        faulted = shared->fault != nullptr;
        shared->fault = nullptr;
      }
      // "recording thread join failed: {}" is logged as "recording thread join failed: Any { ..
      // }".
      if (faulted) log::warn(kTarget, "{}", fmt::format(fmt::runtime(warning), kFaultMarker));
    }).detach();
  } catch (const std::system_error&) {
    // No joiner can be made: let the thread run on unjoined.
    if (holder->joinable()) holder->detach();
  }
}

}  // namespace brisko::capture_recording::recorder
