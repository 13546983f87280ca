// Test helper: waiting for a condition instead of for a fixed time, so that a test passes on a
// busy machine as on an idle one and takes no longer than the condition needs.
#pragma once

#include <chrono>
#include <thread>

namespace brisko::testing {

// Polls `done` every 20 ms until it holds (true) or `bound` has passed (its last answer).
template <class F>
bool wait_until(std::chrono::milliseconds bound, F done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace brisko::testing
