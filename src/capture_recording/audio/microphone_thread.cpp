#include "src/capture_recording/audio/microphone_thread.h"

#include <chrono>
#include <vector>

#include "foundation/log.h"
#include "src/capture_recording/audio/noise_reduction.h"

namespace brisko::capture_recording {
namespace {

constexpr std::string_view kTarget = "recorder_lib::capture_recording";
// While no buffer comes, the thread looks this often whether the mixer is still there.
constexpr std::chrono::milliseconds kWait{200};

// Seconds from `start` (wall clock) to a monotonic-clock instant.
double seconds_since(std::chrono::system_clock::time_point start,
                     std::chrono::nanoseconds capture) {
  const auto age = std::chrono::steady_clock::now().time_since_epoch() - capture;
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  return std::chrono::duration<double>(wall - start).count();
}

}  // namespace

std::atomic<bool>& microphone_muted() {
  static std::atomic<bool> muted{false};
  return muted;
}

Status stop_microphone_capture() {
  microphone_muted().store(true);
  log::debug(kTarget, "🎤 停止麦克风捕获（切换到静音模式）");
  return ok();
}

Status start_microphone_capture() {
  microphone_muted().store(false);
  log::debug(kTarget, "🎤 开始麦克风捕获（恢复正常模式）");
  return ok();
}

bool is_microphone_muted() {
  return microphone_muted().load();
}

void microphone_thread(MicrophoneContext c) {
  auto control = c.feed_control;
  auto subscription = media::AudioInputFeed::subscribe(control);
  if (!subscription) {
    log::debug(kTarget, "🎤 麦克风音频源连接断开");
    return;
  }
  while (true) {
    media::AudioInputSamples buffer;
    const RecvStatus status = subscription->recv_for(buffer, kWait);
    if (status == RecvStatus::TimedOut) {
      if (c.mixer.is_closed()) {
        log::debug(kTarget, "🎤 麦克风音频源sink已关闭");
        return;
      }
      continue;
    }
    if (status != RecvStatus::Received) {
      log::debug(kTarget, "🎤 麦克风音频源连接断开");
      return;
    }
    // The buffer's first sample was captured at its capture instant (the monotonic clock, taken
    // back from when the sound server handed it over): its place on the recording's timeline.
    const double timestamp = seconds_since(c.start_time, buffer.info.capture.to_duration());
    const std::int64_t pts = media::seconds_to_us(timestamp);

    std::vector<std::uint8_t> data;
    if (microphone_muted().load(std::memory_order_relaxed)) {
      data.assign(buffer.data.size(), 0);
    } else {
      data = std::move(buffer.data);
      if (c.noise_suppression)
        denoise_microphone_buffer(data, c.format, c.info.sample_rate, c.info.channels);
    }
    auto frame = c.info.wrap_frame(data, pts);
    if (!frame) continue;
    if (!c.mixer.send({std::move(*frame), timestamp})) {
      log::debug(kTarget, "🎤 麦克风音频源sink已关闭");
      return;
    }
  }
}

}  // namespace brisko::capture_recording
