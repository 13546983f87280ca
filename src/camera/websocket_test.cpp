// The frame service as pages meet it: a real server on 127.0.0.1 and a real WebSocket client.
#include "src/camera/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "foundation/log.h"
#include "src/camera/frame_processor.h"
#include "tests/support/descriptors.h"
#include "tests/support/services.h"

namespace c = brisko::camera;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

c::CameraFrame square_frame(uint32_t side, uint8_t seed) {
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(side) * side * 4);
  for (std::size_t i = 0; i < px->size(); ++i) px->at(i) = static_cast<uint8_t>(i * 7 + seed);
  return {px, side, side};
}

// A page's connection, with reads that give up after a minute (a message ends a read at once;
// on a busy machine the first one may be seconds away).
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;
  beast::error_code handshake_error;

  Client(uint16_t port, const std::string& origin, const std::string& host,
         const std::string& path) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    timeval tv{60, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws.handshake(response, host, path, handshake_error);
  }
  bool open() const { return !handshake_error; }
  // The next message, or the error that ended the wait.
  std::pair<std::vector<uint8_t>, beast::error_code> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    auto data = static_cast<const uint8_t*>(buffer.data().data());
    return {std::vector<uint8_t>(data, data + buffer.size()), ec};
  }
};

class FrameService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { brisko::runtime::start(2); }
  void SetUp() override {
    ASSERT_TRUE(c::start_camera_ws_service(service, 0));
    ASSERT_NE(service.port, 0);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(service.port); }
  std::string path() const { return "/" + service.token; }
  // Waits (up to a minute) until the service counts at most `n` connections (a page that left
  // is counted off when its connection's task has ended).
  bool connections_at_most(int n) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (service.server->connections > n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Sends until the page has subscribed and received one message.
  std::pair<std::vector<uint8_t>, beast::error_code> send_until_received(Client& client,
                                                                         const c::CameraFrame& f) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done) {
        service.sender->send(f);
        std::this_thread::sleep_for(20ms);
      }
    });
    auto got = client.read();
    done = true;
    sender.join();
    return got;
  }
  c::GlobalWebSocketManager service;
};

}  // namespace

TEST_F(FrameService, APageOfTheApplicationReceivesEachFrameByteForByte) {
  Client client(service.port, "brisko://localhost", host(), path());
  ASSERT_TRUE(client.open()) << client.handshake_error.message();
  const auto frame = square_frame(360, 3);
  auto [message, ec] = send_until_received(client, frame);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(client.ws.got_binary());
  ASSERT_EQ(message.size(), 518'412u);
  EXPECT_EQ(message, c::frame_message(frame));

  Client by_name(service.port, "brisko://localhost", "localhost:" + std::to_string(service.port),
                 path());
  EXPECT_TRUE(by_name.open()) << by_name.handshake_error.message();
}

// The service's listener and a page's connection stay out of every child process (WebKit's
// helpers, the program's restart), so the port is free again when the program lets go of it.
TEST_F(FrameService, AChildInheritsNeitherTheListenerNorAPagesConnection) {
  Client client(service.port, "brisko://localhost", host(), path());
  ASSERT_TRUE(client.open()) << client.handshake_error.message();
  const auto server_side =
      brisko::testing::tcp_sockets(service.port, brisko::testing::TcpSide::Local);
  ASSERT_GE(server_side.size(), 2u);  // the listener and the page's connection
  for (const auto& [fd, what] : brisko::testing::descriptors_a_child_inherits()) {
    EXPECT_EQ(std::find(server_side.begin(), server_side.end(), what), server_side.end())
        << "descriptor " << fd << " (" << what << ") reached the child";
  }
}

TEST_F(FrameService, OtherPathsOriginsAndHostsAreRefused) {
  const std::string p = std::to_string(service.port);
  const std::string ours = "brisko://localhost";
  struct Case {
    std::string origin, host, path;
  };
  ASSERT_EQ(service.token.size(), 32u);
  std::string other_token = service.token;
  other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
  for (const Case& k :
       {Case{"http://127.0.0.1:8000", host(), path()}, Case{"", host(), path()},
        Case{"null", host(), path()}, Case{"brisko://localhost.evil", host(), path()},
        Case{ours, "evil.example:" + p, path()}, Case{ours, "127.0.0.1:1", path()},
        Case{ours, "127.0.0.1", path()},
        // The right origin and host without the service's token: any local process can send
        // those.
        Case{ours, host(), "/"}, Case{ours, host(), "/" + other_token},
        Case{ours, host(), path() + "/"}, Case{ours, host(), path() + "?x=1"},
        Case{ours, host(), path().substr(0, 32)}}) {
    Client client(service.port, k.origin, k.host, k.path);
    EXPECT_FALSE(client.open()) << k.origin << " " << k.host << " " << k.path;
    EXPECT_EQ(client.response.result_int(), 403) << k.origin << " " << k.host << " " << k.path;
  }
  brisko::camera::GlobalWebSocketManager second;
  ASSERT_TRUE(c::start_camera_ws_service(second, 0));
  EXPECT_NE(second.token, service.token) << "a token per start of the service";
}

TEST_F(FrameService, HandshakesNeverSentTakeNoPagePlaceAndRefusalsBarelyLog) {
  brisko::testing::TempDir logs;
  brisko::log::Config config;
  config.level = brisko::log::Level::Debug;
  config.to_stdout = false;
  config.folder = logs.path();
  brisko::log::configure(config);
  // Many connections that start a handshake and never finish it, and many refused ones.
  std::vector<std::unique_ptr<tcp::socket>> half_open;
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::address_v4::loopback(), service.port});
    asio::write(*s, asio::buffer(std::string("G")));
    half_open.push_back(std::move(s));
  }
  for (int i = 0; i < 40; ++i) {
    Client refused(service.port, "http://evil.example", host(), path());
    EXPECT_EQ(refused.response.result_int(), 403);
  }
  // The page still gets in, while they wait.
  Client page(service.port, "brisko://localhost", host(), path());
  EXPECT_TRUE(page.open()) << page.handshake_error.message();
  // And the waiting ones are sent away after a short while (a read ends when the server closes
  // the connection, or fails after a minute).
  timeval tv{60, 0};
  setsockopt(half_open[0]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  EXPECT_EQ(::recv(half_open[0]->native_handle(), &byte, 1, 0), 0);
  half_open.clear();
  ASSERT_TRUE(connections_at_most(1));
  brisko::log::configure(brisko::log::Config{});
  std::ifstream in(logs / "brisko.log");
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    lines += line.find("WebSocket 连接错误") != std::string::npos ? 1 : 0;
  }
  EXPECT_GT(lines, 0);
  EXPECT_LE(lines, 2 * c::kRefusalLogLines + 2) << "one line per refused connection";
}

