/*
 * Runs one camera on its own thread and hands decoded RGBA frames to whoever reads the channel.
 * The opener finds the camera by name, starts the thread and waits for a single report: running,
 * or the reason it failed. The handle and the thread share the channels, so either may go first.
 * Closing or dropping the handle asks the thread to stop without waiting for it; to know that the
 * camera is free, request a stop and then wait for the end while still holding the handle.
 */
#include "src/camera/feed.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace brisko::camera {
namespace {

constexpr std::string_view kTarget = "recorder_lib::models::camera::feed";
constexpr std::string_view kCommandsTarget = "recorder_lib::models::camera::commands";

const std::vector<cam::FrameFormat> kAcceptable = {cam::FrameFormat::Mjpeg, cam::FrameFormat::Yuyv,
                                                   cam::FrameFormat::Nv12, cam::FrameFormat::Rgb,
                                                   cam::FrameFormat::Bgr};

// Atomic because handles may be made on several threads at once.
std::atomic<uint64_t> g_next_id{1};

// Does not block, so the feed goes on even when the opener has stopped waiting.
void report(FeedChannels& ch, Status status) {
  (void)ch.ready.try_send(std::move(status));
}

// Runs when the thread leaves, whatever the way: the camera is released by then.
struct EndOfFeed {
  std::shared_ptr<FeedChannels> ch;
  ~EndOfFeed() {
    ch->frames.close();
    ch->ready.close();
    ch->stop.close();
    {
      // The flag is set under the mutex so that a waiter cannot miss the notice between its check
      // and its sleep.
      std::lock_guard lock(ch->mutex);
      ch->ended = true;
    }
    ch->ended_cv.notify_all();
  }
};

}  // namespace

CameraFeedHandle::CameraFeedHandle(CameraInfo camera, std::shared_ptr<FeedChannels> channels)
    : camera_(std::move(camera)), channels_(std::move(channels)), id_(g_next_id++) {}

// The feed held so far is asked to stop before the other one is taken over. The id moves along
// with it, so it names the feed and not the variable. Without the self check, assigning a handle
// to itself would stop its feed.
CameraFeedHandle& CameraFeedHandle::operator=(CameraFeedHandle&& other) noexcept {
  if (this != &other) {
    close();
    camera_ = std::move(other.camera_);
    channels_ = std::move(other.channels_);
    id_ = other.id_;
  }
  return *this;
}

CameraFeedHandle::~CameraFeedHandle() {
  close();
}

// Can be called again without harm. Afterwards wait_ended returns true at once, even if the thread
// is still running.
void CameraFeedHandle::close() {
  if (channels_) channels_->stop.close();
  channels_.reset();
}

// Keeps the channels, unlike close, so the end can still be waited for.
SendStatus CameraFeedHandle::request_stop() {
  if (!channels_) return SendStatus::Closed;
  return channels_->stop.try_send(1);
}

std::shared_ptr<Channel<CameraFrame>> CameraFeedHandle::frames() const {
  if (!channels_) return nullptr;
  // Points at the frames but owns the whole set of channels, so a reader may keep it after the
  // handle is gone.
  return std::shared_ptr<Channel<CameraFrame>>(channels_, &channels_->frames);
}

bool CameraFeedHandle::wait_ended(std::chrono::milliseconds timeout) const {
  if (!channels_) return true;
  std::unique_lock lock(channels_->mutex);
  // The condition also covers a feed that ended before the call; false means the time ran out.
  return channels_->ended_cv.wait_for(lock, timeout, [&] { return channels_->ended; });
}

std::vector<std::string> list_cameras_impl() {
  std::vector<std::string> names;
  // A failed query looks the same as having no cameras: the list is empty.
  if (auto list = cam::enumerate()) {
    for (const auto& c : *list) names.push_back(c.name);
  }
  log::debug(kCommandsTarget, "📷 找到 {} 个摄像头", names.size());
  return names;
}

Result<CameraInfo> query_camera_by_name(const std::string& name) {
  auto list = cam::enumerate();
  if (!list) return fail("Failed to query cameras: " + list.error());
  // With two cameras of the same name, the first one found is used.
  for (const auto& c : *list) {
    if (c.name == name) return c;
  }
  return fail("Camera '" + name + "' not found");
}

// Rate comes first, then closeness to 16:9, then the smaller picture. From 1920x1080 and 1280x720
// at 30 fps it takes 1280x720, as both have the same ratio; a 640x480 at 60 fps would beat both.
std::optional<CameraFormatChoice> choose_format(const std::vector<CameraFormatChoice>& formats) {
  if (formats.empty()) return std::nullopt;
  std::vector<CameraFormatChoice> candidates;
  for (const auto& f : formats) {
    if (f.frame_rate > 29 && f.width <= 1999 && f.height <= 1999) candidates.push_back(f);
  }
  // When nothing passes the limits, for example a camera with 15 fps at most, all formats compete.
  if (candidates.empty()) candidates = formats;
  auto ratio_distance = [](const CameraFormatChoice& f) {
    return std::fabs(static_cast<float>(f.width) / static_cast<float>(f.height) - 1.7777778f);
  };
  // Stable, so formats equal in all three respects keep the camera's own order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    if (a.frame_rate != b.frame_rate) return a.frame_rate > b.frame_rate;
    const float da = ratio_distance(a), db = ratio_distance(b);
    // A ratio that is not a number compares equal to every other.
    if (!std::isnan(da) && !std::isnan(db) && da != db) return da < db;
    return a.width * a.height < b.width * b.height;
  });
  return candidates.front();
}

