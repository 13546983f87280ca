/*
 * Two loops that each sit between a pair of media channels and pass on audio frames with their
 * timestamps. One brings frames to a target sample rate through libswresample, building a
 * converter when the input rate changes; the other moves messages across untouched. Both block on
 * the input and end when it yields nothing more or the output refuses a send.
 */
#include "src/capture_recording/audio/adapters.h"

#include <memory>
#include <optional>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "foundation/log.h"
#include "libs/media/av_error.h"

namespace brisko::capture_recording {
namespace {

constexpr std::string_view kTarget = "recorder_lib::capture_recording";

struct SwrDeleter {
  // swr_free takes the pointer's address and nulls it; here that is only the parameter copy.
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

}  // namespace

std::int32_t system_audio_resampler_thread(media::Receiver<media::TimestampedFrame> input,
                                           media::Sender<media::TimestampedFrame> output,
                                           std::uint32_t target_rate) {
  SwrPtr converter;
  std::optional<int> last_rate;
  // Counts every message received, including those without a frame or that fail to convert.
  std::int32_t counter = 0;
  while (auto msg = input.recv()) {
    ++counter;
    AVFrame* in = msg->frame.get();
    if (!in) continue;
    const int rate = in->sample_rate;
    if (!last_rate || *last_rate != rate) {
      log::debug(kTarget, "🔊 检测到系统音频采样率变化: {} -> {} Hz",
                 last_rate ? fmt::format("Some({})", *last_rate) : std::string("None"), rate);
      last_rate = rate;
      // A converter is built for one input rate; with none, a frame takes the pass-through branch
      // below.
      converter.reset();
      if (static_cast<std::uint32_t>(rate) == target_rate) {
        log::debug(kTarget, "✅ 系统音频采样率匹配 ({} Hz)，无需重采样", rate);
      } else {
        log::debug(kTarget, "🔄 创建系统音频重采样器: {} Hz -> {} Hz", rate, target_rate);
        AVChannelLayout stereo;
        av_channel_layout_default(&stereo, 2);
        SwrContext* raw = nullptr;
        int rc =
            swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, static_cast<int>(target_rate),
                                &stereo, static_cast<AVSampleFormat>(in->format), rate, 0, nullptr);
        // Owned before rc is checked, so a context whose swr_init fails is still freed.
        SwrPtr candidate(raw);
        if (rc >= 0) rc = swr_init(candidate.get());
        if (rc < 0) {
          log::error(kTarget, "❌ 创建系统音频重采样器失败: {}", media::av_error_text(rc));
          continue;
        }
        converter = std::move(candidate);
        log::debug(kTarget, "✅ 系统音频重采样器创建成功");
      }
    }
    if (converter) {
      // For example, 1024 samples at 44100 Hz become about 1114 at 48000 Hz, fewer at first while
      // the filter fills.
      media::FramePtr out(av_frame_alloc());
      out->format = AV_SAMPLE_FMT_FLT;
      av_channel_layout_default(&out->ch_layout, 2);
      out->sample_rate = static_cast<int>(target_rate);
      // No buffer yet: the converter sizes the frame for everything it can deliver now (its
      // buffered delay included).
      const int rc = swr_convert_frame(converter.get(), out.get(), in);
      if (rc < 0) {
        // Warns only when the failing frame is number 1, 101, 201 and so on.
        if (counter % 100 == 1)
          log::warn(kTarget, "⚠️ 系统音频重采样失败 (帧 #{}): {}", counter,
                    media::av_error_text(rc));
        continue;
      }
      // The converter may keep all the input buffered and deliver nothing yet.
      if (out->nb_samples == 0) continue;
      if (!output.send({std::move(out), msg->time})) break;
    } else {
      if (!output.send({std::move(msg->frame), msg->time})) break;
    }
  }
  log::debug(kTarget, "🔊 系统音频适配器线程退出，共处理 {} 帧", counter);
  return counter;
}

void system_audio_adapter_thread(media::Receiver<media::TimestampedFrame> input,
                                 media::Sender<media::TimestampedFrame> output) {
  while (auto msg = input.recv()) {
    if (!output.send(std::move(*msg))) break;
  }
  log::debug(kTarget, "🔊 WASAPI 转换适配器线程退出");
}

}  // namespace brisko::capture_recording
