// The camera frame WebSocket service on 127.0.0.1: each connected page receives the newest
// square camera frame as one binary message (pixels, then bytes per row, height and width as
// little-endian u32). It runs on the asynchronous runtime.
//
// Only the application's own pages may connect: the opening handshake must carry the Origin
// of the pages and a Host of 127.0.0.1 or localhost at the service's port; anything else is
// answered 403. A page's messages are capped at 4 KiB and at most kMaxConnections pages are
// served at once.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime.h"
#include "src/models/camera/feed.h"

namespace brisko::models::camera {

inline constexpr uint16_t kCameraWsPort = 19191;
inline constexpr std::size_t kMaxIncomingMessage = 4096;
inline constexpr int kMaxConnections = 16;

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
  std::atomic<int> connections{0};
};

// Managed state `GlobalWebSocketManager`: the running service, its frame sender and port (0
// until the service listens).
struct GlobalWebSocketManager {
  std::mutex mutex;
  std::shared_ptr<CameraFrameServer> server;
  std::shared_ptr<FrameBroadcast> sender;
  uint16_t port = 0;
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

// Why a handshake request is refused, or nothing when it is accepted.
std::optional<std::string> handshake_refusal(std::string_view origin, std::string_view host,
                                             uint16_t port);

}  // namespace brisko::models::camera
