#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/channel_layout.h>
}

#include "foundation/events.h"
#include "foundation/log.h"
#include "src/capture_recording/encoder/ffmpeg_util.h"
#include "src/capture_recording/encoder/output_room.h"
#include "src/capture_recording/encoder/pipeline.h"

namespace brisko::capture_recording {

namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";
using SteadyClock = std::chrono::steady_clock;

struct Mp3State {
  AVFormatContext* oc = nullptr;
  CodecContextPtr encoder;
  int stream_index = 0;
  SwrPtr resampler;
  std::vector<std::int16_t> buffers[2];
  std::int64_t samples_sent = 0;
  PacketPtr packet = make_packet();
  int frame_size = 1152;

  void read_packets(const char* write_fail, const char* read_fail, bool final) {
    for (;;) {
      int rc = avcodec_receive_packet(encoder.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        log::error(kTarget, "{}: {}", read_fail, av_error_with_code(rc));
        return;
      }
      packet->stream_index = stream_index;
      int w = packet->size == 0 ? AVERROR_INVALIDDATA : av_write_frame(oc, packet.get());
      if (w < 0) log::error(kTarget, "{}: {}", write_fail, av_error_with_code(w));
      av_packet_unref(packet.get());
      (void) final;
    }
  }

  FramePtr make_encoder_frame(int n) {
    FramePtr f = make_frame();
    f->format = AV_SAMPLE_FMT_S16P;
    f->nb_samples = n;
    f->sample_rate = encoder->sample_rate;
    av_channel_layout_default(&f->ch_layout, 2);
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    f->pts = samples_sent;
    for (int c = 0; c < 2; ++c) {
      std::memcpy(f->extended_data[c], buffers[c].data(), static_cast<std::size_t>(n) * 2);
      buffers[c].erase(buffers[c].begin(), buffers[c].begin() + n);
    }
    return f;
  }

  void put_back(const AVFrame& f) {
    for (int c = 0; c < 2; ++c) {
      auto* s = reinterpret_cast<const std::int16_t*>(f.extended_data[c]);
      buffers[c].insert(buffers[c].begin(), s, s + f.nb_samples);
    }
  }

  // Cuts every full encoder frame out of the buffers.
  void cut_frames() {
    while (buffers[0].size() >= static_cast<std::size_t>(frame_size)) {
      FramePtr f = make_encoder_frame(frame_size);
      if (!f) return;
      int rc = avcodec_send_frame(encoder.get(), f.get());
      if (rc == AVERROR(EAGAIN)) {
        put_back(*f);
        read_packets("❌ 写入音频包失败", "❌ 接收音频包失败", false);
        continue;
      }
      if (rc < 0) {
        log::error(kTarget, "❌ 发送音频帧到编码器失败: {}", av_error_with_code(rc));
        return;
      }
      samples_sent += frame_size;
    }
  }
};
}  // namespace

