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

double wall_seconds(std::chrono::system_clock::time_point t) {
  const double s = std::chrono::duration<double>(t.time_since_epoch()).count();
  return s < 0 ? 0.0 : s;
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

bool is_microphone_muted() { return microphone_muted().load(); }

void microphone_thread(MicrophoneContext c) {
  auto control = c.feed_control;
  auto subscription = media::AudioInputFeed::subscribe(control);
  if (!subscription) {
    log::debug(kTarget, "🎤 麦克风音频源连接断开");
    return;
  }
  const double start_wall = wall_seconds(std::chrono::system_clock::now());
  std::optional<std::chrono::nanoseconds> anchor_capture;
  std::chrono::system_clock::time_point anchor_wall;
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
    const auto capture = buffer.info.capture.to_duration();
    if (!anchor_capture) {
      anchor_capture = capture;
      anchor_wall = std::chrono::system_clock::now();
    }
    std::chrono::nanoseconds elapsed{0};
    if (capture < *anchor_capture) {
      log::warn(kTarget, "⚠️ 麦克风时间戳计算失败，使用默认值");
    } else {
      elapsed = capture - *anchor_capture;
    }
    const auto wall = anchor_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    const double timestamp = wall_seconds(wall) - start_wall;
    const std::int64_t pts = media::seconds_to_us(std::chrono::duration<double>(elapsed).count());

    std::vector<std::uint8_t> data;
    if (microphone_muted().load(std::memory_order_relaxed)) {
      data.assign(buffer.data.size(), 0);
    } else {
      data = std::move(buffer.data);
      if (c.noise_suppression) denoise_microphone_buffer(data, c.format, c.info.sample_rate, c.info.channels);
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
