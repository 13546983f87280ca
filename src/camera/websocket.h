// The camera frame WebSocket service on 127.0.0.1: each connected page receives the newest
// square camera frame as one binary message (pixels, then bytes per row, height and width as
// little-endian u32). It runs on the asynchronous runtime.
//
// Only the application's own pages may connect: the opening handshake must ask for the path
// "/<token>" with the token made when the service started (handed to the pages only), carry the
// Origin of the pages and a Host of 127.0.0.1 or localhost at the service's port; anything else
// is answered 403. A handshake must arrive whole within kHandshakeTimeout. A page's messages are
// capped at 4 KiB and at most kMaxConnections pages are served at once (counted from their
// accepted handshake, so connections that never finish one take no page's place). Refusals and
// failed accepts are logged at most kRefusalLogLines times a minute.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log_budget.h"
#include "foundation/runtime.h"
#include "src/camera/feed.h"

namespace brisko::camera {

inline constexpr uint16_t kCameraWsPort = 19191;
inline constexpr std::size_t kMaxIncomingMessage = 4096;
inline constexpr int kMaxConnections = 16;
// A page sends its handshake at once; a connection still without one after this is closed.
inline constexpr std::chrono::seconds kHandshakeTimeout{3};
inline constexpr int kRefusalLogLines = 5;

// The port the service listens on: 19191, or BRISKO_CAMERA_WS_PORT when set (tests run
// several programs at once; 0 takes any free port).
uint16_t camera_ws_port_setting();

// A broadcast that holds one frame per subscriber. A subscriber that has not taken its frame
// when a newer one comes has lagged and is dropped.
class FrameBroadcast {
 public:
  using Slot =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, CameraFrame)>;
  struct Subscription {
    explicit Subscription(const boost::asio::any_io_executor& ex) : slot(ex, 1) {}
    Slot slot;
    std::atomic<bool> lagged{false};
    // Called (under the broadcast's lock) when this subscriber falls behind.
    std::function<void()> on_lagged;
  };

  std::shared_ptr<Subscription> subscribe(const boost::asio::any_io_executor& ex);
  void add(std::shared_ptr<Subscription> s);
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  // False when no page is subscribed (the frame is dropped).
  bool send(const CameraFrame& frame);
  std::size_t subscriber_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

struct CameraFrameServer {
  std::shared_ptr<FrameBroadcast> sender = std::make_shared<FrameBroadcast>();
  uint16_t port = 0;
  std::string token;                // the path's secret; set before the first connection
  std::atomic<int> connections{0};  // pages whose handshake was accepted and that are served
  log::LogBudget refusal_log{kRefusalLogLines, std::chrono::minutes(1)};
};

// Managed state `GlobalWebSocketManager`: the running service, its frame sender, port (0
// until the service listens) and token (the pages' path is "/<token>").
struct GlobalWebSocketManager {
  std::mutex mutex;
  std::shared_ptr<CameraFrameServer> server;
  std::shared_ptr<FrameBroadcast> sender;
  uint16_t port = 0;
  std::string token;
};

// Binds 127.0.0.1:`port` and starts serving. The state is filled only when the bind succeeded;
// a failure is logged and returned, and the state stays empty. A service already running is
// kept.
Status start_camera_ws_service(GlobalWebSocketManager& manager, uint16_t port);

// Forwards a feed's frames to the broadcast, cropped square and scaled to at most max_width,
// until the feed's frame channel closes. Runs on the runtime's blocking pool; returns at once.
void forward_camera_frames(std::shared_ptr<Channel<CameraFrame>> frames,
                           std::shared_ptr<FrameBroadcast> sender, uint32_t max_width,
                           uint32_t max_height);

// Why a handshake request for `target` is refused, or nothing when it is accepted.
std::optional<std::string> handshake_refusal(std::string_view target, std::string_view origin,
                                             std::string_view host, uint16_t port,
                                             std::string_view token);

}  // namespace brisko::camera
