#include "src/camera/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

#include "foundation/log.h"
#include "foundation/loopback_listener.h"
#include "foundation/text.h"
#include "platform/shell/shell.h"
#include "src/camera/frame_processor.h"

namespace brisko::camera {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "recorder_lib::models::camera::websocket";
constexpr std::string_view kManagerTarget = "recorder_lib::models::camera::manager";

// One page's connection. Its two activities (frames out, messages in) run on its strand; the
// frame sender owns the session and frees it after the reader has ended.
struct Session {
  Session(tcp::socket s, std::shared_ptr<CameraFrameServer> srv)
      : ws(std::move(s)), server(std::move(srv)), reader_done_signal(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<CameraFrameServer> server;
  std::shared_ptr<FrameBroadcast::Subscription> sub;
  bool reader_done = false;
  asio::steady_timer reader_done_signal;
};

void close_socket(Session& s) {
  boost::system::error_code ec;
  beast::get_lowest_layer(s.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s.ws).socket().close(ec);
}

runtime::awaitable<void> read_from_page(Session* s) {
  beast::flat_buffer buffer;
  while (true) {
    auto [ec, n] = co_await s->ws.async_read(buffer, tuple_awaitable);
    if (ec) {
      // A Close from the page, the end of the stream or our own close end the reader quietly.
      if (ec != websocket::error::closed && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        log::warn(kTarget, "⚠️ 接收消息错误: {}", ec.message());
      }
      break;
    }
    // Text, binary and pong messages are ignored; pings are answered with their payload by the
    // stream itself.
    buffer.consume(buffer.size());
  }
  s->reader_done = true;
  s->sub->slot.close();  // ends the frame sender's wait
  s->reader_done_signal.cancel();
}

// A connection error that any local process can cause again and again: logged within the
// service's budget, with the count of those left out.
void log_refused(CameraFrameServer& server, const std::string& why) {
  if (auto held = server.refusal_log.take()) {
    if (*held > 0)
      log::warn(kTarget, "⚠️ 另有 {} 个 WebSocket 连接错误未记录", *held);
    log::error(kTarget, "❌ WebSocket 连接错误: {}", why);
  }
}

// Holds one of the service's page places for as long as it lives.
struct PagePlace {
  CameraFrameServer* server = nullptr;
  ~PagePlace() {
    if (server != nullptr) --server->connections;
  }
  bool take(CameraFrameServer& s) {
    if (s.connections.fetch_add(1) >= kMaxConnections) {
      --s.connections;
      return false;
    }
    server = &s;
    return true;
  }
};

runtime::awaitable<void> serve_page(Session* raw) {
  std::shared_ptr<Session> s(raw);
  PagePlace place;

  auto& stream = beast::get_lowest_layer(s->ws);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  stream.expires_after(kHandshakeTimeout);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  if (rec) {
    log_refused(*s->server, rec.message());
    co_return;
  }
  auto req = parser.release();
  std::optional<std::string> refusal;
  if (!websocket::is_upgrade(req)) {
    refusal = "not a WebSocket upgrade";
  } else {
    refusal = handshake_refusal(req.target(), req[http::field::origin], req[http::field::host],
                                s->server->port, s->server->token);
  }
  if (!refusal && !place.take(*s->server)) refusal = "too many connections";
  if (refusal) {
    log_refused(*s->server, *refusal);
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = *refusal + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, tuple_awaitable);
    close_socket(*s);
    co_return;
  }
  stream.expires_never();
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.read_message_max(kMaxIncomingMessage);
  auto [aec] = co_await s->ws.async_accept(req, tuple_awaitable);
  if (aec) {
    log_refused(*s->server, aec.message());
    co_return;
  }
  s->ws.binary(true);
  s->sub = std::make_shared<FrameBroadcast::Subscription>(s->ws.get_executor());
  // A page that falls behind may sit in a write that never ends: its socket is closed.
  s->sub->on_lagged = [weak = std::weak_ptr<Session>(s)] {
    if (auto alive = weak.lock()) {
      asio::post(alive->ws.get_executor(), [weak] {
        if (auto session = weak.lock()) close_socket(*session);
      });
    }
  };
  s->server->sender->add(s->sub);
  asio::co_spawn(s->ws.get_executor(), read_from_page(s.get()), asio::detached);

