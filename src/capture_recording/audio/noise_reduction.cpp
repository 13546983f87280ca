/*
 * Reduces microphone noise in place, in blocks of 10 ms. A buffer enters as bytes, is treated as
 * interleaved floats and cut into blocks; each channel of a block passes through its own
 * suppressor at 48 kHz, between two converters if the device has another rate. Converters and
 * suppressors are process-wide and carry history, so consecutive buffers should belong to one
 * stream, in order. Two mutexes guard them, with the converters' mutex taken first.
 */
#include "src/capture_recording/audio/noise_reduction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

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
// Tied to `kFrame`: 480 samples at 48000 Hz are the 10 ms that one `ProcessStream` call takes.
constexpr std::uint32_t kSuppressorRate = 48000;
constexpr int kFrame = NoiseSuppressor::kFrameSamples;
// The suppressor works in the 16-bit range; samples are scaled by this on the way in and by
// its inverse (2^-15) on the way out.
constexpr float kScale = 32768.0f;

// Bridges two sample ranges: callers pass the 16-bit range, while WebRTC's float interface expects
// -1 to 1. An input of 16384 goes in as 0.5 and is scaled back afterwards.
class WebRtcNoiseSuppressor final : public NoiseSuppressor {
 public:
  WebRtcNoiseSuppressor() : apm_(webrtc::AudioProcessing::Create()) {
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm_->noise_suppression()->Enable(true);
  }
  void process_frame(const float* input, float* output) override {
    float in[kFrame];
    for (int i = 0; i < kFrame; ++i) in[i] = input[i] / kScale;
    const float* src[1] = {in};
    float out[kFrame];
    float* dst[1] = {out};
    const webrtc::StreamConfig config(kSuppressorRate, 1);
    if (apm_->ProcessStream(src, config, config, dst) != webrtc::AudioProcessing::kNoError) {
      // On an error the input becomes the output, so the caller never reads an unfilled frame.
      std::copy_n(input, kFrame, output);
      return;
    }
    for (int i = 0; i < kFrame; ++i) output[i] = out[i] * kScale;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
};

struct SwrDeleter {
  // `swr_free` wants the address of the pointer and nulls it; here that is the by-value parameter.
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// Converters for one rate and channel count. They are stored only once both exist, so a filled
// `g_resamplers` has no null member.
struct Resamplers {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SwrPtr to_48k;
  SwrPtr from_48k;
};
// `per_channel` holds one suppressor per channel, because each keeps the history of a single mono
// signal. `primed` turns true with the first buffer that holds a full block.
struct Denoisers {
  std::vector<std::unique_ptr<NoiseSuppressor>> per_channel;
  std::uint16_t channels = 0;
  bool primed = false;
};

std::mutex g_resamplers_mutex;  // guards g_resamplers; taken before g_denoisers_mutex
std::optional<Resamplers> g_resamplers;
std::mutex g_denoisers_mutex;  // guards g_denoisers
std::optional<Denoisers> g_denoisers;

// Layout and packed float format are the same on both sides, so only the rate changes. Returns
// null and fills `error` on failure.
SwrPtr make_swr(int in_rate, int out_rate, int channels, std::string& error) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, out_rate, &layout,
                               AV_SAMPLE_FMT_FLT, in_rate, 0, nullptr);
  // Takes ownership before `rc` is tested, so a context whose init fails is freed too.
  SwrPtr s(raw);
  if (rc >= 0) rc = swr_init(s.get());
  if (rc < 0) {
    error = media::av_error_text(rc);
    return nullptr;
  }
  return s;
}

// Runs every channel of one interleaved 480-sample-per-channel block through its suppressor.
void suppress_block(float* block, std::uint16_t channels, Denoisers& d) {
  float in[kFrame], out[kFrame];
  for (std::uint16_t c = 0; c < channels; ++c) {
    // Picks one channel out of the interleaved block: in stereo, sample 3 of channel 1 is
    // `block[7]`.
    for (int i = 0; i < kFrame; ++i) in[i] = block[i * channels + c] * kScale;
    d.per_channel[c]->process_frame(in, out);
    for (int i = 0; i < kFrame; ++i) block[i * channels + c] = out[i] * (1.0f / kScale);
  }
}

