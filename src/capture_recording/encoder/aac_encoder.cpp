/*
 * Feeds audio frames of varying size and format to an AAC encoder and hands the packets to the
 * muxer. create() opens the encoder and adds the stream; encode_frame() then brings each frame to
 * stereo planar float at the encoder's rate and queues its bytes in one FIFO per channel. Whole
 * encoder frames are cut from these FIFOs, stamped with a running sample count, and their packets
 * are drained at once through write_packet(). finish() belongs at the very end, once, because it
 * puts the encoder into its drain state, after which it takes no more audio.
 */
#include "src/capture_recording/encoder/aac_encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "foundation/log.h"

namespace brisko::capture_recording {
namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";

// Log numbering only, shared by every encoder of the process.
std::uint32_t g_packet_counter = 0;
std::uint32_t g_resample_counter = 0;

bool same_format(const AudioFormat& a, const AudioFormat& b) {
  // The layout comparison gives 0 for equal, 1 for different and a negative value on error, so
  // layouts that cannot be compared count as different and lead to a resampler.
  return a.sample_format == b.sample_format && a.sample_rate == b.sample_rate &&
         av_channel_layout_compare(&a.layout, &b.layout) == 0;
}

std::string format_text(const AudioFormat& f) {
  char layout[64] = {};
  av_channel_layout_describe(&f.layout, layout, sizeof layout);
  const char* fmt = av_get_sample_fmt_name(f.sample_format);
  // The name is null for AV_SAMPLE_FMT_NONE, and a std::string must not be built from a null
  // pointer.
  return std::string("(") + (fmt ? fmt : "none") + ", " + layout + ", " +
         std::to_string(f.sample_rate) + ")";
}

AudioFormat stereo(AVSampleFormat fmt, int rate) {
  AudioFormat f;
  f.sample_format = fmt;
  f.sample_rate = rate;
  av_channel_layout_default(&f.layout, 2);
  return f;
}

AudioFormat frame_format(const AVFrame& frame) {
  AudioFormat f;
  f.sample_format = static_cast<AVSampleFormat>(frame.format);
  f.sample_rate = frame.sample_rate;
  // Native-order layouts only, so a format never owns memory and copies freely.
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
    f.layout = frame.ch_layout;
  } else {
    // Any other order is replaced by the usual layout for its channel count, so two channels of
    // unspecified order become stereo and compare equal to the encoder's layout.
    av_channel_layout_default(&f.layout, frame.ch_layout.nb_channels);
  }
  return f;
}
}  // namespace

// Neither layout owns memory here, so the defaulted moves may leave the same layout in two objects
// and both can still be destroyed.
AACEncoder::~AACEncoder() {
  av_channel_layout_uninit(&output_format_.layout);
  if (current_input_format_) av_channel_layout_uninit(&current_input_format_->layout);
}

// Builds a resampler from the given format to output_format_. The context replaces resampler_ only
// after swr_init succeeded; on failure the previous resampler stays in place and the caller gets
// false.
bool AACEncoder::make_resampler(const AudioFormat& from) {
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(
      &swr, &output_format_.layout, output_format_.sample_format, output_format_.sample_rate,
      const_cast<AVChannelLayout*>(&from.layout), from.sample_format, from.sample_rate, 0, nullptr);
  if (rc >= 0) rc = swr_init(swr);
  if (rc < 0) {
    swr_free(&swr);
    log::error(kTarget, "❌ 创建重采样器失败: {}", av_error_with_code(rc));
    return false;
  }
  resampler_.reset(swr);
  return true;
}

