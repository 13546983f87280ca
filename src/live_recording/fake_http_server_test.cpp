/*
 * Runs a small HTTP server on the loopback address for tests. An acceptor thread starts a worker
 * for each connection; the worker reads the request's head, records it, asks the handler for an
 * answer and sends that, late or in pieces if told to. The mutex guards the worker list and the
 * recorded requests, while the stop flag is polled in the waits so that destruction is quick. The
 * handler runs on the worker threads, so it must guard state it shares.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace brisko::live_recording::testing {

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system pick a free one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waits at most 50 ms, so the stop flag is noticed even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  // Joined first: after this no worker can be added, so the swap below gets them all.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, because a worker takes the same mutex to record its request and would
  // otherwise wait for ever.
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::vector<SeenRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeHttpServer::serve(int fd) {
  std::string in;
  char buffer[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_ || ::poll(&p, 1, 100) < 0) break;
    // No events means that the 100 ms ran out; the loop then looks at the stop flag again.
    if (p.revents == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  SeenRequest request;
  auto line_end = in.find("\r\n");
  if (line_end != std::string::npos) {
    std::string first = in.substr(0, line_end);
    auto a = first.find(' '), b = first.rfind(' ');
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from position 4 are
    // taken: "/a?b=1".
    if (a != std::string::npos && b > a) request.target = first.substr(a + 1, b - a - 1);
    std::size_t at = line_end + 2;
    while (at < in.size()) {
      auto end = in.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      std::string h = in.substr(at, end - at);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        // Header names ignore case in HTTP, so they are stored in lower case and must be looked up
        // that way.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      at = end + 2;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler and the delay, so a request whose client gives up early is still
    // seen.
    seen_.push_back(request);
  }
  FakeAnswer answer = handler_(request);
  auto sleep_unless_stopping = [this](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  sleep_unless_stopping(answer.delay);
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: " + answer.content_type +
      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  auto send_all = [fd](const char* p, std::size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // would end the test program.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  if (!stopping_ && send_all(head.data(), head.size())) {
    const int pieces = answer.spread_over.count() > 0 ? 40 : 1;
    // Rounded up: 100 bytes in 40 pieces give steps of 3, so 34 sends, the last of one byte. An
    // empty body gives step 0, but the loop is then not entered.
    std::size_t step = (answer.body.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < answer.body.size() && !stopping_; at += step) {
      if (!send_all(answer.body.data() + at, std::min(step, answer.body.size() - at))) break;
      if (pieces > 1) sleep_unless_stopping(answer.spread_over / pieces);
    }
  }
  ::close(fd);
}

}  // namespace brisko::live_recording::testing
