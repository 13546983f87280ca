#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/channel_layout.h>
}

#include "foundation/log.h"
#include "src/capture_recording/encoder/ffmpeg_util.h"
#include "src/capture_recording/encoder/pipeline.h"
#include "src/capture_recording/encoder/recording_run.h"

namespace brisko::capture_recording {

namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";
using SteadyClock = std::chrono::steady_clock;

struct Mp3Params {
  std::string output_path;
  std::uint32_t sample_rate = 48000;
  std::uint32_t audio_bitrate_kbps = 128;
  bool capture_system_audio = false;
  bool capture_microphone = false;
  std::chrono::milliseconds stop_drain_budget{30'000};
};

// One sound-only recording from the set-up to the finished MP3, in the order the steps run:
// open the output, open the encoder, write the header and make the resampler, loop, drain what
// the stop left queued, finish, log the statistics. Lives on the encoding thread only.
class Mp3Run {
 public:
  Mp3Run(AudioReceiver& audio, const std::atomic<bool>& stop_flag, Mp3Params params)
      : audio_(audio), stop_flag_(stop_flag), params_(std::move(params)) {}

  RunResult<AudioOnlySummary> run() {
    if (auto s = open_output(); !s) return set_up_failed(s.error());
    if (auto s = open_encoder(); !s) return set_up_failed(s.error());
    if (auto s = start(); !s) return set_up_failed(s.error());
    loop();
    // The sound already queued at the stop belongs to the recording; after a stop of its own the
    // file takes no more than what the encoder still holds.
    if (!watch_.ended_by_itself()) drain();
    if (auto s = finish(); !s) return finish_failed(s.error());
    log_statistics();
    file_->close();
    log::debug(kTarget, "✅ 输出上下文已释放");
    summary_.frames_received = received_;
    summary_.samples_sent = samples_sent_;
    return summary_;
  }

 private:
  Status open_output() {
    summary_.path = mp3_path_for(params_.output_path);
    auto file = OutputFile::create_for_recording(summary_.path);
    if (!file) return fail(file.error());
    file_.emplace(std::move(*file));
    oc_ = file_->get();
    return ok();
  }

  // The MP3 encoder at the recording's rate and bit rate, stereo S16P.
  Status open_encoder() {
    if (!params_.capture_system_audio && !params_.capture_microphone)
      return fail("未启用任何音频源，无法开始录音");
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (!codec) return fail("MP3编码器(libmp3lame)不可用，请检查FFmpeg编译选项");
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return fail("打开MP3编码器失败: " + av_error_with_code(AVERROR(ENOMEM)));
    AVCodecContext* c = encoder_.get();
    c->bit_rate = static_cast<std::int64_t>(params_.audio_bitrate_kbps) * 1000;
    c->sample_rate = static_cast<int>(params_.sample_rate);
    c->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&c->ch_layout, 2);
    c->time_base = AVRational{1, static_cast<int>(params_.sample_rate)};
    log::debug(kTarget, "🔧 MP3 编码器参数: 采样率={}Hz, 比特率={}kbps, 格式=S16P",
               params_.sample_rate, params_.audio_bitrate_kbps);
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
      return fail("打开MP3编码器失败: " + av_error_with_code(rc));
    }
    // The encoder's own frame size: 1152 samples from 32 kHz up, 576 below (MPEG-2 layer III).
    frame_size_ = c->frame_size > 0 ? c->frame_size : 1152;
    summary_.frame_size = frame_size_;
    return ok();
  }

