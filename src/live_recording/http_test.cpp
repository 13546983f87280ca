#include "src/live_recording/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "src/live_recording/fake_http_server.h"
#include "tests/support/descriptors.h"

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

}  // namespace
}  // namespace brisko::live_recording
