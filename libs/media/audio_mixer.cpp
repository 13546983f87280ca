#include "libs/media/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "foundation/log.h"
#include "libs/media/ffmpeg_mixer.h"

namespace brisko::media {
namespace {

constexpr std::string_view kTarget = "ravo_media::sources::audio_mixer";
// A system source that sent nothing for this long while others talk gets silence, so the
// graph's amix (which waits for every input) keeps producing output.
constexpr auto kActiveFillAfter = std::chrono::milliseconds(200);
// Silence is pushed in 0.2 s chunks; at most 5000 of them (1000 s) in one active fill, so a
// source far behind cannot stall the loop.
constexpr double kChunkSeconds = 0.2;
constexpr int kMaxFillChunks = 5000;
// Frames per log line at debug level.
constexpr int kLogEvery = 50;

int samples_for(double seconds, std::uint32_t rate) {
  const double v = seconds * rate;
  if (!(v > 0)) return 0;
  return v >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
}

}  // namespace

AudioMixer::AudioMixer(Sender<FramePtr> output, std::uint32_t output_rate, float mic_gain_db,
                       float system_gain_db)
    : output_(std::move(output)),
      output_rate_(output_rate),
      mic_gain_db_(mic_gain_db),
      system_gain_db_(system_gain_db) {
  log::debug(kTarget, "🎵 AudioMixer: 初始化，输出采样率: {} Hz，麦克风增益: {}dB，系统增益: {}dB",
             output_rate, mic_gain_db, system_gain_db);
}

Sender<TimestampedFrame> AudioMixer::add_source(const AudioInfo& info) {
  auto [tx, rx] = make_channel<TimestampedFrame>(kMicrophoneChannelCapacity);
  sources_.push_back({std::move(rx), info});
  is_system_.push_back(false);
  first_timestamps_.emplace_back();
  last_end_times_.emplace_back();
  last_receive_times_.emplace_back();
  return std::move(tx);
}

void AudioMixer::add_system_source(const AudioInfo& info, Receiver<TimestampedFrame> receiver) {
  sources_.push_back({std::move(receiver), info});
  is_system_.push_back(true);
  first_timestamps_.emplace_back();
  last_end_times_.emplace_back();
  last_receive_times_.emplace_back();
}

double AudioMixer::normalize_timestamp(std::size_t i, double t) {
  if (i >= first_timestamps_.size()) {
    log::warn(kTarget, "AudioMixer: 源索引 {} 超出范围，数组长度: {}", i, first_timestamps_.size());
    return t;
  }
  if (!first_timestamps_[i]) {
    first_timestamps_[i] = t;
    if (!global_start_) {
      global_start_ = t;
      log::debug(kTarget, "🎵 AudioMixer: 设置全局归一化起点: {:.3f}s (源: {})", t, i);
    }
  }
  const double start = global_start_.value_or(0.0);
  const double normalized = t - start;
  if (normalized < 0) {
    log::warn(kTarget, "🎵 AudioMixer: 时间戳异常 - 原始: {:.3f}s, 全局偏移: {:.3f}s, 归一化: {:.3f}s (源: {})",
              t, start, normalized, i);
  }
  if (!initial_fill_done_ && i < is_system_.size()) {
    if (is_system_[i]) {
      if (global_start_ && *global_start_ > 0) {
        fill_initial_silence(*global_start_);
        initial_fill_done_ = true;
      }
    } else {
      log::debug(kTarget, "🎤 AudioMixer: 麦克风音频，跳过初始静音填补");
      initial_fill_done_ = true;
    }
  }
  return normalized;
}

void AudioMixer::fill_initial_silence(double x) {
  const int chunk = samples_for(kChunkSeconds, output_rate_);
  auto pts_now = [&] { return seconds_to_us(static_cast<double>(silence_samples_) / output_rate_); };
  while (x > kChunkSeconds) {
    FramePtr frame = silence_frame(chunk, output_rate_, pts_now());
    if (!frame || !output_.send(std::move(frame))) {
      log::warn(kTarget, "AudioMixer: 无法发送初始静音帧");
      return;
    }
    silence_samples_ += static_cast<std::uint64_t>(chunk);
    x -= kChunkSeconds;
  }
  if (x > 0) {
    const int samples = samples_for(x, output_rate_);
    if (samples != 0) {
      FramePtr frame = silence_frame(samples, output_rate_, pts_now());
      if (!frame || !output_.send(std::move(frame))) {
        log::warn(kTarget, "AudioMixer: 无法发送剩余静音帧");
      }
    }
    silence_samples_ += static_cast<std::uint64_t>(samples);
  }
  log::debug(kTarget, "🔇 AudioMixer: 初始静音填补完成，总样本数: {}", silence_samples_);
}

void AudioMixer::push_gap_silence(FFmpegMixer& graph, std::size_t i, double a, double s) {
  const int chunk = samples_for(kChunkSeconds, output_rate_);
  double r = s;
  while (r > kChunkSeconds) {
    FramePtr f = silence_frame(chunk, output_rate_, seconds_to_us(a + s - r));
    graph.push(i, f.get());
    r -= kChunkSeconds;
  }
  if (r > 0) {
    const int samples = samples_for(r, output_rate_);
    if (samples != 0) {
      FramePtr f = silence_frame(samples, output_rate_, seconds_to_us(a + s - r));
      graph.push(i, f.get());
    }
  }
}

void AudioMixer::run(const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  if (sources_.size() == 1) {
    log::debug(kTarget, "{}",
               is_system_[0] ? "🔊 AudioMixer: 单系统音频模式，走 FFmpegMixer 处理（应用增益 + 静音帧填充）"
                             : "🎤 AudioMixer: 单麦克风模式，走 FFmpegMixer 处理（仅应用增益，不填充静音帧）");
  }
  log::debug("recorder_lib::capture_recording", "🎵 音频混合器已准备就绪");

  std::vector<AudioInfo> infos;
  for (const auto& s : sources_) infos.push_back(s.info);
  auto built = FFmpegMixer::create(infos, output_rate_, mic_gain_db_, system_gain_db_, is_system_);
  if (!built) {
    log::error(kTarget, "AudioMixer: {}", built.error());
    return;
  }
  FFmpegMixer& graph = *built;
  std::vector<std::optional<Clock::time_point>> last_real(sources_.size());
  std::vector<bool> retired(sources_.size(), false);
  log::debug(kTarget, "🎵 AudioMixer: 所有音频源通过 FFmpegMixer 混合，输出格式: {} Hz, 立体声", output_rate_);
  log::debug(kTarget, "🎵 AudioMixer: 主动静音填充阈值: 200ms（系统音频超过此时间无数据将自动填充静音）");
  std::int32_t output_count = 0;

  auto send_all = [&]() -> bool {
    while (FramePtr out = graph.pull()) {
      ++output_count;
      if (!output_.send(std::move(out))) {
        log::warn(kTarget, "Mixer unable to send output");
        return false;
      }
    }
    return true;
  };

  while (true) {
    if (stop.load(std::memory_order_relaxed)) return;
    const int k = output_count % kLogEvery;

    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (retired[i]) continue;
      TimestampedFrame msg;
      while (true) {
        const RecvStatus status = sources_[i].receiver.try_recv(msg);
        if (status == RecvStatus::Empty) break;
        if (status != RecvStatus::Received) {
          log::info(kTarget, "AudioMixer: 音频源 {} 已关闭，从混音中移除", i);
          retired[i] = true;
          graph.end_input(i);
          break;
        }
        if (!msg.frame) continue;
        const double n = normalize_timestamp(i, msg.time);
        const int samples = msg.frame->nb_samples;
        const char* label = i < is_system_.size() ? (is_system_[i] ? "系统音频" : "麦克风") : "未知";
        if (is_system_[i]) {
          if (last_end_times_[i]) {
            const double gap = n - *last_end_times_[i];
            if (gap > gap_threshold_) {
              log::debug(kTarget, "🔇 AudioMixer: [多源] 系统音频中间间隙: {:.3f}s，填充静音到mixer", gap);
              push_gap_silence(graph, i, *last_end_times_[i], gap);
            }
          } else if (n > gap_threshold_) {
            log::debug(kTarget, "🔇 AudioMixer: [多源] 系统音频初始间隙: {:.3f}s，填充静音到mixer", n);
            push_gap_silence(graph, i, 0.0, n);
          }
        }
        const auto now = Clock::now();
        const double interval =
            last_receive_times_[i] ? std::chrono::duration<double>(now - *last_receive_times_[i]).count() : 0.0;
        last_receive_times_[i] = now;
        const double end = n + static_cast<double>(samples) / sources_[i].info.rate();
        if ((k == 1 || interval > 0.5) && log::enabled(log::Level::Debug)) {
          std::string others;
          for (std::size_t j = 0; j < sources_.size(); ++j) {
            if (j != i && last_end_times_[j]) others += fmt::format(", 与源{}差距={:.3f}s", j, end - *last_end_times_[j]);
          }
          log::debug(kTarget, "📥 AudioMixer: [多源] 收到{}帧: 原始PTS={:.3f}s, 归一化PTS={:.3f}s, 上一帧间隔={:.3f}s, 样本数={}{}",
                     label, msg.time, n, interval, samples, others);
        }
        last_end_times_[i] = end;
        msg.frame->pts = seconds_to_us(n);
        graph.push(i, msg.frame.get());
        last_real[i] = now;
        msg.frame.reset();
      }
    }

    if (std::all_of(retired.begin(), retired.end(), [](bool r) { return r; })) {
      // Every producer has ended: deliver what the graph still holds, then end.
      send_all();
      return;
    }

    const auto now = Clock::now();
    const bool any_received = std::any_of(last_real.begin(), last_real.end(), [](const auto& t) { return t.has_value(); });
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!is_system_[i] || retired[i]) continue;
      if (!last_real[i]) {
        if (!any_received) continue;
      } else if (now - *last_real[i] <= kActiveFillAfter) {
        continue;
      }
      double m = 0.0;
      for (std::size_t j = 0; j < sources_.size(); ++j) {
        if (j != i && last_end_times_[j]) m = std::max(m, *last_end_times_[j]);
      }
      const double own = last_end_times_[i].value_or(0.0);
      const double behind = m - own;
      if (!(behind > gap_threshold_)) continue;
      const int chunk = samples_for(kChunkSeconds, output_rate_);
      double r = behind;
      int chunks = 0;
      while (r > kChunkSeconds && chunks < kMaxFillChunks) {
        FramePtr f = silence_frame(chunk, output_rate_, seconds_to_us(own + behind - r));
        graph.push(i, f.get());
        r -= kChunkSeconds;
        ++chunks;
      }
      if (r > 0 && chunks < kMaxFillChunks) {
        const int samples = samples_for(r, output_rate_);
        if (samples != 0) {
          FramePtr f = silence_frame(samples, output_rate_, seconds_to_us(own + behind - r));
          graph.push(i, f.get());
        }
      }
      last_end_times_[i] = m;
      last_real[i] = now;
      log::debug(kTarget, "🔇 AudioMixer: 主动填充源 {}: {:.3f}s -> {:.3f}s, 落后 {:.3f}s, {} 块", i, own, m, behind, chunks);
    }

    if (!send_all()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void mixer_thread(AudioMixer mixer, std::shared_ptr<std::atomic<bool>> stop) {
  mixer.run(*stop);
}

}  // namespace brisko::media
