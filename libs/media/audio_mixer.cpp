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
// A microphone frame stamped this far (seconds) before the end of its source's sound already
// placed has its covered part cut (see place()).
constexpr double kOverlapCut = 0.005;
// Frames per log line at debug level.
constexpr int kLogEvery = 50;

int samples_for(double seconds, std::uint32_t rate) {
  const double v = seconds * rate + 0.5;
  if (!(v >= 1)) return 0;
  return v >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(v);
}

std::size_t frame_bytes(const AudioInfo& info) {
  return static_cast<std::size_t>(av_get_bytes_per_sample(info.sample_format)) * info.channels;
}

// Silence in a source's own format (its graph input takes no other).
FramePtr silence_like(const AudioInfo& info, int samples, std::int64_t pts) {
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(samples) * frame_bytes(info), 0);
  auto f = info.wrap_frame(zeros, pts);
  return f ? std::move(*f) : nullptr;
}

// The samples of a packed frame from `skip` on.
FramePtr tail_of(const AudioInfo& info, const AVFrame& frame, int skip) {
  const std::size_t fb = frame_bytes(info);
  const std::size_t total = static_cast<std::size_t>(frame.nb_samples) * fb;
  const std::size_t from = static_cast<std::size_t>(skip) * fb;
  if (av_sample_fmt_is_planar(info.sample_format) || from >= total) return nullptr;
  auto f = info.wrap_frame(std::span<const std::uint8_t>(frame.data[0] + from, total - from), 0);
  return f ? std::move(*f) : nullptr;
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
  last_end_times_.emplace_back();
  last_receive_times_.emplace_back();
  return std::move(tx);
}

void AudioMixer::add_system_source(const AudioInfo& info, Receiver<TimestampedFrame> receiver) {
  sources_.push_back({std::move(receiver), info});
  is_system_.push_back(true);
  last_end_times_.emplace_back();
  last_receive_times_.emplace_back();
}

void AudioMixer::push_gap_silence(FFmpegMixer& graph, std::size_t i, double a, double s) {
  const AudioInfo& info = sources_[i].info;
  const int chunk = samples_for(kChunkSeconds, info.sample_rate);
  double r = s;
  while (r > kChunkSeconds) {
    FramePtr f = silence_like(info, chunk, seconds_to_us(a + s - r));
    graph.push(i, f.get());
    silence_samples_ += static_cast<std::uint64_t>(chunk);
    r -= kChunkSeconds;
  }
  if (r > 0) {
    const int samples = samples_for(r, info.sample_rate);
    if (samples != 0) {
      FramePtr f = silence_like(info, samples, seconds_to_us(a + s - r));
      graph.push(i, f.get());
      silence_samples_ += static_cast<std::uint64_t>(samples);
    }
  }
}

void AudioMixer::place(FFmpegMixer& graph, std::size_t i, TimestampedFrame& msg) {
  const AudioInfo& info = sources_[i].info;
  const double rate = info.rate();
  double n = msg.time;
  // Sound from before the start (a block stamped back past it) is not part of the recording.
  if (n < 0) {
    const int cut = samples_for(-n, info.sample_rate);
    if (cut >= msg.frame->nb_samples) return;
    FramePtr rest = tail_of(info, *msg.frame, cut);
    if (!rest) return;
    msg.frame = std::move(rest);
    n = 0;
  }
  // A capture clock learns when its sound was captured better as the arrivals come (the first
  // block of a source is often handed over later than the ones after it): a frame can then be
  // stamped before the end of the sound already placed. The resampler would take the overlap
  // back at 0.2 % a second, leaving the microphone late for seconds; the part already covered
  // is cut instead, so the rest sits at its time stamps at once. Loopback sources are left to
  // the resampler: what overlaps them may be the silence filled in ahead of their late sound.
  if (!is_system_[i] && last_end_times_[i] && *last_end_times_[i] - n > kOverlapCut) {
    const int cut = samples_for(*last_end_times_[i] - n, info.sample_rate);
    if (cut >= msg.frame->nb_samples) return;  // all of it is there already
    if (FramePtr rest = tail_of(info, *msg.frame, cut)) {
      msg.frame = std::move(rest);
      n += cut / rate;
    }
  }
  const int samples = msg.frame->nb_samples;
  const char* label = is_system_[i] ? "系统音频" : "麦克风";
  if (last_end_times_[i]) {
    const double gap = n - *last_end_times_[i];
    if (gap > gap_threshold_) {
      log::debug(kTarget, "🔇 AudioMixer: {}中间间隙: {:.3f}s，填充静音到mixer", label, gap);
      push_gap_silence(graph, i, *last_end_times_[i], gap);
    }
  } else if (n * rate >= 1.0) {
    // The resampler takes a source's first frame as its start: everything before it is silence.
    log::debug(kTarget, "🔇 AudioMixer: {}初始间隙: {:.3f}s，填充静音到mixer", label, n);
    push_gap_silence(graph, i, 0.0, n);
  }
  const auto now = std::chrono::steady_clock::now();
  const double interval = last_receive_times_[i]
                              ? std::chrono::duration<double>(now - *last_receive_times_[i]).count()
                              : 0.0;
  last_receive_times_[i] = now;
  const double end = n + static_cast<double>(samples) / rate;
  if ((received_count_++ % kLogEvery == 1 || interval > 0.5) && log::enabled(log::Level::Debug)) {
    std::string others;
    for (std::size_t j = 0; j < sources_.size(); ++j) {
      if (j != i && last_end_times_[j])
        others += fmt::format(", 与源{}差距={:.3f}s", j, end - *last_end_times_[j]);
    }
    log::debug(kTarget, "📥 AudioMixer: 收到{}帧: PTS={:.3f}s, 上一帧间隔={:.3f}s, 样本数={}{}",
               label, n, interval, samples, others);
  }
  last_end_times_[i] = std::max(end, last_end_times_[i].value_or(0.0));
  msg.frame->pts = seconds_to_us(n);
  graph.push(i, msg.frame.get());
}