Result<AACEncoder> AACEncoder::create(AVFormatContext* output, const media::AudioInfo& input,
                                      std::uint32_t bitrate_kbps) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return fail("AAC编码器不可用");
  AACEncoder enc;
  enc.encoder_.reset(avcodec_alloc_context3(codec));
  if (!enc.encoder_ || enc.encoder_->codec_type != AVMEDIA_TYPE_AUDIO) {
    return fail("获取音频编码器失败: " + av_error_with_code(AVERROR(EINVAL)));
  }
  std::vector<int> rates;
  for (const int* r = codec->supported_samplerates; r && *r; ++r) rates.push_back(*r);
  // The codec's list ends with a 0 and may be a null pointer; both an empty list and a missing one
  // end here.
  if (rates.empty()) return fail("AAC编码器不支持采样率 " + std::to_string(input.sample_rate));
  // The loop below takes the first rate that is not below the input's, which is the closest one
  // above only in ascending order. 44100 stays 44100, while 45000 goes up to 48000.
  std::sort(rates.begin(), rates.end());
  int chosen = rates.front();
  for (int r : rates) {
    if (r >= static_cast<int>(input.sample_rate)) {
      chosen = r;
      break;
    }
  }
  AVCodecContext* c = enc.encoder_.get();
  // The codec wants bits per second: 128 kbps becomes 128000.
  c->bit_rate = static_cast<std::int64_t>(bitrate_kbps * 1000u);
  c->sample_rate = chosen;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&c->ch_layout, 2);
  // Frames are stamped by samples at the encoder's rate, so the time base is that rate even when
  // it differs from the input's.
  c->time_base = AVRational{1, chosen};
  // MP4 keeps the codec's setup data in the file header instead of in the stream. The flag has to
  // be set before avcodec_open2, which produces that data.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) return fail("打开音频编码器失败: " + av_error_with_code(rc));

  // Stereo is assumed here, since only the format and rate are taken from the input description.
  // If the first real frame turns out different, encode_frame() builds another resampler from the
  // frame itself.
  AudioFormat in = stereo(input.sample_format, static_cast<int>(input.sample_rate));
  enc.output_format_ = stereo(AV_SAMPLE_FMT_FLTP, chosen);
  log::debug(kTarget, "🔧 音频格式检查: 输入={}, 输出={}", format_text(in),
             format_text(enc.output_format_));
  if (!same_format(in, enc.output_format_)) {
    SwrContext* swr = nullptr;
    rc = swr_alloc_set_opts2(&swr, &enc.output_format_.layout, enc.output_format_.sample_format,
                             chosen, &in.layout, in.sample_format, in.sample_rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(swr);
    if (rc < 0) {
      swr_free(&swr);
      av_channel_layout_uninit(&in.layout);
      return fail("创建重采样器失败: " + av_error_with_code(rc));
    }
    enc.resampler_.reset(swr);
  }
  av_channel_layout_uninit(&in.layout);
  enc.resample_frame_ = make_frame();
  // The stream is added after the encoder and resampler are ready, so a failure in either leaves
  // the output without an audio stream that would never get data.
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return fail("添加音频流失败: " + av_error_with_code(AVERROR(ENOMEM)));
  // This is only a wish: the muxer may pick another time base when it writes the header, which is
  // why write_packet() rescales to the stream's value at that time.
  stream->time_base = AVRational{1, chosen};
  // Copied after the open, because the setup data for the file header exists only from then on.
  avcodec_parameters_from_context(stream->codecpar, c);
  enc.stream_index_ = stream->index;
  // Elements are single bytes, so every FIFO length in this class is in bytes of one channel. The
  // initial 4096 bytes hold 1024 float samples, and the FIFO grows when more is waiting.
  for (auto& f : enc.fifos_) f.reset(av_fifo_alloc2(4096, 1, AV_FIFO_FLAG_AUTO_GROW));
  enc.packet_ = make_packet();
  return enc;
}

// Queues a frame that is already in the encoder's format. Both channels get the same number of
// bytes, which lets the other methods judge the fill level by fifos_[0] alone.
void AACEncoder::push_samples(const AVFrame& frame) {
  if (frame.linesize[0] == 0) return;
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const int planes = av_sample_fmt_is_planar(fmt) ? frame.ch_layout.nb_channels : 1;
  const std::size_t bytes = static_cast<std::size_t>(frame.nb_samples) *
                            static_cast<std::size_t>(av_get_bytes_per_sample(fmt));
  for (int i = 0; i < planes && i < 2; ++i) {
    if (av_fifo_write(fifos_[i].get(), frame.extended_data[i], bytes) < 0) {
      log::error(kTarget, "❌ [AACEncoder] 写入缓冲失败: {}", av_error_with_code(AVERROR(ENOMEM)));
    }
  }
  // Counts samples per channel at the encoder's rate, after any resampling. The silence that
  // finish() adds does not pass through here and is not counted.
  samples_in_ += frame.nb_samples;
}

