// What the capture side hands to the encoding thread: BGRA pictures with their time, over a queue
// bounded by frame count and by bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "src/utils/channel.h"
#include "src/utils/result.h"

namespace brisko::capture_recording {

// Pixel buffers of frames that have been encoded, kept for the next frames of the recording.
// Frames of several megabytes are made on the capture thread and dropped on the encoding thread
// 30 to 60 times a second; given back to the allocator, each one comes back as fresh pages that
// the kernel has to fault in and clear (at 1080p30 about half a CPU second per recorded second,
// and more peak memory). Reused, a buffer costs nothing after the first frames.
class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t max_buffers) : max_buffers_(max_buffers) {}

  // A buffer given back earlier (its contents are stale), or an empty one.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }

  // Keeps the buffer unless the pool is full (then it is freed).
  void give_back(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < max_buffers_) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
  const std::size_t max_buffers_;
};

// One captured picture: BGRA, 8 bits per channel, rows `stride_bytes` apart, the cursor already
// drawn in; `time_s` is seconds since the recording started. A frame made from a pool's buffer
// gives the buffer back to it when the frame ends.
struct VideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride_bytes = 0;
  std::vector<std::uint8_t> bgra;
  double time_s = 0.0;
  std::shared_ptr<FrameBufferPool> pool;

  VideoFrame() = default;
  VideoFrame(const VideoFrame&) = default;
  VideoFrame& operator=(const VideoFrame&) = default;
  VideoFrame(VideoFrame&&) noexcept = default;
  VideoFrame& operator=(VideoFrame&& other) noexcept {
    if (this != &other) {
      recycle();
      width = other.width;
      height = other.height;
      stride_bytes = other.stride_bytes;
      bgra = std::move(other.bgra);
      time_s = other.time_s;
      pool = std::move(other.pool);
    }
    return *this;
  }
  ~VideoFrame() { recycle(); }

 private:
  void recycle() noexcept {
    if (pool && bgra.capacity() > 0) {
      try {
        pool->give_back(std::move(bgra));
      } catch (...) {
        // No room to keep it: the buffer is simply freed.
      }
    }
    bgra = {};
  }
};

// The queue's count capacity of a recording.
inline constexpr std::size_t kVideoQueueFrames = 240;
// The byte capacity: 1 GiB holds about four seconds of 1080p frames (8.3 MB each) or one second
// of 4K at 30 fps. The count alone would let 240 8K frames (32 GB) pile up before the degraded
// stop; the bytes bound stops a recording whose encoder falls behind well before memory runs out.
inline constexpr std::size_t kVideoQueueBytes = std::size_t{1} << 30;

// A bounded queue of video frames: full when it holds `capacity_frames` frames or when one more
// frame would take it past `capacity_bytes` (a first frame always fits).
class VideoQueue {
 public:
  explicit VideoQueue(std::size_t capacity_frames = kVideoQueueFrames,
                      std::size_t capacity_bytes = kVideoQueueBytes)
      : channel_(capacity_frames), capacity_bytes_(capacity_bytes) {}

  SendStatus try_send(VideoFrame& frame) {
    const std::size_t size = frame.bgra.size();
    std::size_t queued = bytes_.fetch_add(size);
    if (queued > 0 && queued + size > capacity_bytes_) {
      bytes_.fetch_sub(size);
      return channel_.is_closed() ? SendStatus::Closed : SendStatus::Full;
    }
    auto status = channel_.try_send(frame);
    if (status != SendStatus::Sent) bytes_.fetch_sub(size);
    return status;
  }

  RecvStatus try_recv(VideoFrame& out) {
    auto status = channel_.try_recv(out);
    if (status == RecvStatus::Received) bytes_.fetch_sub(out.bgra.size());
    return status;
  }

  template <class Rep, class Period>
  RecvStatus recv_for(VideoFrame& out, std::chrono::duration<Rep, Period> timeout) {
    auto status = channel_.recv_for(out, timeout);
    if (status == RecvStatus::Received) bytes_.fetch_sub(out.bgra.size());
    return status;
  }

  std::size_t size() const { return channel_.size(); }
  std::size_t capacity() const { return channel_.capacity(); }
  std::size_t queued_bytes() const { return bytes_.load(); }
  std::size_t capacity_bytes() const { return capacity_bytes_; }
  void close() { channel_.close(); }
  bool is_closed() const { return channel_.is_closed(); }

 private:
  Channel<VideoFrame> channel_;
  const std::size_t capacity_bytes_;
  std::atomic<std::size_t> bytes_{0};
};

// The mixer's output: packed 32-bit float stereo frames at the recording's rate, pts in
// microseconds. Closed once the mixer has gone.
using AudioReceiver = media::Receiver<media::FramePtr>;

// The capture side's send: queues the frame, or, when the queue is full, sets the stop flag,
// tells the recording toolbar ("recording-auto-stopped-degraded") and fails with
// "视频队列已满，自动停止录制". A closed queue fails with "视频通道不可达".
Status enqueue_video_frame(VideoQueue& queue, VideoFrame frame, std::atomic<bool>& stop_flag);

}  // namespace brisko::capture_recording