void AudioMixer::run(const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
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
  log::debug(kTarget, "🎵 AudioMixer: 所有音频源通过 FFmpegMixer 混合，输出格式: {} Hz, 立体声",
             output_rate_);
  log::debug(kTarget,
             "🎵 AudioMixer: 主动静音填充阈值: 200ms（系统音频超过此时间无数据将自动填充静音）");

  auto send_all = [&]() -> bool {
    while (FramePtr out = graph.pull()) {
      if (!output_.send(std::move(out))) {
        log::warn(kTarget, "Mixer unable to send output");
        return false;
      }
    }
    return true;
  };
  // Takes what every source has queued.
  auto take_queued = [&] {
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
        place(graph, i, msg);
        last_real[i] = Clock::now();
        msg.frame.reset();
      }
    }
  };

  while (true) {
    if (stop.load(std::memory_order_relaxed)) {
      // The recording ends now: what came before the stop is mixed, and every source that is
      // still open is silent from its last sound to the stop, so the sound reaches the end.
      take_queued();
      double end = 0;
      if (start_time_) {
        end =
            std::chrono::duration<double>(std::chrono::system_clock::now() - *start_time_).count();
      }
      for (const auto& e : last_end_times_) end = std::max(end, e.value_or(0.0));
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (retired[i]) continue;
        const double own = last_end_times_[i].value_or(0.0);
        if (end - own > 0) push_gap_silence(graph, i, own, end - own);
        graph.end_input(i);
      }
      send_all();
      log::debug(kTarget, "🛑 AudioMixer: 录制结束于 {:.3f}s", end);
      return;
    }

    take_queued();
    if (std::all_of(retired.begin(), retired.end(), [](bool r) { return r; })) {
      // Every producer has ended: deliver what the graph still holds, then end.
      send_all();
      return;
    }

    // A loopback source is silent while nothing plays; it is filled up to the others so the
    // graph (which waits for every input) keeps producing output. A microphone always delivers,
    // if late: it is never filled ahead of its own sound.
    const auto now = Clock::now();
    const bool any_received = std::any_of(last_real.begin(), last_real.end(),
                                          [](const auto& t) { return t.has_value(); });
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
      const double behind = std::min(m - own, kChunkSeconds * kMaxFillChunks);
      if (!(behind > gap_threshold_)) continue;
      push_gap_silence(graph, i, own, behind);
      last_end_times_[i] = own + behind;
      last_real[i] = now;
      log::debug(kTarget, "🔇 AudioMixer: 主动填充源 {}: {:.3f}s -> {:.3f}s, 落后 {:.3f}s", i, own,
                 own + behind, behind);
    }

    if (!send_all()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void mixer_thread(AudioMixer mixer, std::shared_ptr<std::atomic<bool>> stop) {
  mixer.run(*stop);
}

}  // namespace brisko::media