// Takes a frame through format check, optional resampling and queueing, then encodes whatever
// whole frames have come together. The frame's own PTS and time go to the log only; output stamps
// come from samples_sent_, so gaps between incoming frames leave no gap in the sound.
void AACEncoder::encode_frame(const AVFrame& frame, double time_s, AVFormatContext* output) {
  ++frames_received_;
  const std::int64_t pts = frame.pts == AV_NOPTS_VALUE ? 0 : frame.pts;
  if (!first_frame_seen_) {
    first_frame_seen_ = true;
    log::debug(kTarget, "🎵 [AACEncoder] 收到第一个音频帧 #{}，时间戳: {:.3f}s (PTS: {})",
               frames_received_, time_s, pts);
  }
  if (frames_received_ % 10000 == 1) {
    const char* fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format));
    log::debug(kTarget, "📥 [AACEncoder] 收到输入帧 #{}: 时间戳={:.3f}s, PTS={}, 采样数={}, 格式={}",
               frames_received_, time_s, pts, frame.nb_samples, fmt ? fmt : "none");
  }
  AudioFormat in = frame_format(frame);
  // Before the first frame nothing is known about the real input, so the state from create() is
  // kept only if the frame needs no resampler and none was made. Otherwise the resampler is
  // rebuilt or removed to fit the frame, not the description.
  const bool keep = current_input_format_ ? same_format(*current_input_format_, in)
                                          : same_format(in, output_format_) && !resampler_;
  if (!keep) {
    if (!current_input_format_) {
      log::debug(kTarget, "🔧 [AACEncoder] 首次处理，输入格式: {}, 输出格式: {}", format_text(in),
                 format_text(output_format_));
    } else {
      log::debug(kTarget, "⚠️ [AACEncoder] 检测到输入格式变化:");
      log::debug(kTarget, "   上次: {}", format_text(*current_input_format_));
      log::debug(kTarget, "   当前: {}", format_text(in));
    }
    if (same_format(in, output_format_)) {
      resampler_.reset();
      log::debug(kTarget, "✅ 输入输出格式相同，不需要重采样器");
    } else {
      log::debug(kTarget, "🔄 创建/重新创建重采样器...");
      // The frame is dropped and current_input_format_ stays as it was, so the next frame in this
      // format is seen as a change again and gets another try.
      if (!make_resampler(in)) {
        av_channel_layout_uninit(&in.layout);
        return;
      }
      log::debug(kTarget, "{}",
                 current_input_format_ ? "✅ 重采样器已重新创建" : "✅ 重采样器已创建");
    }
  }
  if (current_input_format_) av_channel_layout_uninit(&current_input_format_->layout);
  current_input_format_ = in;  // takes over the layout

  if (!resampler_) {
    push_samples(frame);
    send_buffered_frames(output);
    return;
  }
  // A fresh output buffer for every conversion: a frame left holding the previous conversion's
  // buffer (possibly still referenced elsewhere) must not be written into.
  av_frame_unref(resample_frame_.get());
  // The unref has cleared these fields, and the conversion needs them to match the resampler's
  // output. nb_samples stays 0 and no buffer is attached, which makes swr_convert_frame allocate
  // one of the right size.
  resample_frame_->format = output_format_.sample_format;
  resample_frame_->sample_rate = output_format_.sample_rate;
  av_channel_layout_copy(&resample_frame_->ch_layout, &output_format_.layout);
  int rc = swr_convert_frame(resampler_.get(), resample_frame_.get(), &frame);
  if (rc < 0) {
    log::error(kTarget, "音频帧重采样失败: {}", av_error_with_code(rc));
    log::error(kTarget, "  输入格式: {}", format_text(in));
    log::error(kTarget, "  输出格式: {}", format_text(output_format_));
    log::error(kTarget, "  帧采样数: {}", frame.nb_samples);
    return;
  }
  // Zero samples is no error: the resampler may hold back a short input until more arrives.
  if (resample_frame_->nb_samples > 0) {
    ++g_resample_counter;
    if (g_resample_counter % 30 == 0) {
      log::debug(kTarget, "🔄 音频帧重采样成功(第1次): 输入采样数={}, 输出采样数={}",
                 frame.nb_samples, resample_frame_->nb_samples);
    }
    push_samples(*resample_frame_);
  }
  send_buffered_frames(output);
}

