// A thread of a recording whose end can be waited for with a time-out. A body that ends with an
// exception is a fault: whoever waits learns that, distinct from a normal end. A thread whose
// wait timed out keeps running; its handle is given to a detached joiner so nothing is leaked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brisko::capture_recording::recorder {

enum class JoinOutcome { Finished, Fault, TimedOut };

class RecordingThread;

// Watches the end of a recording thread's body, whoever joins the thread (also after its handle
// went to a detached joiner).
class ThreadEndWatch {
 public:
  ThreadEndWatch() = default;
  explicit operator bool() const { return shared_ != nullptr; }
  // True when the body has ended (at once for an empty watch), false when `timeout` ran out.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  friend class RecordingThread;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class RecordingThread {
 public:
  RecordingThread() = default;
  // Starts `body` on a new thread named `name` (at most 15 characters are kept).
  static RecordingThread start(std::string name, std::move_only_function<void()> body);

  RecordingThread(RecordingThread&&) noexcept = default;
  RecordingThread& operator=(RecordingThread&&) noexcept;
  ~RecordingThread();

  explicit operator bool() const { return thread_.joinable(); }

  // Waits up to `timeout` for the end. Finished and Fault join the thread; TimedOut hands it to a
  // detached joiner and leaves this handle empty.
  JoinOutcome wait_for(std::chrono::milliseconds timeout);

  // Leaves the joining to a detached joiner thread; `fault_warning` (with "{}" for the fault's
  // marker) is logged if the thread ends with a fault.
  void detach_joiner(std::string fault_warning);

  // A watch of this thread's end; empty when the handle is.
  ThreadEndWatch end_watch() const;

 private:
  friend class ThreadEndWatch;
  struct Shared {
    // Guards done and fault; done_cv waits on it.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr fault;
  };
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

// The fixed marker that stands for a fault's payload in log lines.
inline constexpr const char* kFaultMarker = "Any { .. }";

}  // namespace brisko::capture_recording::recorder