TEST_F(FrameService, PingsAreAnsweredWithTheirPayloadAndTextIsIgnored) {
  Client client(service.port, "brisko://localhost", host(), path());
  ASSERT_TRUE(client.open());
  std::string pong;
  client.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  client.ws.text(true);
  client.ws.write(asio::buffer(std::string("hello")));
  client.ws.ping("abc");
  // The pong may come after a frame or two.
  for (int i = 0; i < 10 && pong.empty(); ++i) {
    auto [message, ec] = send_until_received(client, square_frame(16, 1));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(message.size(), 16u * 16 * 4 + 12) << "the text got no answer of its own";
  }
  EXPECT_EQ(pong, "abc");
}

TEST_F(FrameService, APageThatFallsBehindOrSendsTooMuchIsDisconnected) {
  {
    Client slow(service.port, "brisko://localhost", host(), path());
    ASSERT_TRUE(slow.open());
    const auto big = square_frame(1080, 9);
    // Nobody reads: the socket fills, a frame waits, the next one finds it waiting.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool subscribed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool now = service.sender->subscriber_count() != 0;
      if (subscribed && !now) break;
      subscribed = subscribed || now;
      service.sender->send(big);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(service.sender->subscriber_count(), 0u);
    beast::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) ec = slow.read().second;
    EXPECT_TRUE(ec) << "the connection ends after what was already sent";
  }
  {
    Client chatty(service.port, "brisko://localhost", host(), path());
    ASSERT_TRUE(chatty.open());
    chatty.ws.binary(true);
    chatty.ws.write(asio::buffer(std::string(c::kMaxIncomingMessage + 1, 'x')));
    auto [message, ec] = chatty.read();
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(chatty.ws.reason().code, websocket::close_code::too_big);
  }
}

TEST_F(FrameService, TheForwarderSendsSquareFramesUntilTheFeedCloses) {
  auto frames = std::make_shared<brisko::Channel<c::CameraFrame>>(30);
  c::forward_camera_frames(frames, service.sender, 1280, 720);
  auto px = std::make_shared<std::vector<uint8_t>>(640 * 360 * 4, 77);
  std::atomic<bool> done{false};
  std::thread feed([&] {
    while (!done) {
      frames->try_send(c::CameraFrame{px, 640, 360});
      frames->try_send(c::CameraFrame{px, 640, 359});  // a damaged frame is skipped
      std::this_thread::sleep_for(20ms);
    }
  });
  // A page that has not taken a frame when the next one comes is dropped and connects again, as
  // the camera page does: on a busy machine the first connections can fall behind.
  std::vector<uint8_t> message;
  beast::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    Client client(service.port, "brisko://localhost", host(), path());
    ASSERT_TRUE(client.open());
    std::tie(message, ec) = client.read();
  } while (ec && std::chrono::steady_clock::now() < deadline);
  done = true;
  feed.join();
  frames->close();
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(message.size(), 360u * 360 * 4 + 12);
  EXPECT_EQ(message[0], 77);
}

TEST_F(FrameService, ServesAtMostSixteenPagesAtOnce) {
  std::vector<std::unique_ptr<Client>> pages;
  for (int i = 0; i < c::kMaxConnections; ++i) {
    pages.push_back(std::make_unique<Client>(service.port, "brisko://localhost", host(), path()));
    ASSERT_TRUE(pages.back()->open()) << i;
  }
  Client one_more(service.port, "brisko://localhost", host(), path());
  EXPECT_FALSE(one_more.open());
  EXPECT_EQ(one_more.response.result_int(), 403);
  pages.pop_back();  // a page leaves: its place is free again
  ASSERT_TRUE(connections_at_most(c::kMaxConnections - 1));
  Client again(service.port, "brisko://localhost", host(), path());
  EXPECT_TRUE(again.open()) << again.handshake_error.message();
}

TEST(FrameServiceStart, ATakenPortLeavesTheServiceDownAndItsPortUnset) {
  brisko::runtime::start(2);
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  c::GlobalWebSocketManager service;
  auto r = c::start_camera_ws_service(service, taken.local_endpoint().port());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("WebSocket 服务启动失败: "), std::string::npos) << r.error();
  EXPECT_EQ(service.port, 0);
  EXPECT_EQ(service.sender, nullptr);
  EXPECT_EQ(service.server, nullptr);
}