// Cuts the FIFOs into full encoder frames. With 1024 float samples a plane needs 4096 bytes; three
// blocks of 480 samples bring 5760, so one frame goes out and 1664 bytes wait for the next call.
void AACEncoder::send_buffered_frames(AVFormatContext* output) {
  const std::size_t need = static_cast<std::size_t>(av_get_bytes_per_sample(encoder_->sample_fmt)) *
                           static_cast<std::size_t>(encoder_->frame_size);
  if (frames_sent_ % 1000 == 0) {
    const std::size_t len = fifos_[0] ? av_fifo_can_read(fifos_[0].get()) : 0;
    log::debug(kTarget,
               "📊 [AACEncoder] Buffer状态: plane[0]={} bytes, 需要={} bytes, 可编码帧数={}", len,
               need, need ? len / need : 0);
  }
  for (;;) {
    if (!fifos_[0]) {
      log::error(kTarget, "❌ [AACEncoder] Buffer[0] 不存在，无法处理");
      return;
    }
    const std::size_t len = av_fifo_can_read(fifos_[0].get());
    // The check for 0 keeps the loop from running forever with an encoder that reports no fixed
    // frame size.
    if (len < need || need == 0) {
      if (len > 0 && frames_sent_ % 200 == 0) {
        // clang-format off
        log::debug(kTarget, "⏸️ [AACEncoder] Buffer数据不足: 当前={} bytes, 需要={} bytes, 剩余={} bytes",
                   len, need, len);
        // clang-format on
      }
      return;
    }
    // A new frame each round, because the encoder may keep a reference to the buffer of the one it
    // was just given.
    FramePtr f = make_frame();
    f->format = encoder_->sample_fmt;
    f->nb_samples = encoder_->frame_size;
    f->sample_rate = encoder_->sample_rate;
    av_channel_layout_copy(&f->ch_layout, &encoder_->ch_layout);
    if (av_frame_get_buffer(f.get(), 0) < 0) {
      log::error(kTarget, "❌ [AACEncoder] 发送音频帧到编码器失败 #{}: {}", frames_sent_,
                 av_error_with_code(AVERROR(ENOMEM)));
      return;
    }
    for (int i = 0; i < 2; ++i) av_fifo_read(fifos_[i].get(), f->extended_data[i], need);
    // The stamp is the number of samples sent before this frame, in units of 1/sample_rate: 0,
    // 1024, 2048 and so on.
    f->pts = samples_sent_;
    const std::uint32_t before = frames_sent_++;
    if (before % 10000 == 0) {
      log::debug(kTarget,
                 "✅ [AACEncoder] 发送encoder_frame #{} 到编码器: PTS={} ({:.3f}s), 样本数={}, "
                 "时间基={}/{}",
                 frames_sent_, f->pts, static_cast<double>(f->pts) / encoder_->sample_rate,
                 f->nb_samples, encoder_->time_base.num, encoder_->time_base.den);
    }
    int rc = avcodec_send_frame(encoder_.get(), f.get());
    if (rc < 0) {
      log::error(kTarget, "❌ [AACEncoder] 发送音频帧到编码器失败 #{}: {}", frames_sent_,
                 av_error_with_code(rc));
      return;
    }
    if (frames_sent_ % 50 == 1) {
      log::debug(kTarget, "✅ [AACEncoder] 成功发送encoder_frame #{} 到编码器", frames_sent_);
    }
    samples_sent_ += f->nb_samples;
    // Emptying the encoder after each frame keeps its output from filling up, which would make the
    // next avcodec_send_frame refuse input with EAGAIN.
    receive_packets(output);
  }
}

