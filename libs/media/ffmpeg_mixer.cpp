/*
 * Mixes several audio streams into one packed float stereo stream with an FFmpeg filter graph.
 * Each input runs through abuffer, aresample and, if its gain matters, volume into a shared amix,
 * followed by aformat and the sink. create() builds and validates the graph, push() feeds frames
 * by input index, end_input() closes an input, and pull() takes out mixed frames stamped in
 * microseconds. The position of a source in the list given to create() is its index in the
 * per-input vectors and its pad on amix. The object owns the graph, and the graph owns the filter
 * contexts, so the stored context pointers are valid only as long as the graph.
 */
#include "libs/media/ffmpeg_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "foundation/log.h"
#include "libs/media/av_error.h"

namespace brisko::media {
namespace {

constexpr std::string_view kTarget = "ravo_media::sources::audio_mixer";
// The most a source is stretched or squeezed to follow its time stamps: 0.2 % at
// 48 kHz, far above the drift of a sound device's clock and too small to hear.
constexpr int kDriftSamplesPerSecond = 100;
// Offsets below this (seconds) are left alone: they are the jitter of the packets' arrival,
// which the time stamps carry, not drift.
constexpr double kDriftTolerance = 0.01;
// Frames longer than two pieces of 1/kPiecesPerSecond s go into the graph in such pieces.
constexpr int kPiecesPerSecond = 100;
// The inputs' time base (AudioInfo's).
constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

}  // namespace

// Builds the abuffer option string, with the layout as a channel mask: 0x4 is front centre, 0x3
// front left plus right. Stereo float at 48000 Hz gives
// "time_base=1/1000000:sample_rate=48000:sample_fmt=flt:channel_layout=0x3". Frames pushed later
// have to match this description.
Result<std::string> abuffer_arguments(const AudioInfo& info) {
  unsigned mask = 0;
  if (info.channels == 1) {
    mask = 0x4;
  } else if (info.channels == 2) {
    mask = 0x3;
  } else {
    return fail(fmt::format("unsupported channel count {}", info.channels));
  }
  const char* name = av_get_sample_fmt_name(info.sample_format);
  return fmt::format("time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout=0x{:x}",
                     info.time_base.num, info.time_base.den, info.sample_rate, name ? name : "none",
                     mask);
}

Result<FFmpegMixer> FFmpegMixer::create(const std::vector<AudioInfo>& infos,
                                        std::uint32_t output_rate, float mic_gain_db,
                                        float system_gain_db, const std::vector<bool>& is_system) {
  // Each early return below destroys m, whose destructor frees the graph with the filters added so
  // far.
  FFmpegMixer m;
  m.graph_ = avfilter_graph_alloc();
  if (!m.graph_) return fail("Failed to allocate filter graph");
  log::debug(kTarget, "🎵 FFmpegMixer 初始化: 麦克风增益={}dB, 系统音频增益={}dB, 输出采样率={}",
             mic_gain_db, system_gain_db, output_rate);

  auto create_filter = [&](const char* filter_name, const std::string& instance,
                           const std::string& args) -> Result<AVFilterContext*> {
    const AVFilter* filter = avfilter_get_by_name(filter_name);
    if (!filter) return fail(fmt::format("Failed to find {} filter", filter_name));
    AVFilterContext* ctx = nullptr;
    const int rc = avfilter_graph_create_filter(
        &ctx, filter, instance.c_str(), args.empty() ? nullptr : args.c_str(), nullptr, m.graph_);
    if (rc < 0)
      return fail(fmt::format("Failed to add {} filter: {}", filter_name, av_error_text(rc)));
    // Records the instance name and arguments of each filter successfully added, in order of
    // creation.
    m.filters_.emplace_back(instance, args);
    return ctx;
  };
  // Replaces only the detailed "Failed to add" errors with a fixed text; a filter that FFmpeg does
  // not know keeps its "Failed to find" message. The match depends on the wording used in
  // create_filter.
  auto fixed = [](Result<AVFilterContext*> r, const char* text) -> Result<AVFilterContext*> {
    if (!r && r.error().starts_with("Failed to add")) return fail(text);
    return r;
  };

  for (std::size_t i = 0; i < infos.size(); ++i) {
    auto args = abuffer_arguments(infos[i]);
    if (!args) return fail(args.error());
    log::debug(kTarget, "audio mixer input {}: {}", i, *args);
    auto src = create_filter("abuffer", fmt::format("src{}", i), *args);
    if (!src) return fail(src.error());
    m.inputs_.push_back(*src);

    // Every source is stamped with the wall clock, which also times the picture; a sound
    // device's own sample clock runs a little fast or slow against it. Each source is kept on
    // its time stamps by stretching or squeezing it by at most kDriftSamplesPerSecond, so the
    // sound does not drift away from the picture over a long recording.
    const std::string resample_args =
        fmt::format("out_sample_rate={}:out_sample_fmt=flt:out_chlayout=0x3:async={}:min_comp={}",
                    output_rate, kDriftSamplesPerSecond, kDriftTolerance);
    log::debug(kTarget, "audio resampler {}: {}", i, resample_args);
    auto resample = fixed(create_filter("aresample", fmt::format("resample{}", i), resample_args),
                          "Failed to add aresample filter");
    if (!resample) return fail(resample.error());
    m.resamplers_.push_back(*resample);
    if (avfilter_link(*src, 0, *resample, 0) < 0) return fail("Failed to link filters");
  }

  for (std::size_t i = 0; i < infos.size(); ++i) {
    // A source beyond the end of is_system keeps 0 dB and so gets no volume filter.
    float gain = 0.0f;
    if (i < is_system.size()) {
      if (is_system[i]) {
        gain = system_gain_db;
        log::debug(kTarget, "🔊 音频源 {} 是系统音频，应用系统音频增益: {}dB", i, gain);
      } else {
        gain = mic_gain_db;
        log::debug(kTarget, "🎤 音频源 {} 是麦克风，应用麦克风增益: {}dB", i, gain);
      }
    }
    if (std::fabs(gain) > 0.01f) {
      log::debug(kTarget, "🎵 为音频源 {} 添加 volume 滤镜: {}dB", i, gain);
      auto vol =
          fixed(create_filter("volume", fmt::format("vol{}", i), fmt::format("volume={}dB", gain)),
                "Failed to add volume filter");
      if (!vol) return fail(vol.error());
      m.volumes_.push_back(*vol);
    } else {
      log::debug(kTarget, "🎵 音频源 {} 增益为 {:.2f}dB，跳过 volume 滤镜", i, gain);
      // The null entry keeps volumes_ aligned with the input indexes; the linking loop below reads
      // it as a direct connection from resampler to mixer.
      m.volumes_.push_back(nullptr);
    }
  }

  // With normalize=0 amix adds the sources at their own level instead of scaling them down by the
  // number of inputs. With duration=longest the mix goes on until the last input has ended.
  auto mix = create_filter(
      "amix", "amix",
      fmt::format("inputs={}:duration=longest:dropout_transition=0:normalize=0", infos.size()));
  if (!mix) return fail(mix.error());
  m.mixer_ = *mix;

  // Linking waits until amix exists. Input i always lands on pad i, with or without a volume
  // filter in between.
  for (std::size_t i = 0; i < infos.size(); ++i) {
    AVFilterContext* last = m.resamplers_[i];
    if (m.volumes_[i]) {
      if (avfilter_link(last, 0, m.volumes_[i], 0) < 0) return fail("Failed to link filters");
      last = m.volumes_[i];
    }
    if (avfilter_link(last, 0, m.mixer_, static_cast<unsigned>(i)) < 0) {
      return fail("Failed to link filters");
    }
  }

  // Fixes the output to packed float stereo at output_rate, the rate by which pull() converts time
  // stamps.
  const std::string format_args =
      fmt::format("sample_fmts=flt:sample_rates={}:channel_layouts=stereo", output_rate);
  log::debug(kTarget, "aformat args: {}", format_args);
  auto format =
      fixed(create_filter("aformat", "aformat", format_args), "Failed to add aformat filter");
  if (!format) return fail(format.error());
  m.format_ = *format;
  auto sink = fixed(create_filter("abuffersink", "sink", ""), "Failed to add abuffersink filter");
  if (!sink) return fail(sink.error());
  m.sink_ = *sink;

  if (avfilter_link(m.mixer_, 0, m.format_, 0) < 0 || avfilter_link(m.format_, 0, m.sink_, 0) < 0) {
    return fail("Failed to link filters");
  }
  // Has to follow the last link: this step checks that the pads are connected and negotiates the
  // formats.
  if (avfilter_graph_config(m.graph_, nullptr) < 0) return fail("Failed to validate filter graph");

  m.scratch_ = av_frame_alloc();
  if (!m.scratch_) return fail("Failed to allocate frame");
  m.output_rate_ = output_rate;
  m.ended_.assign(infos.size(), false);
  return m;
}

FFmpegMixer::FFmpegMixer(FFmpegMixer&& other) noexcept {
  *this = std::move(other);
}

FFmpegMixer& FFmpegMixer::operator=(FFmpegMixer&& other) noexcept {
  if (this != &other) {
    // Frees the graph and frame this object already holds, which would leak once the pointers are
    // overwritten.
    release();
    // The null left behind keeps the other object's destructor from freeing the graph a second
    // time.
    graph_ = std::exchange(other.graph_, nullptr);
    inputs_ = std::move(other.inputs_);
    resamplers_ = std::move(other.resamplers_);
    volumes_ = std::move(other.volumes_);
    mixer_ = std::exchange(other.mixer_, nullptr);
    format_ = std::exchange(other.format_, nullptr);
    sink_ = std::exchange(other.sink_, nullptr);
    scratch_ = std::exchange(other.scratch_, nullptr);
    output_rate_ = other.output_rate_;
    ended_ = std::move(other.ended_);
    filters_ = std::move(other.filters_);
  }
  return *this;
}

FFmpegMixer::~FFmpegMixer() {
  release();
}

// Freeing the graph also frees its filter contexts. The emptied inputs_ makes push() and
// end_input() ignore every index, and av_frame_free() nulls scratch_, which stops pull() before it
// touches the old sink.
void FFmpegMixer::release() {
  if (graph_) avfilter_graph_free(&graph_);
  if (scratch_) av_frame_free(&scratch_);
  inputs_.clear();
}

void FFmpegMixer::push(std::size_t index, AVFrame* frame) {
  // Unknown indexes, ended inputs and null frames are ignored without a message.
  if (index >= inputs_.size() || ended_[index] || !frame) return;
  auto add = [&](AVFrame* f) {
    // For a reference-counted frame a successful call takes over the references and resets the
    // frame. A frame passed on whole is therefore empty for the caller afterwards. A rejected one
    // is only logged, as push() returns nothing.
    if (const int rc = av_buffersrc_add_frame(inputs_[index], f); rc < 0) {
      log::warn(kTarget, "音频源 {} 的帧被拒绝: {}", index, av_error_text(rc));
    }
  };
  // amix stalls for good when one input brings a frame far longer than the others' (a block of
  // seconds against 10 ms ones): long frames go in as pieces of 10 ms.
  const int piece = std::max(1, frame->sample_rate / kPiecesPerSecond);
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  // At 48000 Hz a piece is 480 samples: 960 go in whole, 961 as 480, 480 and 1. Planar frames stay
  // whole at any length, because the copy below cuts data[0] alone and would miss the other
  // planes.
  if (frame->nb_samples <= 2 * piece || av_sample_fmt_is_planar(fmt)) {
    add(frame);
    return;
  }
  const int bytes_per_frame = av_get_bytes_per_sample(fmt) * frame->ch_layout.nb_channels;
  for (int from = 0; from < frame->nb_samples; from += piece) {
    const int n = std::min(piece, frame->nb_samples - from);
    FramePtr part(av_frame_alloc());
    if (!part) return;
    part->format = frame->format;
    part->sample_rate = frame->sample_rate;
    part->nb_samples = n;
    if (av_channel_layout_copy(&part->ch_layout, &frame->ch_layout) < 0) return;
    if (av_frame_get_buffer(part.get(), 0) < 0) return;
    std::memcpy(part->data[0], frame->data[0] + static_cast<std::ptrdiff_t>(from) * bytes_per_frame,
                static_cast<std::size_t>(n) * bytes_per_frame);
    // The offset is computed from the start of the frame, so rounding does not add up over the
    // pieces. At 48000 Hz, from = 480 adds 10000 microseconds. A frame without a time stamp yields
    // pieces without one.
    part->pts = frame->pts == AV_NOPTS_VALUE
                    ? AV_NOPTS_VALUE
                    : frame->pts + av_rescale(from, kMicrosecondsPerSecond, frame->sample_rate);
    add(part.get());
  }
}

void FFmpegMixer::end_input(std::size_t index) {
  if (index >= inputs_.size() || ended_[index]) return;
  // Set before the call, so later frames for this input are refused even if the call below fails.
  ended_[index] = true;
  // A null frame marks the end of the stream. amix then stops waiting for this input, and the
  // others can continue.
  if (av_buffersrc_add_frame(inputs_[index], nullptr) < 0) return;
}

// Returns one mixed frame per call, owned by the caller. A push may release none or several, so
// callers repeat this until it returns null.
FramePtr FFmpegMixer::pull() {
  if (!sink_ || !scratch_) return nullptr;
  // Needing more input, the end of the stream and a real error all give null here; the caller
  // cannot tell them apart.
  if (av_buffersink_get_frame(sink_, scratch_) < 0) return nullptr;
  if (scratch_->pts != AV_NOPTS_VALUE) {
    // The sink's time stamps are taken as counts of output samples: 24000 at 48000 Hz becomes
    // 500000 microseconds. The range checks that follow keep the cast defined.
    const double us = static_cast<double>(scratch_->pts) * 1'000'000.0 / output_rate_;
    scratch_->pts = std::isnan(us)               ? 0
                    : us >= 9.223372036854775e18 ? std::numeric_limits<std::int64_t>::max()
                                                 : static_cast<std::int64_t>(us);
  }
  FramePtr out(av_frame_alloc());
  if (!out) {
    av_frame_unref(scratch_);
    return nullptr;
  }
  // Hands the sample buffers over without copying and leaves scratch_ empty for the next call.
  av_frame_move_ref(out.get(), scratch_);
  return out;
}

}  // namespace brisko::media
