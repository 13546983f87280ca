// The one lock that serialises the commands opening a sign-in window, so that closing the
// other kind's windows and opening or raising one's own happen as one unit.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "foundation/result.h"

namespace brisko::auth {

class SignInWindowLock {
 public:
  class Guard {
   public:
    explicit Guard(SignInWindowLock& lock)
        : lock_(&lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // A holder that leaves by an exception breaks the lock for good.
      if (lock_ != nullptr && held_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        lock_->broken_ = true;
      }
    }

   private:
    SignInWindowLock* lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  // Waits for the lock; fails when a holder broke it.
  Result<Guard> acquire() {
    Guard guard(*this);
    if (broken_) return fail("poisoned lock: another task failed inside");
    return guard;
  }
  bool broken() const { return broken_; }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // read and written under mutex_
};

// The process-wide lock of both sign-in commands.
SignInWindowLock& sign_in_window_lock();

}  // namespace brisko::auth
