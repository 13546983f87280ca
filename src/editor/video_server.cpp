#include "src/editor/video_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace brisko::editor {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

constexpr const char* kTarget = "editor::commands";
constexpr const char* kOrigin = "brisko://localhost";
// Bytes read from the file and written to the socket at a time.
constexpr std::size_t kChunkBytes = 256 * 1024;

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[hex(device)];
  return token;
}

std::string content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

class Server {
 public:
  Result<std::string> serve(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    if (ec || !fs::is_regular_file(abs, ec)) return fail("视频文件不存在: " + path);
    if (auto started = start(); !started) return fail(started.error());
    std::lock_guard lock(mutex_);
    file_ = abs;
    token_ = random_token();
    return fmt::format("http://127.0.0.1:{}/video/{}/{}", port_, token_,
                       encode(abs.filename().string()));
  }

 private:
  Status start() {
    std::lock_guard lock(mutex_);
    if (started_) return {};
    try {
      acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor_->local_endpoint().port();
    } catch (const std::exception& e) {
      return fail(std::string("无法启动视频服务: ") + e.what());
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = threads::start("video-server", [this] { io_.run(); });
    // The server lives as long as the process; its thread is not joined at exit.
    thread_.detach();
    started_ = true;
    return {};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_->async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  // The file a request's target names, if it names the current one.
  std::optional<fs::path> resolve(std::string_view target) {
    std::lock_guard lock(mutex_);
    const std::string prefix = "/video/" + token_;
    if (token_.empty() || !target.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = target.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return file_;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::empty_body> request;
        co_await http::async_read(socket, buffer, request, asio::use_awaitable);
        const bool keep = request.keep_alive();
        co_await answer(socket, request);
        if (!keep) break;
      }
    } catch (const std::exception&) {
      // The page closed the connection (seeking does): nothing to report.
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> simple(tcp::socket& socket, const http::request<http::empty_body>& request,
                               http::status status) {
    http::response<http::string_body> r{status, request.version()};
    r.set(http::field::access_control_allow_origin, kOrigin);
    r.keep_alive(request.keep_alive());
    r.prepare_payload();
    co_await http::async_write(socket, r, asio::use_awaitable);
  }

  asio::awaitable<void> answer(tcp::socket& socket,
                               const http::request<http::empty_body>& request) {
    if (request.method() == http::verb::options) {
      http::response<http::empty_body> r{http::status::no_content, request.version()};
      r.set(http::field::access_control_allow_origin, kOrigin);
      r.set(http::field::access_control_allow_methods, "GET, HEAD");
      r.set(http::field::access_control_allow_headers, "Range");
      r.keep_alive(request.keep_alive());
      co_await http::async_write(socket, r, asio::use_awaitable);
      co_return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      co_await simple(socket, request, http::status::method_not_allowed);
      co_return;
    }
    const auto file = resolve(request.target());
    if (!file) {
      co_await simple(socket, request, http::status::not_found);
      co_return;
    }
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      co_await simple(socket, request, http::status::not_found);
      co_return;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::error_code ec;
    const std::uint64_t size = fs::file_size(*file, ec);
    auto range = parse_range(request[http::field::range], size);
    if (!range) {
      http::response<http::string_body> r{http::status::range_not_satisfiable, request.version()};
      r.set(http::field::access_control_allow_origin, kOrigin);
      r.set(http::field::content_range, fmt::format("bytes */{}", size));
      r.keep_alive(request.keep_alive());
      r.prepare_payload();
      co_await http::async_write(socket, r, asio::use_awaitable);
      co_return;
    }
    const std::uint64_t length = size == 0 ? 0 : range->last - range->first + 1;
    http::response<http::buffer_body> r{
        range->partial ? http::status::partial_content : http::status::ok, request.version()};
    r.set(http::field::access_control_allow_origin, kOrigin);
    r.set(http::field::access_control_expose_headers,
          "Content-Range, Content-Length, Accept-Ranges");
    r.set(http::field::accept_ranges, "bytes");
    r.set(http::field::content_type, content_type(*file));
    r.set(http::field::cache_control, "no-store");
    if (range->partial) {
      r.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    }
    r.content_length(length);
    r.keep_alive(request.keep_alive());
    r.body().data = nullptr;
    r.body().more = request.method() == http::verb::get && length > 0;
    http::response_serializer<http::buffer_body> serializer{r};
    co_await http::async_write_header(socket, serializer, asio::use_awaitable);
    std::vector<char> chunk(kChunkBytes);
    std::uint64_t offset = range->first;
    std::uint64_t left = request.method() == http::verb::get ? length : 0;
    while (left > 0) {
      const ssize_t got = ::pread(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()),
                                  static_cast<off_t>(offset));
      if (got <= 0) throw std::runtime_error("the file ended early");
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
      r.body().data = chunk.data();
      r.body().size = static_cast<std::size_t>(got);
      r.body().more = left > 0;
      try {
        co_await http::async_write(socket, serializer, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (e.code() != http::error::need_buffer) throw;
      }
    }
    if (request.method() == http::verb::head || length == 0) {
      r.body().data = nullptr;
      r.body().more = false;
      try {
        co_await http::async_write(socket, serializer, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (e.code() != http::error::need_buffer) throw;
      }
    }
  }

  std::mutex mutex_;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  bool started_ = false;
  std::uint16_t port_ = 0;
  fs::path file_;
  std::string token_;
};

Server& server() {
  // Never destroyed: the server's thread runs until the process ends.
  static Server* instance = new Server();
  return *instance;
}

std::optional<std::uint64_t> read_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  const ByteRange whole{0, size == 0 ? 0 : size - 1, false};
  if (!header.starts_with("bytes=")) return whole;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return whole;  // several ranges: the whole file
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto a = read_number(spec.substr(0, dash));
  const auto b = read_number(spec.substr(dash + 1));
  if (!a && !b) return whole;
  if (size == 0) return std::nullopt;
  if (!a) {  // the last n bytes
    if (*b == 0) return std::nullopt;
    return ByteRange{size - std::min(*b, size), size - 1, true};
  }
  if (*a >= size) return std::nullopt;
  const std::uint64_t last = b ? std::min(*b, size - 1) : size - 1;
  if (last < *a) return std::nullopt;
  return ByteRange{*a, last, true};
}

Result<std::string> serve_editor_video(const std::string& path) {
  auto url = server().serve(path);
  if (url) log::debug(kTarget, "🎬 编辑器视频地址: {}", *url);
  return url;
}

}  // namespace brisko::editor