namespace {
Result<AudioOnlySummary> record_mp3(const std::string& output_path, AudioReceiver& mixed_audio,
                                    const std::atomic<bool>& stop_flag, std::uint32_t sample_rate,
                                    std::uint32_t audio_bitrate_kbps, bool capture_system_audio,
                                    bool capture_microphone,
                                    std::chrono::milliseconds stop_drain_budget,
                                    bool& setup_failed) {
  setup_failed = true;
  AudioOnlySummary summary;
  summary.path = mp3_path_for(output_path);
  const std::string& path = summary.path;
  auto file = OutputFile::create_for_recording(path);
  if (!file) return fail(file.error());
  Mp3State st;
  st.oc = file->get();
  if (!capture_system_audio && !capture_microphone) return fail("未启用任何音频源，无法开始录音");
  const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
  if (!codec) return fail("MP3编码器(libmp3lame)不可用，请检查FFmpeg编译选项");
  st.encoder.reset(avcodec_alloc_context3(codec));
  if (!st.encoder) return fail("打开MP3编码器失败: " + av_error_with_code(AVERROR(ENOMEM)));
  AVCodecContext* c = st.encoder.get();
  c->bit_rate = static_cast<std::int64_t>(audio_bitrate_kbps) * 1000;
  c->sample_rate = static_cast<int>(sample_rate);
  c->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&c->ch_layout, 2);
  c->time_base = AVRational{1, static_cast<int>(sample_rate)};
  log::debug(kTarget, "🔧 MP3 编码器参数: 采样率={}Hz, 比特率={}kbps, 格式=S16P", sample_rate,
             audio_bitrate_kbps);
  if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
    return fail("打开MP3编码器失败: " + av_error_with_code(rc));
  }
  // The encoder's own frame size: 1152 samples from 32 kHz up, 576 below (MPEG-2 layer III).
  st.frame_size = c->frame_size > 0 ? c->frame_size : 1152;
  summary.frame_size = st.frame_size;
  AVStream* stream = avformat_new_stream(st.oc, nullptr);
  if (!stream) return fail("添加音频流失败: " + av_error_with_code(AVERROR(ENOMEM)));
  st.stream_index = stream->index;
  stream->time_base = c->time_base;
  avcodec_parameters_from_context(stream->codecpar, c);
  if (capture_system_audio && capture_microphone) {
    log::debug(kTarget, "🎙️ 仅录音模式：已启用系统音频和麦克风");
  } else if (capture_system_audio) {
    log::debug(kTarget, "🔊 仅录音模式：已启用系统音频");
  } else {
    log::debug(kTarget, "🎤 仅录音模式：已启用麦克风");
  }
  if (int rc = avformat_write_header(st.oc, nullptr); rc < 0) {
    return fail("写入文件头失败: " + av_error_with_code(rc));
  }
  const auto start = SteadyClock::now();
  {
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
    st.resampler.reset(swr);
  }
  setup_failed = false;

  std::int32_t received = 0;
  bool first = false;
  FramePtr resampled = make_frame();
  auto take = [&](media::FramePtr& item) {
    if (!item) return;
    if (!first) log::debug(kTarget, "🎵 [仅录音模式] 收到第一个音频帧，开始编码");
    first = true;
    ++received;
    const std::int64_t pts = item->pts == AV_NOPTS_VALUE ? 0 : item->pts;
    if (received % 10000 == 1) {
      log::debug(kTarget, "📥 [仅录音模式] 收到音频帧 #{}: PTS={} ({:.3f}s), 采样数={}", received,
                 pts, static_cast<double>(pts) / 1e6, item->nb_samples);
    }
    // A fresh output frame for each conversion; the previous one is released first.
    av_frame_unref(resampled.get());
    resampled->format = AV_SAMPLE_FMT_S16P;
    resampled->sample_rate = c->sample_rate;
    av_channel_layout_default(&resampled->ch_layout, 2);
    int rc = swr_convert_frame(st.resampler.get(), resampled.get(), item.get());
    if (rc < 0) {
      log::error(kTarget, "❌ 音频重采样失败: {}", av_error_with_code(rc));
      return;
    }
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<const std::int16_t*>(resampled->extended_data[ch]);
      st.buffers[ch].insert(st.buffers[ch].end(), s, s + resampled->nb_samples);
    }
    st.cut_frames();
    st.read_packets("❌ 写入音频包失败", "❌ 接收音频包失败", false);
    if (received % 10000 == 0) {
      log::debug(kTarget, "📊 [仅录音模式] 音频编码进度: 已处理 {} 帧", received);
    }
  };

  // A failed write, or too little room left to finish the file, stops the recording by itself,
  // as a video recording does, and the toolbar is told why.
  RoomWatch room(path);
  PeriodicFlush flush;
  std::optional<std::string> write_failure;
  bool ended_by_itself = false;
  auto file_cannot_take_more = [&] {
    if (st.oc->pb && st.oc->pb->error < 0) {
      write_failure = "写入录制文件失败，录制已停止: " + av_error_with_code(st.oc->pb->error);
      log::error(kTarget, "❌ [仅录音模式] {}", *write_failure);
      emit_auto_stopped("write_failed", *write_failure);
      return true;
    }
    const auto written =
        static_cast<std::uint64_t>(std::max<std::int64_t>(avio_tell(st.oc->pb), 0));
    // The file's own rate: the seconds of sound encoded, not the time it took.
    const double seconds = static_cast<double>(st.samples_sent) / c->sample_rate;
    if (!room.out_of_room(written, seconds, 0)) return false;
    emit_auto_stopped("disk_full", kDiskFullText);
    return true;
  };

  while (!stop_flag.load()) {
    if (file_cannot_take_more()) {
      ended_by_itself = true;
      break;
    }
    // At most 2000 frames a pass, so the stop flag is read at least that often.
    int pass = 0;
    media::FramePtr item;
    while (pass < 2000 && mixed_audio.try_recv(item) == RecvStatus::Received) {
      ++pass;
      take(item);
      item.reset();
    }
    if (flush.due()) avio_flush(st.oc->pb);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The sound already queued at the stop belongs to the recording; after a stop of its own the
  // file takes no more than what the encoder still holds.
  if (!ended_by_itself)
    drain_mixed_audio(mixed_audio, SteadyClock::now() + stop_drain_budget, take);

  log::debug(kTarget, "🛑 [仅录音模式] 编码循环退出，开始完成编码...");
  log::debug(kTarget, "📊 [仅录音模式] 最终统计: 音频帧数={}", received);
  log::debug(kTarget, "🎵 [仅录音模式] 开始完成音频编码器...");
  while (!st.buffers[0].empty()) {
    const int n = static_cast<int>(
        std::min<std::size_t>(st.buffers[0].size(), static_cast<std::size_t>(st.frame_size)));
    FramePtr f = st.make_encoder_frame(n);
    if (!f) break;
    int rc = avcodec_send_frame(c, f.get());
    if (rc == AVERROR(EAGAIN)) {
      st.put_back(*f);
      st.read_packets("❌ 写入最终音频包失败", "❌ 接收最终音频包失败", true);
      continue;
    }
    if (rc < 0) {
      log::error(kTarget, "❌ 发送最终音频帧失败: {}", av_error_with_code(rc));
      break;
    }
    st.samples_sent += n;
  }
  if (int rc = avcodec_send_frame(c, nullptr); rc < 0) {
    log::error(kTarget, "❌ 发送EOF到编码器失败: {}", av_error_with_code(rc));
  }
  st.read_packets("❌ 写入最终音频包失败", "❌ 接收最终音频包失败", true);
  log::debug(kTarget, "✅ [仅录音模式] 音频编码器完成");
  if (int rc = av_write_trailer(st.oc); rc < 0)
    return fail("写入文件尾失败: " + av_error_with_code(rc));
  if (st.oc->pb && st.oc->pb->error < 0 && !write_failure) {
    write_failure = "写入录制文件失败: " + av_error_with_code(st.oc->pb->error);
  }
  // Packets that did not reach the file leave it incomplete, whatever the trailer did.
  if (write_failure) return fail(*write_failure);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const std::string rule(80, '=');
  log::debug(kTarget, "{}", rule);
  log::debug(kTarget, "🎵 [仅录音模式完成] 统计信息:");
  log::debug(kTarget, "🎵 音频帧数: {} 帧", received);
  log::debug(kTarget, "⏱️ 编码耗时: {:.2f} 秒", seconds);
  log::debug(kTarget, "📁 文件: {}", path);
  log::debug(kTarget, "{}", rule);
  file->close();
  log::debug(kTarget, "✅ 输出上下文已释放");
  summary.frames_received = received;
  summary.samples_sent = st.samples_sent;
  return summary;
}
}  // namespace

Result<AudioOnlySummary> run_audio_only_pipeline(
    const std::string& output_path, AudioReceiver& mixed_audio, const std::atomic<bool>& stop_flag,
    std::uint32_t sample_rate, std::uint32_t audio_bitrate_kbps, bool capture_system_audio,
    bool capture_microphone, std::chrono::milliseconds stop_drain_budget) {
  bool setup_failed = false;
  auto result =
      record_mp3(output_path, mixed_audio, stop_flag, sample_rate, audio_bitrate_kbps,
                 capture_system_audio, capture_microphone, stop_drain_budget, setup_failed);
  if (!result && setup_failed) {
    // Nothing is being recorded: the recording toolbar must not go on showing a recording.
    events::emit_to("recording-toolbar", "recording-capture-init-failed",
                    {{"message", result.error()}});
  }
  return result;
}

}  // namespace brisko::capture_recording
