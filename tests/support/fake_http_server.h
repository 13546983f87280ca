// A small HTTP/1.1 server on 127.0.0.1 for the live-recording tests: each request is answered
// by a handler, whose answer may be delayed or trickled out over a time, and every request's
// target and headers are kept for the test to check.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisko::live_recording::testing {

struct SeenRequest {
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

struct FakeAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};        // before the answer starts
  std::chrono::milliseconds spread_over{0};  // the body is sent in pieces over this time
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const SeenRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const;

 private:
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards seen_ and workers_
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
};

}  // namespace brisko::live_recording::testing
