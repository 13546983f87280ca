#include "src/live_recording/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/runtime.h"
#include "tests/support/descriptors.h"
#include "tests/support/fake_http_server.h"

namespace brisko::live_recording {
namespace {

// A child started while a request is under way (WebKit's helpers, the program's restart) gets
// no copy of the request's connection.
TEST(HttpGet, AChildStartedDuringARequestDoesNotInheritItsConnection) {
  std::mutex mutex;
  std::vector<std::string> connection;
  std::map<int, std::string> inherited;
  std::atomic<int> port{0};
  testing::FakeHttpServer server([&](const testing::SeenRequest&) {
    std::lock_guard lock(mutex);
    connection = brisko::testing::tcp_sockets(static_cast<std::uint16_t>(port.load()),
                                              brisko::testing::TcpSide::Remote);
    inherited = brisko::testing::descriptors_a_child_inherits();
    return testing::FakeAnswer{.body = "{}"};
  });
  port = server.port();
  auto answer = http_get({.url = server.base() + "/room", .headers = {}});
  ASSERT_TRUE(answer) << answer.error();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(connection.empty());
  for (const auto& [fd, what] : inherited) {
    EXPECT_EQ(std::find(connection.begin(), connection.end(), what), connection.end())
        << "descriptor " << fd << " (" << what << ") reached the child";
  }
}

TEST(HttpGet, AnAnswerPastItsSizeLimitIsCutOffAndFails) {
  // An answer that never ended was held in memory to 4.7 GB.
  const std::string big((std::size_t{16} << 20) + 1, 'x');
  testing::FakeHttpServer server([&](const testing::SeenRequest& r) {
    return testing::FakeAnswer{200, "text/html",
                               r.target == "/big" ? big : std::string(1 << 20, 'y')};
  });
  auto cut = http_get({server.base() + "/big"});
  ASSERT_FALSE(cut) << cut->body.size();
  EXPECT_EQ(cut.error(), "the answer is larger than 16 MiB");
  auto fine = http_get({server.base() + "/page"});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->body.size(), std::size_t{1} << 20);
}

// A request in flight when the program finishes gives up, so that no thread is left in it when
// the exit handlers run. The program's end is once per process: in a child of its own.
TEST(HttpGet, ARequestInFlightGivesUpWhenTheProgramFinishes) {
  using namespace std::chrono_literals;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_http_client();
        testing::FakeHttpServer silent([](const testing::SeenRequest&) {
          return testing::FakeAnswer{200, "application/json", "{}", 120s};
        });
        runtime::start(1);
        std::atomic<int> outcome{0};  // 0 running, 1 answered, 2 gave up
        HttpGet get{silent.base() + "/room"};
        get.timeout = 120s;
        runtime::detail::post_blocking([&] { outcome = http_get(get) ? 1 : 2; });
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (silent.requests().empty() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        const bool seen = !silent.requests().empty();
        const bool ended = runtime::finish(60s);
        std::_Exit(seen && ended && outcome == 2 ? 0 : 10 + outcome);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisko::live_recording
