/*
 * Checks the listener against real sockets and real child processes: what a child inherits,
 * whether a closed port can be bound again, and what a taken port reports. Port 0 lets the system
 * choose, and the tests read the number back, so they do not depend on a fixed port being free.
 */
#include "foundation/loopback_listener.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/descriptors.h"

extern char** environ;

namespace brisko::net {
namespace {

namespace asio = boost::asio;

// A client's connection to 127.0.0.1:port, close-on-exec itself so that only the server's
// descriptors are in question.
int connect_to(std::uint16_t port) {
  // The caller owns the returned descriptor and closes it; -1 means that the connection failed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LoopbackListener, AChildInheritsNeitherTheListenerNorAnAcceptedConnection) {
  asio::io_context io;
  auto listener = listen_loopback(io.get_executor(), 0, ReuseAddress::No);
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->local_endpoint().port();
  // Starts as an error so that a coroutine that never finished cannot pass for a successful
  // accept.
  boost::system::error_code ec = asio::error::would_block;
  Tcp::socket socket(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::tie(ec, socket) = co_await accept(*listener, io.get_executor());
      },
      asio::detached);
  // This blocking connect returns although the coroutine has not run yet, because the kernel
  // completes the handshake for a listening socket. `io.run()` then accepts the queued connection
  // and returns when no work is left.
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  io.run();
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(socket.is_open());
  EXPECT_EQ(socket.remote_endpoint().address().to_string(), "127.0.0.1");

  // Descriptors are compared by what they refer to, not by number, since a number alone does not
  // identify a socket in another process.
  const auto ours = testing::descriptors_of(::getpid());
  const std::string listening = ours.at(listener->native_handle());
  const std::string connection = ours.at(socket.native_handle());
  for (const auto& [fd, what] : testing::descriptors_a_child_inherits()) {
    EXPECT_NE(what, listening) << "the listener reached the child as descriptor " << fd;
    EXPECT_NE(what, connection) << "the connection reached the child as descriptor " << fd;
  }
  ::close(client);
}

// What a restart needs: a port given up is free again at once, although a child started while
// it was bound still runs.
TEST(LoopbackListener, APortGivenUpIsFreeAgainWhileAChildStartedMeanwhileRuns) {
  asio::io_context io;
  auto first = listen_loopback(io.get_executor(), 0, ReuseAddress::Yes);
  ASSERT_TRUE(first) << first.error();
  const std::uint16_t port = first->local_endpoint().port();
  pid_t child = -1;
  char sleep_arg[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // The child must start before this close, while the port is still bound. An inherited copy would
  // keep the socket listening, and address reuse does not let Linux bind over a listening socket.
  first->close();
  auto again = listen_loopback(io.get_executor(), port, ReuseAddress::Yes);
  EXPECT_TRUE(again) << again.error();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(LoopbackListener, ATakenPortIsTheSystemsError) {
  asio::io_context io;
  auto first = listen_loopback(io.get_executor(), 0, ReuseAddress::Yes);
  ASSERT_TRUE(first) << first.error();
  // Both listeners ask for address reuse, which shows that it does not let two of them share a
  // port.
  auto second =
      listen_loopback(io.get_executor(), first->local_endpoint().port(), ReuseAddress::Yes);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
}

}  // namespace
}  // namespace brisko::net