void camera_feed_loop(CameraInfo camera, std::shared_ptr<FeedChannels> ch) {
  // Must stay declared before the device: locals are destroyed in reverse order, so on every
  // return the camera is released before the end is announced.
  EndOfFeed end_of_feed{ch};
  std::unique_ptr<cam::Device> device;
  {
    // A temporary camera at the highest rate, to read the formats.
    auto temporary = cam::open(camera, {cam::Request::Kind::HighestFrameRate, {}, kAcceptable});
    // Each failure is reported before returning; otherwise the opener would only see the ready
    // channel close and not learn why.
    if (!temporary) {
      report(*ch, fail("Failed to create temporary camera: " + temporary.error()));
      return;
    }
    // 2.-5. The formats, and the best of them.
    auto formats = (*temporary)->compatible_formats();
    if (!formats) {
      report(*ch, fail("Failed to enumerate camera formats: " + formats.error()));
      return;
    }
    const auto chosen = choose_format(*formats);
    if (!chosen) {
      report(*ch, fail("No camera formats available"));
      return;
    }
    log::debug(kTarget, "🎯 摄像头格式: {}x{} {} @ {}fps", chosen->width, chosen->height,
               cam::format_name(chosen->format), chosen->frame_rate);
    // The camera in that format; the temporary one is released after this call.
    auto opened = cam::open(camera, {cam::Request::Kind::Exact, *chosen, kAcceptable});
    temporary->reset();
    if (!opened) {
      report(*ch, fail("Failed to create camera with selected format: " + opened.error()));
      return;
    }
    device = std::move(*opened);
  }
  // The stream; its failure is the answer.
  if (auto r = device->open_stream(); !r) {
    report(*ch, fail("Failed to open camera stream: " + r.error()));
    return;
  }
  // Running: the opener learns it, then frames flow until the end is asked for.
  report(*ch, ok());

  while (true) {
    int request = 0;
    // Checked once per round, so a stop may first have to wait for a grab and a pause.
    if (ch->stop.try_recv(request) != RecvStatus::Empty) break;  // a request, or no sender left
    auto grabbed = device->grab(kGrabWait);
    if (!grabbed) {
      // Only a lost device ends the feed. Other grab errors are logged and tried again after the
      // pause.
      if (grabbed.error().kind == cam::GrabError::Kind::Lost) {
        // The device has gone: nothing more will come, so the feed ends and says why.
        log::error(kTarget, "❌ 摄像头已断开: {}", grabbed.error().text);
        std::lock_guard lock(ch->mutex);
        // Written before the end is announced, so whoever waits for the end can then read the
        // reason.
        ch->lost = grabbed.error().text.empty() ? "device lost" : grabbed.error().text;
        break;
      }
      log::warn(kTarget, "⚠️ 获取帧失败: {}", grabbed.error().text);
    } else if (auto rgba = cam::decode_to_rgba(*grabbed); !rgba) {
      log::warn(kTarget, "⚠️ 解码帧失败: {}", rgba.error());
    } else if (rgba->pixels.size() < static_cast<std::size_t>(rgba->width) * rgba->height * 4) {
      // RGBA takes four bytes a pixel, so 640x480 needs 1,228,800 bytes. A shorter frame is
      // dropped, because a reader going by width and height would run past its end.
      log::warn(kTarget, "⚠️ 解码帧失败: {}", "decoded data is short");
    } else {
      CameraFrame frame{std::make_shared<const std::vector<uint8_t>>(std::move(rgba->pixels)),
                        rgba->width, rgba->height};
      (void)ch->frames.try_send(frame);  // a full or unread channel drops the frame
    }
    // Also follows a failed grab or decode, so a camera that fails at once does not keep the
    // thread spinning.
    std::this_thread::sleep_for(kFramePause);
  }
  device.reset();  // releases the camera and stops its stream
}

Result<CameraFeedHandle> start_camera_feed(const std::string& name, FeedTiming timing) {
  auto camera = query_camera_by_name(name);
  if (!camera) return fail(camera.error());
  auto ch = std::make_shared<FeedChannels>();
  // Made before the thread starts, so each failed return below drops it and thereby tells the
  // thread to stop.
  CameraFeedHandle handle(*camera, ch);
  threads::start("camera-feed", camera_feed_loop, *camera, ch).detach();
  Status report;
  // The wait counts from the start of the thread; the search by name above is not part of it.
  switch (ch->ready.recv_for(report, timing.ready_wait)) {
    case RecvStatus::Received:
      if (!report) return fail(report.error());
      return handle;
    case RecvStatus::TimedOut:
      // The handle goes, so the feed ends as soon as its camera answers.
      return fail(
          fmt::format("Failed to receive ready signal: the camera did not open within {:g} s",
                      static_cast<double>(timing.ready_wait.count()) / 1000.0));
    // Reached when the channel closes with no report to receive.
    default:
      return fail("Failed to receive ready signal: receiving on a closed channel");
  }
}

}  // namespace brisko::camera
