/*
 * Performs one blocking GET with libcurl and returns the status, content type and body. Each call
 * uses a handle of its own; one callback gathers the body up to the request's limit, and another
 * breaks the transfer off once the runtime is finishing. An HTTP status such as 404 still counts
 * as an answer: an error result means that the transfer could not start or did not complete.
 */
#include "src/live_recording/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "foundation/runtime.h"

namespace brisko::live_recording {
namespace {

// Points at the answer's text without owning it, so the answer must outlive the transfer. The flag
// tells a passed limit apart from other failed transfers.
struct Body {
  std::string* text;
  std::size_t most;
  bool too_large = false;
};

// Taking less than is offered ends the transfer: an answer past its limit is not held.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  const std::size_t n = size * count;
  // Compares with the room left, which cannot wrap because the text never grows past the limit:
  // with 8 of 10 bytes held, an offer of 3 is refused.
  if (n > body->most - body->text->size()) {
    body->too_large = true;
    return 0;
  }
  body->text->append(data, n);
  return n;
}

// libcurl opens its connections without close-on-exec; a child started meanwhile (WebKit's
// helpers, the program's restart) would hold the connection open.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl asks this about once a second, and more often while bytes move.
int give_up_when_finishing(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort the transfer.
  return runtime::finishing() ? 1 : 0;
}

}  // namespace

void init_http_client() {
  static std::once_flag init;
  // Callers that arrive together wait here until the one global set-up is done, before a handle is
  // created.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpAnswer> http_get(const HttpGet& request) {
  init_http_client();
  if (runtime::finishing()) return fail(std::string("the program is ending"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(std::string("cannot create an HTTP client"));
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // libcurl does not copy the header list, so it must stay alive until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() * 1000));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  // The progress callback is called only when this is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &give_up_when_finishing);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  Body body{&answer.body, request.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(c);
  // Looked at before the result code, because a refused write also appears there, with a less
  // helpful text. The shift by 20 turns bytes into MiB, rounded down: 8388608 gives 8.
  if (body.too_large) {
    return fail("the answer is larger than " + std::to_string(request.max_body_bytes >> 20) +
                " MiB");
  }
  if (rc != CURLE_OK) return fail(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    // The text belongs to the handle, so it is copied before the handle is freed.
    answer.content_type = type;
  }
  return answer;
}

}  // namespace brisko::live_recording
