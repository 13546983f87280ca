/*
 * Builds the listener and its connections from raw system calls, then hands each descriptor to a
 * Boost.Asio object that owns it from there on. Errors travel as text from `listen_loopback` and
 * as an error code from `accept`.
 */
#include "foundation/loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace brisko::net {
namespace asio = boost::asio;
using boost::system::error_code;

Result<Tcp::acceptor> listen_loopback(const asio::any_io_executor& executor, std::uint16_t port,
                                      ReuseAddress reuse) {
  // Non-blocking, so that accept() below answers "nothing yet" instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(error_code(errno, boost::system::system_category()).message());
  Tcp::acceptor listener(executor);
  error_code ec;
  listener.assign(Tcp::v4(), fd, ec);
  // Until `assign` succeeds the descriptor belongs to this function, so it is closed by hand;
  // later failures leave that to the acceptor's destructor.
  if (ec) {
    ::close(fd);
    return fail(ec.message());
  }
  // Address reuse only affects a bind that comes after it. Once a step sets `ec`, the remaining
  // ones are skipped and the first error is returned.
  if (reuse == ReuseAddress::Yes) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(Tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return listener;
}

asio::awaitable<std::tuple<error_code, Tcp::socket>> accept(Tcp::acceptor& listener,
                                                            asio::any_io_executor executor) {
  // Accepting comes before waiting, so a connection already queued is taken without suspending.
  // `listener` is held by reference and must outlive the wait.
  for (;;) {
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Tcp::socket socket(executor);
      error_code ec;
      socket.assign(Tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      co_return std::make_tuple(ec, std::move(socket));
    }
    // A connection the peer gave up before it was taken is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::make_tuple(error_code(errno, boost::system::system_category()),
                                Tcp::socket(executor));
    }
    // Readiness is only a hint: the connection may be gone by now, so the loop tries again.
    auto [ec] =
        co_await listener.async_wait(Tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::make_tuple(ec, Tcp::socket(executor));
  }
}

}  // namespace brisko::net
