#include "src/editor/video_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/log.h"
#include "foundation/log_budget.h"
#include "foundation/loopback_listener.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace brisko::editor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr const char* kTarget = "editor::commands";
constexpr const char* kOrigin = "brisko://localhost";
// Bytes read from the file and written to the socket at a time.
constexpr std::size_t kChunkBytes = 256 * 1024;
// After a failed accept (out of descriptors, most often) the server waits this long before it
// accepts again, so a flood of connections cannot make it spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[hex(device)];
  return token;
}

std::string content_type(const fs::path& path) {
  const std::string ext = text::lower(path.extension().string());
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".gif") return "image/gif";
  return "video/mp4";
}

// Percent-encodes a file name for the address (its last part is only for people reading it).
std::string encode(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The handed file, open for as long as it is served or a request still reads it.
struct VideoFile {
  int fd = -1;
  std::string type;
  VideoFile(int f, std::string t) : fd(f), type(std::move(t)) {}
  ~VideoFile() { ::close(fd); }
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;
  std::uint64_t size() const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
};

Result<std::shared_ptr<const VideoFile>> open_video(const fs::path& path) {
  // Not through a link, and without waiting for a FIFO's writer; only a regular file is kept.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return fail("不是普通视频文件: " + path.string());
    return fail("视频文件不存在: " + path.string());
  }
  auto file = std::make_shared<const VideoFile>(fd, content_type(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("不是普通视频文件: " + path.string());
  }
  return file;
}

class Server {
 public:
  Result<std::string> serve(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    if (ec) return fail("视频文件不存在: " + path);
    auto file = open_video(abs);
    if (!file) return fail(file.error());
    if (auto started = start(); !started) return fail(started.error());
    std::lock_guard lock(mutex_);
    file_ = std::move(*file);
    token_ = random_token();
    return fmt::format("http://127.0.0.1:{}/video/{}/{}", port_, token_,
                       encode(abs.filename().string()));
  }

 private:
  Status start() {
    std::lock_guard lock(mutex_);
    if (started_) return {};
    auto listening = net::listen_loopback(io_.get_executor(), 0, net::ReuseAddress::No);
    if (!listening) return fail("无法启动视频服务: " + listening.error());
    acceptor_.emplace(std::move(*listening));
    boost::system::error_code ec;
    port_ = acceptor_->local_endpoint(ec).port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = threads::start("video-server", [this] { run(); });
    // The server lives as long as the process; its thread is not joined at exit.
    thread_.detach();
    started_ = true;
    return {};
  }

  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not take the server down with it.
        log::error(kTarget, "视频服务出错: {}", e.what());
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(io_);
    for (;;) {
      auto [ec, socket] = co_await net::accept(*acceptor_, io_.get_executor());
      if (ec) {
        if (auto held = accept_failures_.take()) {
          log::warn(kTarget, "⚠️ 视频服务接受连接失败: {}{}", ec.message(),
                    *held > 0 ? fmt::format(" (另有 {} 次未记录)", *held) : std::string());
        }
        backoff.expires_after(kAcceptBackoff);
        (void)co_await backoff.async_wait(tuple_awaitable);
        continue;
      }
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  struct Current {
    std::shared_ptr<const VideoFile> file;
    std::string token;
  };
  Current current() {
    std::lock_guard lock(mutex_);
    return {file_, token_};
  }

  template <class Body>
  static void common_fields(http::response<Body>& r, bool keep_alive) {
    r.set(http::field::access_control_allow_origin, kOrigin);
    r.keep_alive(keep_alive);
  }

  // Writes an answer without a body; false when the peer is gone or too slow.
  static asio::awaitable<bool> send(beast::tcp_stream& stream,
                                    http::response<http::empty_body>& r) {
    stream.expires_after(kWriteStallTimeout);
    auto [ec, n] = co_await http::async_write(stream, r, tuple_awaitable);
    co_return !ec;
  }

  static asio::awaitable<bool> simple(beast::tcp_stream& stream, unsigned version,
                                      http::status status, bool keep_alive) {
    http::response<http::empty_body> r{status, version};
    common_fields(r, keep_alive);
    r.content_length(0);
    co_return co_await send(stream, r);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
      // Idle between requests and slow to send a head count alike.
      stream.expires_after(kRequestHeadTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) {
        // A head that does not read as HTTP is told so; a closed or timed-out peer is not.
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          (void)co_await simple(stream, 11, http::status::bad_request, false);
        }
        break;
      }
      const auto request = parser.release();
      const bool keep = request.keep_alive();
      if (!co_await answer(stream, request)) break;
      if (!keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // False when the connection is to end.
  asio::awaitable<bool> answer(beast::tcp_stream& stream,
                               const http::request<http::empty_body>& request) {
    const Current now = current();
    const ServedVideo served{now.token, port_, now.file ? now.file->size() : 0};
    const AnswerPlan plan =
        request.count(http::field::host) != 1
            ? AnswerPlan{AnswerKind::BadRequest}
            : plan_answer(std::string_view(request.method_string()),
                          std::string_view(request.target()),
                          std::string_view(request[http::field::host]),
                          std::string_view(request[http::field::range]), served);
    const unsigned version = request.version();
    const bool keep = request.keep_alive();
    switch (plan.kind) {
      case AnswerKind::Preflight: {
        http::response<http::empty_body> r{http::status::no_content, version};
        common_fields(r, keep);
        r.set(http::field::access_control_allow_methods, "GET, HEAD");
        r.set(http::field::access_control_allow_headers, "Range");
        co_return co_await send(stream, r);
      }
      case AnswerKind::Forbidden:
        (void)co_await simple(stream, version, http::status::forbidden, false);
        co_return false;
      case AnswerKind::BadRequest:
        (void)co_await simple(stream, version, http::status::bad_request, false);
        co_return false;
      case AnswerKind::NotFound:
        co_return co_await simple(stream, version, http::status::not_found, keep);
      case AnswerKind::MethodNotAllowed:
        co_return co_await simple(stream, version, http::status::method_not_allowed, keep);
      case AnswerKind::NotSatisfiable: {
        http::response<http::empty_body> r{http::status::range_not_satisfiable, version};
        common_fields(r, keep);
        r.set(http::field::content_range, fmt::format("bytes */{}", served.size));
        r.content_length(0);
        co_return co_await send(stream, r);
      }
      case AnswerKind::Video:
        break;
    }
    const ByteRange range = plan.range;
    const std::uint64_t length = served.size == 0 ? 0 : range.last - range.first + 1;
    http::response<http::empty_body> r{
        range.partial ? http::status::partial_content : http::status::ok, version};
    common_fields(r, keep);
    r.set(http::field::access_control_expose_headers,
          "Content-Range, Content-Length, Accept-Ranges");
    r.set(http::field::accept_ranges, "bytes");
    r.set(http::field::content_type, now.file->type);
    r.set(http::field::cache_control, "no-store");
    if (range.partial) {
      r.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", range.first, range.last, served.size));
    }
    r.content_length(length);
    if (!co_await send(stream, r)) co_return false;
    if (!plan.body) co_return true;
    // The body, read from the descriptor opened at hand-over.
    std::vector<char> chunk(kChunkBytes);
    std::uint64_t offset = range.first;
    std::uint64_t left = length;
    while (left > 0) {
      const ssize_t got =
          ::pread(now.file->fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()),
                  static_cast<off_t>(offset));
      // A file cut shorter meanwhile: the answer cannot be finished, the connection ends.
      if (got <= 0) co_return false;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      stream.expires_after(kWriteStallTimeout);
      auto [ec, n] = co_await asio::async_write(
          stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), tuple_awaitable);
      if (ec) co_return false;
    }
    co_return true;
  }

  std::mutex mutex_;  // guards started_, file_ and token_
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  bool started_ = false;
  std::uint16_t port_ = 0;  // set once, before the accept loop starts
  std::shared_ptr<const VideoFile> file_;
  std::string token_;
  // A flood of failed accepts writes a few lines a minute, not one per failure.
  log::LogBudget accept_failures_{5, std::chrono::minutes(1)};
};

Server& server() {
  // Never destroyed: the server's thread runs until the process ends.
  static Server* instance = new Server();
  return *instance;
}

}  // namespace

Result<std::string> serve_editor_video(const std::string& path) {
  auto url = server().serve(path);
  if (url) log::debug(kTarget, "🎬 编辑器视频地址: {}", *url);
  return url;
}

}  // namespace brisko::editor
