// The guard every long-lived thread body runs under. An exception that leaves a std::thread's
// body ends the whole process (std::terminate), losing whatever a recording had not yet
// written. Under the guard it is logged with the thread's name and the thread ends normally; its
// owner sees the end as it sees any other (a closed channel, a finished flag). Every thread
// started with `threads::start` runs under it; `run_guarded` guards one piece of a body whose
// end must still run (a finished flag set after the work).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/log.h"

namespace brisko {

// Logs the exception in flight (call inside a catch block).
inline void log_thread_exception(std::string_view target, std::string_view thread) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log::error(target, "❌ 线程 {} 异常结束: {}", thread, e.what());
    } catch (...) {
      log::error(target, "❌ 线程 {} 异常结束: 未知异常", thread);
    }
  } catch (...) {
    // Logging itself failed (out of memory): nothing more can be done.
  }
}

// Runs `body` now; an exception that leaves it is logged, not passed on.
template <class F>
void run_guarded(std::string_view target, std::string_view thread, F&& body) noexcept {
  try {
    std::invoke(std::forward<F>(body));
  } catch (...) {
    log_thread_exception(target, thread);
  }
}

}  // namespace brisko
