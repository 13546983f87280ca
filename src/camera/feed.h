// The camera feed: lists the cameras, opens one by name in its best format and runs a thread
// that grabs frames, decodes them to RGBA and offers them on a bounded channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/channel.h"
#include "foundation/result.h"
#include "platform/camera/camera.h"

namespace brisko::camera {

namespace cam = brisko::platform::camera;

using CameraInfo = cam::CameraInfo;
using CameraFormatChoice = cam::FormatChoice;

// One decoded frame: RGBA, rows from the top, no padding, alpha 255; shared by every holder.
struct CameraFrame {
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline constexpr std::size_t kFrameChannelCapacity = 30;
// The pause after each frame.
inline constexpr std::chrono::milliseconds kFramePause{17};
// The longest wait for one frame, so a stop request is seen even from a camera that sends none.
inline constexpr std::chrono::milliseconds kGrabWait{1000};

struct FeedTiming {
  // How long start_camera_feed waits for the camera to open.
  std::chrono::milliseconds ready_wait{10'000};
};

// What one feed's thread and its owner share.
struct FeedChannels {
  Channel<int> stop{1};
  Channel<CameraFrame> frames{kFrameChannelCapacity};
  Channel<Status> ready{1};
  // Set once the thread has released the camera; `lost` holds why a device that went away
  // ended the feed on its own.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::string lost;
};

// A running feed. Dropping it closes the stop channel, which ends the feed at its next check.
class CameraFeedHandle {
 public:
  CameraFeedHandle(CameraInfo camera, std::shared_ptr<FeedChannels> channels);
  CameraFeedHandle(CameraFeedHandle&&) noexcept = default;
  CameraFeedHandle& operator=(CameraFeedHandle&& other) noexcept;
  CameraFeedHandle(const CameraFeedHandle&) = delete;
  CameraFeedHandle& operator=(const CameraFeedHandle&) = delete;
  ~CameraFeedHandle();

  const CameraInfo& camera() const { return camera_; }
  // A number of this feed, unique in the process.
  uint64_t id() const { return id_; }
  // Sends a stop request without waiting. Closed: the feed thread has already ended. Full: a
  // stop request is already waiting.
  SendStatus request_stop();
  // Another receiving end of the frame channel (for the forwarder).
  std::shared_ptr<Channel<CameraFrame>> frames() const;
  // Waits up to `timeout` for the thread to release the camera; true when it has.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // The shared channels (so a watcher can outlive the handle).
  std::shared_ptr<FeedChannels> channels() const { return channels_; }

 private:
  void close();
  CameraInfo camera_;
  std::shared_ptr<FeedChannels> channels_;
  uint64_t id_ = 0;
};

// The names of all cameras in enumeration order; [] when enumeration fails.
std::vector<std::string> list_cameras_impl();

// The first camera whose name is `name` byte for byte.
Result<CameraInfo> query_camera_by_name(const std::string& name);

// The capture format: rate >= 30 and both sides below 2000 when any qualify (else all), then
// highest rate, aspect ratio nearest 16:9, fewest pixels, camera's order.
std::optional<CameraFormatChoice> choose_format(const std::vector<CameraFormatChoice>& formats);

// Starts a feed for the camera `name` and waits (blocking, up to timing.ready_wait) for it to
// open. Call it off the runtime's workers (run_blocking).
Result<CameraFeedHandle> start_camera_feed(const std::string& name, FeedTiming timing = {});

// The feed thread's body.
void camera_feed_loop(CameraInfo camera, std::shared_ptr<FeedChannels> channels);

}  // namespace brisko::camera