  while (true) {
    auto [ec, frame] = co_await s->sub->slot.async_receive(tuple_awaitable);
    if (ec || s->sub->lagged) break;  // closed, or this page fell behind
    // One message: the shared pixels as they are, then the trailer (no copy of the pixels).
    const std::array<uint8_t, 12> trailer = frame_trailer(frame);
    const std::array<asio::const_buffer, 2> message = {
        asio::buffer(frame.pixels ? frame.pixels->data() : nullptr,
                     frame.pixels ? frame.pixels->size() : 0),
        asio::buffer(trailer)};
    auto [wec, wn] = co_await s->ws.async_write(message, tuple_awaitable);
    if (wec) {
      if (!s->reader_done) log::warn(kTarget, "⚠️ 发送帧失败: {}", wec.message());
      break;
    }
  }
  s->server->sender->unsubscribe(s->sub);
  close_socket(*s);
  while (!s->reader_done) {
    s->reader_done_signal.expires_at(asio::steady_timer::time_point::max());
    (void)co_await s->reader_done_signal.async_wait(tuple_awaitable);
  }
  log::debug(kTarget, "🔌 WebSocket 连接关闭");
}

runtime::awaitable<void> accept_pages(tcp::acceptor* raw, std::shared_ptr<CameraFrameServer>* srv) {
  std::unique_ptr<tcp::acceptor> acceptor(raw);
  std::shared_ptr<CameraFrameServer> server = std::move(*srv);
  delete srv;
  while (true) {
    auto [ec, socket] = co_await net::accept(*acceptor, asio::make_strand(runtime::io()));
    if (ec) {
      if (auto held = server->refusal_log.take()) {
        if (*held > 0)
          log::warn(kTarget, "⚠️ 另有 {} 个 WebSocket 连接错误未记录", *held);
        log::error(kTarget, "❌ 接受连接失败: {}", ec.message());
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
      continue;
    }
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    log::debug(kTarget, "🔗 新的 WebSocket 连接: {}:{}", peer.address().to_string(), peer.port());
    // A frame's last segment must not wait for the page's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), pec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_page(new Session(std::move(socket), server)), asio::detached);
  }
}

// 128 random bits as hex: the pages' path, new at every start of the service.
std::string new_token() {
  std::random_device device;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[hex(device)];
  return token;
}

}  // namespace

uint16_t camera_ws_port_setting() {
  const char* v = std::getenv("BRISKO_CAMERA_WS_PORT");
  if (v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long p = std::strtol(v, &end, 10);
    if (*end == '\0' && p >= 0 && p <= 65535) return static_cast<uint16_t>(p);
  }
  return kCameraWsPort;
}

std::shared_ptr<FrameBroadcast::Subscription> FrameBroadcast::subscribe(
    const boost::asio::any_io_executor& ex) {
  auto s = std::make_shared<Subscription>(ex);
  add(s);
  return s;
}

void FrameBroadcast::add(std::shared_ptr<Subscription> s) {
  std::lock_guard lock(mutex_);
  subs_.push_back(std::move(s));
}

void FrameBroadcast::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mutex_);
  std::erase(subs_, s);
}

bool FrameBroadcast::send(const CameraFrame& frame) {
  std::lock_guard lock(mutex_);
  if (subs_.empty()) return false;
  for (auto& s : subs_) {
    if (!s->slot.try_send(boost::system::error_code{}, frame)) {
      // The previous frame is still waiting: this page has fallen behind and is dropped.
      s->lagged = true;
      s->slot.close();
      if (s->on_lagged) s->on_lagged();
    }
  }
  std::erase_if(subs_, [](const auto& s) { return s->lagged.load(); });
  return true;
}

std::size_t FrameBroadcast::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

std::optional<std::string> handshake_refusal(std::string_view target, std::string_view origin,
                                             std::string_view host, uint16_t port,
                                             std::string_view token) {
  // The token is checked first: without it nothing else about the service is told.
  if (token.empty() || target.size() != token.size() + 1 || target.front() != '/' ||
      target.substr(1) != token) {
    return std::string("path not allowed");
  }
  if (origin != shell::kOrigin) {
    return "origin not allowed: " + (origin.empty() ? std::string("(none)") : std::string(origin));
  }
  const std::string h = text::lower(host);
  const std::string p = ":" + std::to_string(port);
  if (h != "127.0.0.1" + p && h != "localhost" + p) {
    return "host not allowed: " + (host.empty() ? std::string("(none)") : std::string(host));
  }
  return std::nullopt;
}

Status start_camera_ws_service(GlobalWebSocketManager& manager, uint16_t port) {
  std::lock_guard lock(manager.mutex);
  if (manager.server) return {};
  auto listening = net::listen_loopback(runtime::io().get_executor(), port, net::ReuseAddress::Yes);
  if (!listening) {
    log::error(kTarget, "❌ WebSocket 服务启动失败: {}", listening.error());
    return fail("WebSocket 服务启动失败: " + listening.error());
  }
  auto acceptor = std::make_unique<tcp::acceptor>(std::move(*listening));
  boost::system::error_code ec;
  auto server = std::make_shared<CameraFrameServer>();
  server->port = acceptor->local_endpoint(ec).port();
  server->token = new_token();
  manager.server = server;
  manager.sender = server->sender;
  manager.port = server->port;
  manager.token = server->token;
  asio::co_spawn(runtime::io(),
                 accept_pages(acceptor.release(), new std::shared_ptr<CameraFrameServer>(server)),
                 asio::detached);
  return {};
}

void forward_camera_frames(std::shared_ptr<Channel<CameraFrame>> frames,
                           std::shared_ptr<FrameBroadcast> sender, uint32_t max_width,
                           uint32_t max_height) {
  log::debug(kManagerTarget, "📡 开始转发摄像头帧到 WebSocket (最大分辨率: {}x{})", max_width,
             max_height);
  // It waits on the feed's channel, so it takes a thread of the blocking pool for the feed's
  // life; only the width is the square's largest side.
  runtime::detail::post_blocking([frames, sender, max_side = max_width] {
    while (auto frame = frames->recv()) {
      auto square = process_camera_frame(*frame, max_side);
      if (!square) {
        log::error(kManagerTarget, "❌ 处理摄像头帧失败: {}", square.error());
        continue;
      }
      (void)sender->send(*square);  // no page connected: dropped
    }
    log::debug(kManagerTarget, "📡 停止转发摄像头帧");
  });
}

}  // namespace brisko::camera