// `count` covers all channels together, so 10 ms of 48 kHz stereo is 960. Whatever makes this
// return early leaves the samples as they were.
void denoise_float(float* samples, std::size_t count, std::uint32_t rate, std::uint16_t channels) {
  std::unique_lock resample_lock(g_resamplers_mutex);
  if (rate == kSuppressorRate) {
    // Dropped at 48 kHz, so a later return to another rate starts with new converters and no stale
    // history.
    g_resamplers.reset();
  } else if (!g_resamplers || g_resamplers->rate != rate || g_resamplers->channels != channels) {
    // Keyed by rate and channel count: a different microphone gets converters of its own.
    g_resamplers.reset();
    std::string error;
    SwrPtr to = make_swr(static_cast<int>(rate), kSuppressorRate, channels, error);
    if (!to) {
      log::error(kTarget, "❌ 创建重采样器失败（原始→48kHz）: {}", error);
      // `g_resamplers` is empty at this point, so the next buffer tries again.
      return;
    }
    SwrPtr from = make_swr(kSuppressorRate, static_cast<int>(rate), channels, error);
    if (!from) {
      log::error(kTarget, "❌ 创建重采样器失败（48kHz→原始）: {}", error);
      return;
    }
    g_resamplers = Resamplers{rate, channels, std::move(to), std::move(from)};
    log::debug(kTarget, "🔄 重采样器初始化完成：{} Hz ↔ 48000 Hz, 声道数: {}", rate, channels);
  }
  // The 48 kHz path no longer needs the converters. At other rates the lock stays held to the end,
  // because the loop below uses them.
  if (rate == kSuppressorRate) resample_lock.unlock();

  std::lock_guard denoise_lock(g_denoisers_mutex);
  // Keyed by channel count alone: the suppressors always work at 48 kHz, so a new rate keeps their
  // history. A new set starts unprimed.
  if (!g_denoisers || g_denoisers->channels != channels) {
    Denoisers d;
    d.channels = channels;
    for (std::uint16_t c = 0; c < channels; ++c) d.per_channel.push_back(make_noise_suppressor());
    g_denoisers = std::move(d);
    log::debug(kTarget, "🎤 降噪器已初始化，声道数: {}", channels);
  }
  Denoisers& d = *g_denoisers;

  if (rate == kSuppressorRate) {
    const std::size_t chunk = static_cast<std::size_t>(channels) * kFrame;
    if (count < chunk) return;
    // The first buffer with a full block passes unchanged as a whole; shorter ones return above
    // without priming.
    if (!d.primed) {
      d.primed = true;
      return;
    }
    // Only whole blocks are processed: of 1500 stereo samples the first 960 are, and the last 540
    // stay as they were.
    for (std::size_t start = 0; start + chunk <= count; start += chunk)
      suppress_block(samples + start, channels, d);
    return;
  }

  const int per_chunk = static_cast<int>(rate / 100);
  const std::size_t chunk =
      static_cast<std::size_t>(channels) * static_cast<std::size_t>(per_chunk);
  // A rate below 100 makes `per_chunk` 0, and the loop below would then never advance.
  if (chunk == 0 || count < chunk) return;
  if (!d.primed) {
    d.primed = true;
    return;
  }
  std::vector<float> work(static_cast<std::size_t>(channels) * kFrame, 0.0f);
  // Room for what the converters may hold back and return later.
  std::vector<float> converted(static_cast<std::size_t>(channels) * kFrame * 4);
  std::vector<float> back(chunk * 4);
  for (std::size_t start = 0; start + chunk <= count; start += chunk) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(samples + start);
    auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
    // swresample counts samples per channel, hence the division of the buffer size by `channels`.
    const int got = swr_convert(g_resamplers->to_48k.get(), &out,
                                static_cast<int>(converted.size() / channels), &in, per_chunk);
    // No output means an error or a converter still holding its input; the chunk keeps its
    // original sound.
    if (got <= 0) continue;
    const std::size_t total = static_cast<std::size_t>(got) * channels;
    const std::size_t take = std::min(total, work.size());
    std::copy_n(converted.data() + (total - take), take, work.data());
    suppress_block(work.data(), channels, d);
    const auto* win = reinterpret_cast<const std::uint8_t*>(work.data());
    auto* bout = reinterpret_cast<std::uint8_t*>(back.data());
    const int returned = swr_convert(g_resamplers->from_48k.get(), &bout,
                                     static_cast<int>(back.size() / channels), &win, kFrame);
    if (returned <= 0) continue;
    // Capped at one chunk so that a longer return cannot overwrite the next chunk before it has
    // been read.
    const std::size_t n = std::min(static_cast<std::size_t>(returned) * channels, chunk);
    std::copy_n(back.data(), n, samples + start);
  }
}

}  // namespace

std::unique_ptr<NoiseSuppressor> make_noise_suppressor() {
  return std::make_unique<WebRtcNoiseSuppressor>();
}

void denoise_microphone_buffer(std::span<std::uint8_t> bytes, media::DeviceSampleFormat format,
                               std::uint32_t sample_rate, std::uint16_t channels) {
  // Zero channels would later divide by zero.
  if (channels == 0 || sample_rate == 0) return;
  if (format == media::DeviceSampleFormat::F32) {
    denoise_float(reinterpret_cast<float*>(bytes.data()), bytes.size() / 4, sample_rate, channels);
    return;
  }
  if (format != media::DeviceSampleFormat::I16 && format != media::DeviceSampleFormat::U16) return;
  // 16-bit samples go through the suppressor as floats and come back rounded and clamped.
  const bool is_unsigned = format == media::DeviceSampleFormat::U16;
  const std::size_t count = bytes.size() / 2;
  std::vector<float> f(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t raw;
    // Copied bytewise, since the span promises no 16-bit alignment.
    std::memcpy(&raw, bytes.data() + 2 * i, 2);
    // Unsigned silence lies at 32768: raw 40960 becomes 8192, then 0.25, and returns as 8192 +
    // 32768 = 40960. A 16-bit value fits a float exactly, so samples left unprocessed come back
    // identical.
    const int v = is_unsigned ? static_cast<int>(raw) - 32768 : static_cast<std::int16_t>(raw);
    f[i] = static_cast<float>(v) / kScale;
  }
  denoise_float(f.data(), count, sample_rate, channels);
  for (std::size_t i = 0; i < count; ++i) {
    // Full scale needs the clamp: 1.0 gives 32768, one above the largest signed value.
    const long v = std::clamp(std::lround(f[i] * kScale), -32768L, 32767L);
    const std::uint16_t raw = is_unsigned
                                  ? static_cast<std::uint16_t>(v + 32768)
                                  : static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    std::memcpy(bytes.data() + 2 * i, &raw, 2);
  }
}

void reset_noise_reduction() {
  // Same order as in `denoise_float`; the reverse could deadlock with a buffer in progress.
  std::lock_guard a(g_resamplers_mutex);
  std::lock_guard b(g_denoisers_mutex);
  g_resamplers.reset();
  g_denoisers.reset();
}

}  // namespace brisko::capture_recording
