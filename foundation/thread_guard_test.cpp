/*
 * Throws out of two started threads and one directly guarded call, then reads the log file back to
 * check that each exception left a line with its thread's name.
 */
#include "foundation/thread_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "foundation/threads.h"
#include "tests/support/services.h"

namespace brisko {
namespace {

using brisko::testing::read_text;

// Without the guard each of these bodies would end the test process (std::terminate).
TEST(ThreadGuard, AnExceptionEndsOnlyItsThreadAndIsLoggedWithTheThreadsName) {
  brisko::testing::TempDir dir;
  log::configure({log::Level::Debug, false, dir.path(), "guard"});
  std::atomic<int> ran{0};
  std::thread a = threads::start("loopback", [&] {
    ++ran;
    throw std::ios_base::failure("underflow error reading the file: No such process");
  });
  std::thread b = threads::start(
      "mixer",
      [&](int v) {
        ran += v;
        // An int is not a std::exception, so it reaches the guard's catch-all and is logged
        // without a message.
        throw 42;
      },
      2);
  // Both bodies write `ran` by reference, so they must end before it is read: 1 from the first
  // plus 2 from the second.
  a.join();
  b.join();
  run_guarded("recorder_lib::test", "feed", [] { throw std::runtime_error("gone"); });
  EXPECT_EQ(ran.load(), 3);
  log::configure({});
  const auto text = read_text(dir / "guard.log");
  EXPECT_NE(text.find("线程 loopback 异常结束: underflow error reading the file: No such process"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("线程 mixer 异常结束: 未知异常"), std::string::npos) << text;
  EXPECT_NE(text.find("线程 feed 异常结束: gone"), std::string::npos) << text;
}

}  // namespace
}  // namespace brisko