void AACEncoder::write_packet(AVFormatContext* output, const char* fail_message) {
  const std::uint32_t n = g_packet_counter;
  AVStream* stream = output->streams[stream_index_];
  av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream->time_base);
  if (!repair_packet_timestamps(packet_.get(), last_dts_)) {
    av_packet_unref(packet_.get());
    return;
  }
  // Saved for the error message, since av_interleaved_write_frame takes over the packet's contents
  // and leaves it blank.
  const std::int64_t pts = packet_->pts;
  const std::int64_t dts = packet_->dts;
  int rc =
      packet_->size == 0 ? AVERROR_INVALIDDATA : av_interleaved_write_frame(output, packet_.get());
  if (rc < 0) {
    log::error(kTarget, "{}: {}, PTS={}, DTS={}, stream_index={}", fail_message,
               av_error_with_code(rc), pts, dts, stream_index_);
  } else if (n % 100 == 1) {
    log::debug(kTarget, "✅ [AACEncoder] Packet #{} 已写入MP4文件", n);
  }
  av_packet_unref(packet_.get());
}

void AACEncoder::receive_packets(AVFormatContext* output) {
  // The loop ends on any negative result, most often EAGAIN, which just means that the encoder
  // wants more input.
  while (avcodec_receive_packet(encoder_.get(), packet_.get()) >= 0) {
    ++g_packet_counter;
    packet_->stream_index = stream_index_;
    // write_packet() indexes output->streams with this number, so it must be checked first.
    if (stream_index_ >= static_cast<int>(output->nb_streams)) {
      log::error(kTarget, "❌ [AACEncoder] 无效的流索引: {}", stream_index_);
      av_packet_unref(packet_.get());
      continue;
    }
    write_packet(output, "❌ [AACEncoder] 写入音频包失败");
  }
}

