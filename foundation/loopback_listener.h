// TCP listeners on 127.0.0.1 whose descriptors no child process inherits.
//
// Boost.Asio opens and accepts sockets without close-on-exec. A child started meanwhile by any
// thread (WebKit's helper processes, the program's own restart) then keeps a copy of the
// listening socket, and the port stays bound after the program let go of it: the restarted
// program cannot listen on its fixed port again. So the listener is opened, and every
// connection accepted, close-on-exec from the moment it exists (no window between the socket
// and a later fcntl in which another thread could start a child).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <tuple>

#include "foundation/result.h"

namespace brisko::net {

using Tcp = boost::asio::ip::tcp;

enum class ReuseAddress { No, Yes };

// A socket listening on 127.0.0.1:`port` (0: a free port the system picks), on `executor`. The
// error is the system's text, e.g. "Address already in use".
Result<Tcp::acceptor> listen_loopback(const boost::asio::any_io_executor& executor,
                                      std::uint16_t port, ReuseAddress reuse);

// Waits for the next connection on `listener` and accepts it as a socket on `executor`. The
// error code is set when the listener failed or was closed (the socket is then not open).
boost::asio::awaitable<std::tuple<boost::system::error_code, Tcp::socket>> accept(
    Tcp::acceptor& listener, boost::asio::any_io_executor executor);

}  // namespace brisko::net
