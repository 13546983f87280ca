/*
 * Turns captured packets of interleaved float samples into stereo audio frames, dates them against
 * the recording's start and hands them to a channel while keeping totals. A capturer takes the
 * timestamp from seconds_since, the frame from stereo_frame_from_float, and passes both to
 * LoopbackDelivery::send. start_loop comes before the first send because it arms the statistics
 * timer, and finish comes last because it reports the totals that send built up.
 */
#include "src/capture_recording/loopback/loopback.h"

#include <algorithm>
#include <cstring>

#include "foundation/log.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace brisko::capture_recording::loopback {

media::FramePtr stereo_frame_from_float(std::span<const float> samples, int channels,
                                        std::uint32_t rate, std::int64_t pts, bool silent) {
  if (channels <= 0) return nullptr;
  // Integer division drops an incomplete last sample frame: 7 floats of 2 channels give 3 frames,
  // so the loops below never read past the span.
  const int count = static_cast<int>(samples.size() / static_cast<std::size_t>(channels));
  media::FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->nb_samples = count;
  av_channel_layout_default(&frame->ch_layout, 2);
  frame->sample_rate = static_cast<int>(rate);
  frame->pts = pts;
  // An empty packet gives a frame with its format, rate and pts set but no sample buffer, so
  // data[0] must not be read when nb_samples is 0.
  if (count == 0) return frame;
  // The buffer size is worked out from format, nb_samples and ch_layout, so all three have to be
  // set before this call.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  auto* out = reinterpret_cast<float*>(frame->data[0]);
  if (silent) {
    // One stereo frame is two 4-byte floats, hence 8 bytes; 480 frames take 3840.
    std::memset(out, 0, static_cast<std::size_t>(count) * 8);
    return frame;
  }
  if (channels == 2) {
    std::memcpy(out, samples.data(), static_cast<std::size_t>(count) * 8);
  } else if (channels == 1) {
    for (int i = 0; i < count; ++i)
      out[2 * i] = out[2 * i + 1] = samples[static_cast<std::size_t>(i)];
  } else {
    const float k = 0.707f;
    for (int i = 0; i < count; ++i) {
      const float* s =
          samples.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels);
      // s[3] is never read. With six channels all at 0.5, each side is 0.5 + 0.707 * 0.5 + 0.707 *
      // 0.5 = 1.207, which the limit below brings to 1.0.
      float left = s[0] + k * s[2] + (channels >= 5 ? k * s[4] : 0.0f);
      float right = s[1] + k * s[2] + (channels >= 6 ? k * s[5] : 0.0f);
      out[2 * i] = std::min(std::max(left, -1.0f), 1.0f);
      out[2 * i + 1] = std::min(std::max(right, -1.0f), 1.0f);
    }
  }
  return frame;
}

double seconds_since(std::chrono::system_clock::time_point start,
                     std::chrono::nanoseconds capture_time) {
  // The packet's age on the monotonic clock, taken off the wall clock now.
  const auto age = std::chrono::steady_clock::now().time_since_epoch() - capture_time;
  // Subtracting the age dates the packet by its capture, not its processing: a packet 20 ms old,
  // handled 10 s after `start`, gets 9.98. `capture_time` must count from the steady clock's epoch
  // or the age is meaningless.
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
  return std::chrono::duration<double>(wall - start).count();
}

namespace {
// Statistics are logged at most this often while packets arrive.
constexpr std::chrono::seconds kStatsEvery{5};
}  // namespace

LoopbackDelivery::LoopbackDelivery(media::Sender<media::TimestampedFrame>& sender,
                                   std::string_view target, std::string_view label,
                                   std::string_view icon)
    : sender_(sender), target_(target), label_(label), icon_(icon) {}

void LoopbackDelivery::start_loop() {
  stats_timer_ = std::chrono::steady_clock::now();
  log::debug(target_, "{} {}: 开始捕获循环", icon_, label_);
}

bool LoopbackDelivery::send(media::FramePtr frame, double timestamp, std::uint32_t sample_rate) {
  // Read before the frame is moved into the channel, since `frame` is empty afterwards. The caller
  // must pass a non-null frame.
  const int count = frame->nb_samples;
  // A failed send returns before any counter changes, so the totals and sent_until_ cover
  // delivered frames only.
  if (!sender_.send({std::move(frame), timestamp})) {
    log::warn(target_, "⚠️ {}: 音频通道已关闭", label_);
    log::error(target_, "❌ {}: 捕获音频包失败: 音频通道已关闭", label_);
    return false;
  }
  ++packets_;
  sample_frames_ += static_cast<std::uint64_t>(count);
  last_timestamp_ = timestamp;
  // 480 samples at 48000 Hz stamped 2.00 end at 2.01. Raising the rate to at least 1 avoids a
  // division by zero.
  sent_until_ = timestamp + static_cast<double>(count) / std::max<std::uint32_t>(sample_rate, 1);
  if (std::chrono::steady_clock::now() - stats_timer_ >= kStatsEvery) {
    log::debug(target_, "{} {}: 已捕获 {} 帧, {} 样本, {:.2f} 秒音频, 当前时间戳: {:.3f}s", icon_,
               label_, packets_, sample_frames_,
               static_cast<double>(sample_frames_) / std::max<std::uint32_t>(sample_rate, 1),
               last_timestamp_);
    stats_timer_ = std::chrono::steady_clock::now();
  }
  return true;
}

void LoopbackDelivery::clock_behind(double timestamp) const {
  log::error(target_, "❌ {}: 捕获音频包失败: 计算时间戳失败: clock is {:.3f}s behind", label_,
             -timestamp);
}

void LoopbackDelivery::finish(bool stopped, std::uint32_t sample_rate) const {
  if (stopped) log::debug(target_, "🛑 {}: 收到停止信号", label_);
  log::debug(target_, "✅ {}: 捕获完成 - 总帧数: {}, 总样本数: {}, 总时长: {:.2f} 秒", label_,
             packets_, sample_frames_,
             static_cast<double>(sample_frames_) / std::max<std::uint32_t>(sample_rate, 1));
}

}  // namespace brisko::capture_recording::loopback
