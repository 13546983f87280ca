// What the capture side hands to the encoding thread: pictures (yuv420p, or BGRA) with their
// time, over a queue bounded by frame count and by bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/channel.h"
#include "foundation/result.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "src/capture_recording/encoder/frame_buffer.h"

namespace brisko::capture_recording {

// Pixel buffers of frames that have been encoded, kept for the next frames of the recording.
// Frames of several megabytes are made on the capture thread and dropped on the encoding thread
// 30 to 60 times a second; given back to the system, each one comes back as fresh pages that
// the kernel has to fault in and clear (at 1080p30 about half a CPU second per recorded second).
// Reused, a buffer costs nothing after the first frames.
class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t max_buffers) : max_buffers_(max_buffers) {}

  // A buffer given back earlier (its contents are stale), or an empty one.
  FrameBuffer take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    FrameBuffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }

  // Keeps the buffer unless the pool is full (then it is freed).
  void give_back(FrameBuffer buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < max_buffers_) free_.push_back(std::move(buffer));
  }

  std::size_t free_buffers() {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  // Guards free_. Taken by the capture thread (taking a buffer) and whichever thread lets go
  // of a frame (giving one back).
  std::mutex mutex_;
  std::vector<FrameBuffer> free_;
  const std::size_t max_buffers_;
};

enum class FrameFormat {
  // One plane, B, G, R, A, rows `stride_bytes` apart.
  Bgra,
  // Three planes back to back: Y (`width` bytes a row), then U and V (`width / 2` bytes a row,
  // `height / 2` rows); width and height even. The encoder's own format, at 12 bits a pixel
  // against BGRA's 32.
  Yuv420p,
};

// The bytes a yuv420p picture of this (even) size takes.
constexpr std::size_t yuv420p_size(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 3 / 2;
}

// One captured picture with the cursor already drawn in; `time_s` is seconds since the
// recording started. A frame made from a pool's buffer gives the buffer back to it when the
// frame ends.
struct VideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameFormat format = FrameFormat::Bgra;
  // Bgra: bytes from one row to the next. Yuv420p: `width` (the planes are packed).
  std::uint32_t stride_bytes = 0;
  FrameBuffer pixels;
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
      format = other.format;
      stride_bytes = other.stride_bytes;
      pixels = std::move(other.pixels);
      time_s = other.time_s;
      pool = std::move(other.pool);
    }
    return *this;
  }
  ~VideoFrame() { recycle(); }

  // A frame whose bytes come from `pool` (a fresh buffer when it has none).
  static VideoFrame from_pool(std::shared_ptr<FrameBufferPool> pool) {
    VideoFrame f;
    if (pool) f.pixels = pool->take();
    f.pool = std::move(pool);
    return f;
  }

  // The start of plane `index` (0 for BGRA; 0 = Y, 1 = U, 2 = V for yuv420p) and its row length.
  std::uint8_t* plane(int index) {
    return const_cast<std::uint8_t*>(std::as_const(*this).plane(index));
  }
  const std::uint8_t* plane(int index) const {
    if (format == FrameFormat::Bgra || index == 0) return pixels.data();
    const std::size_t luma = std::size_t{width} * height;
    return pixels.data() + luma + (index == 2 ? luma / 4 : 0);
  }
  std::uint32_t plane_stride(int index) const {
    if (format == FrameFormat::Bgra) return stride_bytes;
    return index == 0 ? width : width / 2;
  }

  // Whether the buffer holds every row the size and format say (a converter reading the frame
  // stays inside it).
  bool is_complete() const {
    if (width == 0 || height == 0) return false;
    if (format == FrameFormat::Yuv420p) {
      return width % 2 == 0 && height % 2 == 0 && pixels.size() >= yuv420p_size(width, height);
    }
    return stride_bytes >= std::uint64_t{width} * 4 &&
           pixels.size() >= std::uint64_t{stride_bytes} * height;
  }

 private:
  void recycle() noexcept {
    if (pool && pixels.capacity() > 0) {
      try {
        pool->give_back(std::move(pixels));
      } catch (...) {
        // No room to keep it: the buffer is simply freed.
      }
    }
    pixels = {};
  }
};

// The queue's count capacity of a recording.
inline constexpr std::size_t kVideoQueueFrames = 240;
// The byte capacity: 1 GiB holds the 240 frames at 1080p (3.1 MB each in yuv420p), about 86 at
// 4K (12.4 MB), half as many BGRA ones. The count alone would let 240 8K frames (32 GB) pile up
// before the degraded stop; the bytes bound stops a recording whose encoder falls behind well
// before memory runs out.
inline constexpr std::size_t kVideoQueueBytes = std::size_t{1} << 30;

// A bounded queue of video frames: full when it holds `capacity_frames` frames or when one more
// frame would take it past `capacity_bytes` (a first frame always fits).
class VideoQueue {
 public:
  explicit VideoQueue(std::size_t capacity_frames = kVideoQueueFrames,
                      std::size_t capacity_bytes = kVideoQueueBytes)
      : channel_(capacity_frames), capacity_bytes_(capacity_bytes) {}

  SendStatus try_send(VideoFrame& frame) {
    const std::size_t size = frame.pixels.size();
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
    if (status == RecvStatus::Received) bytes_.fetch_sub(out.pixels.size());
    return status;
  }

  template <class Rep, class Period>
  RecvStatus recv_for(VideoFrame& out, std::chrono::duration<Rep, Period> timeout) {
    auto status = channel_.recv_for(out, timeout);
    if (status == RecvStatus::Received) bytes_.fetch_sub(out.pixels.size());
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
