// One HTTP GET through libcurl, for the stream-address lookups. Blocking: run it on the
// runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace brisko::live_recording {

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines, sent in order
  std::chrono::seconds timeout{20};  // the whole request: connecting, answer and body
  // A lookup's answer is a JSON record or a room's page of a few hundred KiB; one past this
  // (an answer that never ends was once held to 4.7 GB) is cut off and fails.
  std::size_t max_body_bytes = std::size_t{16} << 20;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl's process-wide set-up (TLS included). Called once by the program's main thread before
// it starts any other thread: the set-up is not safe beside other threads, nor after the exit
// handlers of the TLS library have run. http_get does it too for a process that did not.
void init_http_client();

// The answer, or the client's error text. Only http and https are spoken; redirects are not
// followed. A request in flight when the program finishes (runtime::finishing) gives up within
// about a second.
Result<HttpAnswer> http_get(const HttpGet& request);

}  // namespace brisko::live_recording