  // The stream, the file's header, then the resampler from the mixer's float samples.
  Status start() {
    AVCodecContext* c = encoder_.get();
    AVStream* stream = avformat_new_stream(oc_, nullptr);
    if (!stream) return fail("添加音频流失败: " + av_error_with_code(AVERROR(ENOMEM)));
    stream_index_ = stream->index;
    stream->time_base = c->time_base;
    avcodec_parameters_from_context(stream->codecpar, c);
    if (params_.capture_system_audio && params_.capture_microphone) {
      log::debug(kTarget, "🎙️ 仅录音模式：已启用系统音频和麦克风");
    } else if (params_.capture_system_audio) {
      log::debug(kTarget, "🔊 仅录音模式：已启用系统音频");
    } else {
      log::debug(kTarget, "🎤 仅录音模式：已启用麦克风");
    }
    if (int rc = avformat_write_header(oc_, nullptr); rc < 0) {
      return fail("写入文件头失败: " + av_error_with_code(rc));
    }
    start_ = SteadyClock::now();
    SwrContext* swr = nullptr;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, 2);
    int rc = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16P, c->sample_rate, &layout,
                                 AV_SAMPLE_FMT_FLT, c->sample_rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(swr);
    if (rc < 0) {
      swr_free(&swr);
      return fail("创建音频重采样器失败: " + av_error_with_code(rc));
    }
    resampler_.reset(swr);
    watch_ = RecordingFileWatch(summary_.path, "[仅录音模式]");
    return ok();
  }

  // Records until the stop flag is set, or until the file can take no more: a failed write, or
  // too little room left to finish the file, stops the recording by itself, as a video
  // recording does, and the toolbar is told why.
  void loop() {
    while (!stop_flag_.load()) {
      // The file's own rate: the seconds of sound encoded, not the time it took.
      const double seconds = static_cast<double>(samples_sent_) / encoder_->sample_rate;
      if (watch_.cannot_take_more(oc_->pb, seconds, 0)) return;
      // At most 2000 frames a pass, so the stop flag is read at least that often.
      int pass = 0;
      media::FramePtr item;
      while (pass < 2000 && audio_.try_recv(item) == RecvStatus::Received) {
        ++pass;
        encode(item);
        item.reset();
      }
      watch_.flush_if_due(oc_->pb);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void drain() {
    drain_mixed_audio(audio_, SteadyClock::now() + params_.stop_drain_budget,
                      [this](media::FramePtr& item) { encode(item); });
  }

  // One mixed frame: resampled into the buffers, whose full encoder frames are encoded.
  void encode(media::FramePtr& item) {
    if (!item) return;
    if (!first_) log::debug(kTarget, "🎵 [仅录音模式] 收到第一个音频帧，开始编码");
    first_ = true;
    ++received_;
    const std::int64_t pts = item->pts == AV_NOPTS_VALUE ? 0 : item->pts;
    if (received_ % 10000 == 1) {
      log::debug(kTarget, "📥 [仅录音模式] 收到音频帧 #{}: PTS={} ({:.3f}s), 采样数={}", received_,
                 pts, static_cast<double>(pts) / 1e6, item->nb_samples);
    }
    // A fresh output frame for each conversion; the previous one is released first.
    av_frame_unref(resampled_.get());
    resampled_->format = AV_SAMPLE_FMT_S16P;
    resampled_->sample_rate = encoder_->sample_rate;
    av_channel_layout_default(&resampled_->ch_layout, 2);
    int rc = swr_convert_frame(resampler_.get(), resampled_.get(), item.get());
    if (rc < 0) {
      log::error(kTarget, "❌ 音频重采样失败: {}", av_error_with_code(rc));
      return;
    }
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<const std::int16_t*>(resampled_->extended_data[ch]);
      buffers_[ch].insert(buffers_[ch].end(), s, s + resampled_->nb_samples);
    }
    cut_frames();
    read_packets("❌ 写入音频包失败", "❌ 接收音频包失败");
    if (received_ % 10000 == 0) {
      log::debug(kTarget, "📊 [仅录音模式] 音频编码进度: 已处理 {} 帧", received_);
    }
  }

  // Cuts every full encoder frame out of the buffers.
  void cut_frames() {
    while (buffers_[0].size() >= static_cast<std::size_t>(frame_size_)) {
      FramePtr f = make_encoder_frame(frame_size_);
      if (!f) return;
      int rc = avcodec_send_frame(encoder_.get(), f.get());
      if (rc == AVERROR(EAGAIN)) {
        put_back(*f);
        read_packets("❌ 写入音频包失败", "❌ 接收音频包失败");
        continue;
      }
      if (rc < 0) {
        log::error(kTarget, "❌ 发送音频帧到编码器失败: {}", av_error_with_code(rc));
        return;
      }
      samples_sent_ += frame_size_;
    }
  }

  FramePtr make_encoder_frame(int n) {
    FramePtr f = make_frame();
    f->format = AV_SAMPLE_FMT_S16P;
    f->nb_samples = n;
    f->sample_rate = encoder_->sample_rate;
    av_channel_layout_default(&f->ch_layout, 2);
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    f->pts = samples_sent_;
    for (int c = 0; c < 2; ++c) {
      std::memcpy(f->extended_data[c], buffers_[c].data(), static_cast<std::size_t>(n) * 2);
      buffers_[c].erase(buffers_[c].begin(), buffers_[c].begin() + n);
    }
    return f;
  }

  void put_back(const AVFrame& f) {
    for (int c = 0; c < 2; ++c) {
      auto* s = reinterpret_cast<const std::int16_t*>(f.extended_data[c]);
      buffers_[c].insert(buffers_[c].begin(), s, s + f.nb_samples);
    }
  }

  void read_packets(const char* write_fail, const char* read_fail) {
    for (;;) {
      int rc = avcodec_receive_packet(encoder_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        log::error(kTarget, "{}: {}", read_fail, av_error_with_code(rc));
        return;
      }
      packet_->stream_index = stream_index_;
      int w = packet_->size == 0 ? AVERROR_INVALIDDATA : av_write_frame(oc_, packet_.get());
      if (w < 0) log::error(kTarget, "{}: {}", write_fail, av_error_with_code(w));
      av_packet_unref(packet_.get());
    }
  }

  // Encodes what the buffers still hold (a last, shorter frame), flushes the encoder and writes
  // the trailer.
  Status finish() {
    log::debug(kTarget, "🛑 [仅录音模式] 编码循环退出，开始完成编码...");
    log::debug(kTarget, "📊 [仅录音模式] 最终统计: 音频帧数={}", received_);
    log::debug(kTarget, "🎵 [仅录音模式] 开始完成音频编码器...");
    AVCodecContext* c = encoder_.get();
    while (!buffers_[0].empty()) {
      const int n = static_cast<int>(
          std::min<std::size_t>(buffers_[0].size(), static_cast<std::size_t>(frame_size_)));
      FramePtr f = make_encoder_frame(n);
      if (!f) break;
      int rc = avcodec_send_frame(c, f.get());
      if (rc == AVERROR(EAGAIN)) {
        put_back(*f);
        read_packets("❌ 写入最终音频包失败", "❌ 接收最终音频包失败");
        continue;
      }
      if (rc < 0) {
        log::error(kTarget, "❌ 发送最终音频帧失败: {}", av_error_with_code(rc));
        break;
      }
      samples_sent_ += n;
    }
    if (int rc = avcodec_send_frame(c, nullptr); rc < 0) {
      log::error(kTarget, "❌ 发送EOF到编码器失败: {}", av_error_with_code(rc));
    }
    read_packets("❌ 写入最终音频包失败", "❌ 接收最终音频包失败");
    log::debug(kTarget, "✅ [仅录音模式] 音频编码器完成");
    if (int rc = av_write_trailer(oc_); rc < 0) {
      return fail("写入文件尾失败: " + av_error_with_code(rc));
    }
    // Packets that did not reach the file leave it incomplete, whatever the trailer did.
    return watch_.written_whole(oc_->pb);
  }

  void log_statistics() const {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    const std::string rule(80, '=');
    log::debug(kTarget, "{}", rule);
    log::debug(kTarget, "🎵 [仅录音模式完成] 统计信息:");
    log::debug(kTarget, "🎵 音频帧数: {} 帧", received_);
    log::debug(kTarget, "⏱️ 编码耗时: {:.2f} 秒", seconds);
    log::debug(kTarget, "📁 文件: {}", summary_.path);
    log::debug(kTarget, "{}", rule);
  }

  AudioReceiver& audio_;
  const std::atomic<bool>& stop_flag_;
  const Mp3Params params_;

  AudioOnlySummary summary_;
  // The file outlives the encoder that writes into it (members end in reverse order).
  std::optional<OutputFile> file_;
  AVFormatContext* oc_ = nullptr;
  CodecContextPtr encoder_;
  int stream_index_ = 0;
  int frame_size_ = 1152;
  SwrPtr resampler_;
  FramePtr resampled_ = make_frame();
  PacketPtr packet_ = make_packet();
  // The resampled samples of each channel not yet cut into encoder frames.
  std::vector<std::int16_t> buffers_[2];
  std::int64_t samples_sent_ = 0;
  std::int32_t received_ = 0;
  bool first_ = false;
  SteadyClock::time_point start_{};
  RecordingFileWatch watch_;
};
}  // namespace

Result<AudioOnlySummary> run_audio_only_pipeline(
    const std::string& output_path, AudioReceiver& mixed_audio, const std::atomic<bool>& stop_flag,
    std::uint32_t sample_rate, std::uint32_t audio_bitrate_kbps, bool capture_system_audio,
    bool capture_microphone, std::chrono::milliseconds stop_drain_budget) {
  // After a set-up failure nothing is being recorded: the recording toolbar must not go on
  // showing a recording.
  return reported(Mp3Run(mixed_audio, stop_flag,
                         Mp3Params{output_path, sample_rate, audio_bitrate_kbps,
                                   capture_system_audio, capture_microphone, stop_drain_budget})
                      .run());
}

}  // namespace brisko::capture_recording