// Empties the stages in the order the sound passes them: whole frames in the FIFOs, the
// resampler's delay, the frames this completes, the padded rest, and last the encoder's own delay.
// Draining a later stage first would lose what the earlier ones still hold.
void AACEncoder::finish(AVFormatContext* output) {
  const std::size_t len0 = fifos_[0] ? av_fifo_can_read(fifos_[0].get()) : 0;
  log::debug(kTarget, "🔄 [AACEncoder::finish] 开始完成编码");
  log::debug(kTarget, "   📊 Buffer状态: plane[0]={} bytes", len0);
  log::debug(kTarget, "   📊 已编码样本数: {}", samples_sent_);
  log::debug(kTarget, "🔄 [AACEncoder::finish] 步骤1: 处理buffer中的完整帧");
  send_buffered_frames(output);
  if (resampler_) {
    log::debug(kTarget, "🔄 [AACEncoder::finish] 步骤2: 从重采样器提取所有缓冲数据");
    // Ten minutes at 48 kHz: far beyond any resampler delay, so a flush that yields more is a
    // fault and its rest is dropped.
    constexpr std::int64_t kLimit = 28'800'000;
    std::int64_t total = 0;
    for (;;) {
      av_frame_unref(resample_frame_.get());
      resample_frame_->format = output_format_.sample_format;
      resample_frame_->sample_rate = output_format_.sample_rate;
      av_channel_layout_copy(&resample_frame_->ch_layout, &output_format_.layout);
      // Without input there is nothing to derive a size from, so room for 4096 samples is given
      // per round. The call then sets nb_samples to what it really delivered, and 0 means the
      // resampler is empty.
      resample_frame_->nb_samples = 4096;
      if (av_frame_get_buffer(resample_frame_.get(), 0) < 0) break;
      int rc = swr_convert_frame(resampler_.get(), resample_frame_.get(), nullptr);
      if (rc < 0) {
        log::debug(kTarget, "   🔄 重采样器flush完成或出错: {}", av_error_with_code(rc));
        break;
      }
      if (resample_frame_->nb_samples == 0) break;
      if (total + resample_frame_->nb_samples > kLimit) {
        log::error(kTarget, "   ❌ 从重采样器提取的样本数超过限制({} > {})，可能存在问题",
                   total + resample_frame_->nb_samples, kLimit);
        break;
      }
      total += resample_frame_->nb_samples;
      push_samples(*resample_frame_);
    }
    if (total >= 1) {
      log::debug(kTarget, "   ✅ 从重采样器提取了 {} 个样本 ({:.2f}秒)", total,
                 static_cast<double>(total) / 48000.0);
    }
  }
  log::debug(kTarget, "🔄 [AACEncoder::finish] 步骤3: 处理buffer中的完整帧");
  send_buffered_frames(output);

  const std::size_t need = static_cast<std::size_t>(av_get_bytes_per_sample(encoder_->sample_fmt)) *
                           static_cast<std::size_t>(encoder_->frame_size);
  const std::size_t r = fifos_[0] ? av_fifo_can_read(fifos_[0].get()) : 0;
  if (r > 0) {
    log::debug(kTarget, "   📊 Buffer还有{}字节未处理数据，将用静音填充到完整帧", r);
    log::debug(kTarget,
               "🔇 [AACEncoder] 用静音填充buffer: 当前={} bytes, 需要={} bytes, 填充={} bytes", r,
               need, need - r);
    FramePtr f = make_frame();
    f->format = encoder_->sample_fmt;
    f->nb_samples = encoder_->frame_size;
    f->sample_rate = encoder_->sample_rate;
    av_channel_layout_copy(&f->ch_layout, &encoder_->ch_layout);
    if (av_frame_get_buffer(f.get(), 0) >= 0) {
      for (int i = 0; i < 2; ++i) {
        // Zero bytes are silence in float. The plane is cleared first and the rest copied over its
        // start: 1664 waiting bytes leave 2432 bytes, or 608 samples, of silence at the end.
        std::memset(f->extended_data[i], 0, need);
        const std::size_t have = fifos_[i] ? av_fifo_can_read(fifos_[i].get()) : 0;
        if (have > 0) av_fifo_read(fifos_[i].get(), f->extended_data[i], std::min(have, need));
      }
      f->pts = samples_sent_;
      int rc = avcodec_send_frame(encoder_.get(), f.get());
      if (rc >= 0) {
        log::debug(kTarget, "✅ [AACEncoder] 成功发送填充帧，样本数={}", f->nb_samples);
        samples_sent_ += f->nb_samples;
        receive_packets(output);
      } else {
        log::error(kTarget, "❌ [AACEncoder] 发送填充帧失败: {}", av_error_with_code(rc));
      }
    }
  }
  log::debug(kTarget, "🔄 [AACEncoder::finish] 步骤5: 发送EOF并接收剩余包");
  // A null frame tells the encoder that no more input comes, so it gives out the packets it was
  // still holding back.
  int rc = avcodec_send_frame(encoder_.get(), nullptr);
  if (rc < 0) {
    log::error(kTarget, "发送音频EOF失败: {}", av_error_with_code(rc));
    return;
  }
  int final_packets = 0;
  while (avcodec_receive_packet(encoder_.get(), packet_.get()) >= 0) {
    packet_->stream_index = stream_index_;
    if (stream_index_ >= static_cast<int>(output->nb_streams)) {
      log::error(kTarget, "❌ [AACEncoder] 无效的流索引: {}", stream_index_);
      av_packet_unref(packet_.get());
      continue;
    }
    write_packet(output, "写入最后的音频包失败");
    ++final_packets;
  }
  log::debug(kTarget, "✅ [AACEncoder::finish] 完成编码，总编码样本数: {} ({:.2f}秒), 最终包数: {}",
             samples_sent_, static_cast<double>(samples_sent_) / encoder_->sample_rate,
             final_packets);
}

}  // namespace brisko::capture_recording
