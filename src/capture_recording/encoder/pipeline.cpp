#include "src/capture_recording/encoder/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "foundation/events.h"
#include "foundation/log.h"
#include "libs/brisko-hw/hw.h"
#include "src/capture_recording/encoder/aac_encoder.h"
#include "src/capture_recording/encoder/h264_encoder.h"
#include "src/capture_recording/encoder/output_room.h"
#include "src/capture_recording/encoder/recording_run.h"

namespace brisko::capture_recording {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";
using SteadyClock = std::chrono::steady_clock;

std::uint32_t even(std::uint32_t v) {
  return v & ~1u;
}

std::uint32_t saturate_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

const char* format_name(const VideoFrame& f) {
  return f.format == FrameFormat::Yuv420p ? "YUV420P" : "BGRA";
}

void release_lent_frame(void* opaque, std::uint8_t*) {
  delete static_cast<VideoFrame*>(opaque);
}

// The frame as a picture for the encoder, cropped to `width` x `height`. The picture takes the
// frame's buffer along (given back to the frame's pool once the encoder lets go of it), so an
// encoder that takes the frame's format as it is needs no copy of its bytes.
FramePtr lend(VideoFrame&& f, std::uint32_t width, std::uint32_t height) {
  FramePtr view = make_frame();
  if (!view) return view;
  view->format = f.format == FrameFormat::Yuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA;
  view->width = static_cast<int>(std::min(width, f.width));
  view->height = static_cast<int>(std::min(height, f.height));
  for (int i = 0; i < (f.format == FrameFormat::Yuv420p ? 3 : 1); ++i) {
    view->data[i] = f.plane(i);
    view->linesize[i] = static_cast<int>(f.plane_stride(i));
  }
  auto* holder = new VideoFrame(std::move(f));
  view->buf[0] =
      av_buffer_create(holder->pixels.data(), holder->pixels.size(), release_lent_frame, holder, 0);
  if (!view->buf[0]) {
    delete holder;
    return nullptr;
  }
  return view;
}

// Encodes the frame; the picture it was lent as (kept, it can be shown again at the stop).
FramePtr send_video(H264Encoder& encoder, VideoFrame&& f, std::uint32_t width, std::uint32_t height,
                    std::int64_t pts, AVFormatContext* oc) {
  FramePtr picture = lend(std::move(f), width, height);
  if (!picture) {
    log::error(kTarget, "Failed to send frame to encoder: {}", av_error_with_code(AVERROR(ENOMEM)));
    return picture;
  }
  encoder.send_frame(*picture, pts, oc);
  return picture;
}

void log_lines(const std::vector<LogLine>& lines) {
  for (const auto& l : lines) {
    if (l.level == LogLine::Level::Warn) {
      log::warn(kTarget, "{}", l.text);
    } else {
      log::debug(kTarget, "{}", l.text);
    }
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> output_size(std::uint32_t w, std::uint32_t h,
                                                    VideoResolution resolution) {
  const std::uint32_t target = resolution_info(resolution).width;
  if (target == 0) return {even(w), even(h)};
  const float aspect = static_cast<float>(w) / static_cast<float>(h);
  const std::uint32_t th = saturate_u32(std::floor(static_cast<float>(target) / aspect));
  return {even(std::min(target, w)), even(std::min(th, h))};
}

std::string mp4_path_for(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp4") == 0) return path;
  return path + ".mp4";
}

std::string mp3_path_for(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp3") == 0) return path;
  fs::path p(path);
  p.replace_extension(".mp3");
  return p.string();
}

std::vector<LogLine> statistics_lines(const RecordingSummary& s, std::uint32_t fps,
                                      bool has_audio) {
  using L = LogLine::Level;
  const double real_fps =
      s.video_duration_s > 0 ? static_cast<double>(s.video_frames) / s.video_duration_s : 0;
  const double speed = s.video_duration_s > 0 ? s.encode_time_s / s.video_duration_s : 0;
  const std::string rule(80, '=');
  std::vector<LogLine> out{
      {L::Debug, rule},
      {L::Debug, "🎬 [录制完成] 统计信息:"},
      {L::Debug, fmt::format("📹 视频帧数: {} 帧", s.video_frames)},
      {L::Debug, fmt::format("🎵 音频帧数: {} 帧", s.audio_frames)},
      {L::Debug, fmt::format("⏱️ 视频时长: {:.2f} 秒 ({:.2f} 分钟)", s.video_duration_s,
                             s.video_duration_s / 60)},
      {L::Debug, fmt::format("🎵 音频时长: {:.2f} 秒 ({:.2f} 分钟)", s.audio_duration_s,
                             s.audio_duration_s / 60)},
      {L::Debug, fmt::format("⚙️ 编码耗时: {:.2f} 秒 (速度: {:.2f}x实时)",
                             s.encode_time_s, speed)},
      {L::Debug, fmt::format("📊 实际平均帧率: {:.1f} fps", real_fps)},
      {L::Debug, fmt::format("📁 文件: {}", s.mp4_path)},
      {L::Debug, rule},
  };
  if (speed > 1.2) {
    out.push_back(
        {L::Warn,
         fmt::format("⚠️ [性能警告] 编码速度 {:.2f}x实时，无法跟上录制速度",
                     speed)});
    out.push_back({L::Warn, "💡 [优化建议] 请尝试以下方案之一:"});
    out.push_back({L::Warn, "   1. 使用 'ultrafast' 编码预设（当前可能使用slow/medium）"});
    out.push_back({L::Warn, fmt::format("   2. 降低视频分辨率（当前: {}x{}）", s.width, s.height)});
    out.push_back({L::Warn, fmt::format("   3. 降低帧率到30fps（当前: {}fps）", fps)});
    out.push_back({L::Warn, "   4. 降低录制质量设置"});
  } else if (static_cast<double>(fps) * 0.5 > real_fps) {
    out.push_back(
        {L::Warn, fmt::format("⚠️ 性能警告: 实际帧率 {:.1f}fps 远低于设置 {}fps",
                              real_fps, fps)});
  } else {
    out.push_back({L::Debug, fmt::format("✅ 帧率正常: {:.1f}fps", real_fps)});
  }
  // Without an audio stream there is no audio length to compare with.
  const double diff = std::abs(s.video_duration_s - s.audio_duration_s);
  if (has_audio && diff > 1.0) {
    out.push_back(
        {L::Warn, fmt::format("⚠️ 音视频时长不一致: 差异 {:.2f} 秒", diff)});
  }
  return out;
}

namespace {

// One video recording from its first frame to the finished file, in the order the steps run:
// open the output, wait for the first frame, size the picture, open the encoders, loop,
// drain what the stop left queued, finish. Lives on the encoding thread only.
class VideoRun {
 public:
  VideoRun(VideoQueue& video, AudioReceiver* audio, const std::atomic<bool>& stop_flag,
           const std::atomic<bool>& capture_failed, const EncoderConfig& config)
      : video_(video),
        audio_(audio),
        stop_flag_(stop_flag),
        capture_failed_(capture_failed),
        config_(config) {}

  RunResult<RecordingSummary> run() {
    if (auto s = open_output(); !s) return set_up_failed(s.error());
    {
      // The first frame goes to the encoder and its buffer back to the pool before the loop.
      auto first = first_frame();
      if (!first) return set_up_failed(first.error());
      if (auto s = size_picture(*first); !s) return set_up_failed(s.error());
      if (auto s = open_encoders(*first); !s) return set_up_failed(s.error());
      if (auto s = start(std::move(*first)); !s) return set_up_failed(s.error());
    }
    const bool stopped = loop();
    if (!stopped && !watch_.ended_by_itself() && capture_failed_.load()) {
      // The capture ended in a failure and closed the channel before the flag was seen.
      log::error(kTarget, "❌ [编码管道] 检测到捕获线程错误，停止编码");
      events::emit("recording-capture-fatal-error", nullptr);
    }
    // A file that can take no more is finished with what it holds: nothing is drained into it.
    if (!watch_.ended_by_itself()) drain(stopped);
    auto finished = finish();
    if (!finished) return finish_failed(finished.error());
    return *finished;
  }

 private:
  Status open_output() {
    path_ = mp4_path_for(config_.output_path);
    watch_ = RecordingFileWatch(path_, "[编码管道]");
    summary_.mp4_path = summary_.final_path = path_;
    auto file = OutputFile::create_for_recording(path_);
    if (!file) return fail(file.error());
    file_.emplace(std::move(*file));
    oc_ = file_->get();
    return ok();
  }

  // The first frame, waiting in short slices so that a stop during the wait is seen.
  Result<VideoFrame> first_frame() {
    VideoFrame first;
    const auto deadline = SteadyClock::now() + config_.first_frame_timeout;
    while (SteadyClock::now() < deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      auto status = video_.recv_for(first, std::min(left, std::chrono::milliseconds(100)));
      if (status == RecvStatus::Closed) break;
      if (status != RecvStatus::Received) {
        if (stop_flag_.load()) break;  // stopped before any picture came
        continue;
      }
      if (first.is_complete()) {  // a buffer short of its rows would be read past
        log::debug(kTarget, "✅ 收到第一帧: {}x{}, 格式: {}", first.width, first.height,
                   format_name(first));
        return first;
      }
      log::warn(kTarget, "⚠️ 丢弃无效视频帧: {}x{}, 步长 {}, {} 字节", first.width,
                first.height, first.stride_bytes, first.pixels.size());
    }
    log::error(kTarget, "❌ 等待视频帧超时（15秒），可能原因：");
    return fail("等待视频帧超时");
  }

  // The output size from the first frame's size and the resolution, with the warnings that go
  // with it.
  Status size_picture(const VideoFrame& first) {
    W_ = first.width;
    H_ = first.height;
    std::tie(out_w_, out_h_) = output_size(W_, H_, config_.resolution);
    if (out_w_ == 0 || out_h_ == 0) {
      return fail("创建CPU缩放器失败: " + av_error_with_code(AVERROR(EINVAL)));
    }
    summary_.width = out_w_;
    summary_.height = out_h_;
    if (config_.resolution != VideoResolution::Captured) {
      log::debug(kTarget, "📐 分辨率缩放: {}x{} → {}x{}", W_, H_, out_w_, out_h_);
    }
    // An odd captured size is cropped by its last column or row, not scaled.
    scaling_ = !(out_w_ == even(W_) && out_h_ == even(H_));
    if (!scaling_) {
      log::debug(kTarget, "📐 使用原始分辨率，无需缩放");
    } else {
      log::debug(kTarget, "🔄 启用视频缩放: {}x{} → {}x{}", W_, H_, out_w_, out_h_);
      log::debug(kTarget, "🔄 [缩放器] 使用CPU软件缩放");
      log::debug(kTarget, "💻 [缩放器] CPU软件缩放已启用");
    }
    log::debug(kTarget, "⚙️ H.264编码预设: {}", preset_info(config_.preset).log_name);
    if (config_.fps >= 60 && config_.preset < EncoderPreset::Ultrafast &&
        (out_w_ >= 2560 || out_h_ >= 1440)) {
      log::warn(kTarget,
                "⚠️ [性能警告] {}x{}@{}fps 使用 '{}' "
                "预设可能导致编码速度跟不上，建议切换到 "
                "'ultrafast' 预设",
                out_w_, out_h_, config_.fps, preset_info(config_.preset).log_name);
    }
    if (scaling_) {
      const double ratio = static_cast<double>(W_ * H_) / static_cast<double>(out_w_ * out_h_);
      if (config_.fps >= 60 && ratio > 2.0) {
        // clang-format off
        log::warn(kTarget, "⚠️ [缩放警告] 高帧率下进行大幅缩放可能影响性能 (缩放比例: {:.1f}x, 帧率: {}fps)",
                  ratio, config_.fps);
        // clang-format on
        log::warn(kTarget, "💡 [优化建议] 考虑使用原始分辨率录制或降低帧率");
      }
    }
    src_w_ = scaling_ ? W_ : out_w_;
    src_h_ = scaling_ ? H_ : out_h_;
    return ok();
  }

  Status open_encoders(const VideoFrame& first) {
    VideoEncoderConfig vcfg;
    vcfg.width = out_w_;
    vcfg.height = out_h_;
    vcfg.fps = config_.fps;
    vcfg.input_format =
        first.format == FrameFormat::Yuv420p ? PixelLayout::Yuv420p : PixelLayout::Bgra;
    vcfg.bits_per_pixel = static_cast<float>(quality_info(config_.quality).bits_per_pixel);
    vcfg.preset = config_.preset;
    vcfg.source_width = src_w_;
    vcfg.source_height = src_h_;
    const auto names =
        config_.encoder_names ? *config_.encoder_names : hw::available_h264_encoders_or_default();
    auto video_encoder = H264Encoder::open(vcfg, oc_, names);
    if (!video_encoder) return fail(video_encoder.error());
    video_encoder_.emplace(std::move(*video_encoder));
    summary_.video_encoder = video_encoder_->codec_name();

    if (config_.capture_system_audio || config_.capture_microphone) {
      if (config_.capture_system_audio && config_.capture_microphone) {
        log::debug(kTarget, "🎙️ 已启用系统音频和麦克风，创建音频编码器");
      } else if (config_.capture_system_audio) {
        log::debug(kTarget, "🔊 已启用系统音频，创建音频编码器");
      } else {
        log::debug(kTarget, "🎤 已启用麦克风，创建音频编码器");
      }
      media::AudioInfo info;
      info.sample_format = AV_SAMPLE_FMT_FLT;
      info.sample_rate = config_.sample_rate;
      info.channels = 2;
      info.time_base = AVRational{1, static_cast<int>(config_.sample_rate)};
      info.buffer_size = 1024;
      auto created = AACEncoder::create(oc_, info, config_.audio_bitrate_kbps);
      if (!created) return fail(created.error());
      aac_.emplace(std::move(*created));
    } else {
      log::debug(kTarget, "🔇 未启用系统音频和麦克风，不创建音频编码器");
    }
    return ok();
  }

  // The file's header, then the first frame.
  Status start(VideoFrame first) {
    if (int rc = avformat_write_header(oc_, nullptr); rc < 0) {
      return fail("写入文件头失败: " + av_error_with_code(rc));
    }
    last_picture_ = send_video(*video_encoder_, std::move(first), src_w_, src_h_, 0, oc_);
    if (!last_picture_) return fail("CPU缩放第一帧失败: " + av_error_with_code(AVERROR(ENOMEM)));
    video_count_ = 1;
    loop_start_ = SteadyClock::now();
    return ok();
  }

  void encode_video(VideoFrame& f) {
    if (!f.is_complete()) {
      log::warn(kTarget, "⚠️ 丢弃无效视频帧: {}x{}, 步长 {}, {} 字节", f.width,
                f.height, f.stride_bytes, f.pixels.size());
      return;
    }
    if (scaling_ && (f.width != W_ || f.height != H_)) {
      log::error(kTarget, "CPU缩放视频帧失败: {}", av_error_with_code(AVERROR_INPUT_CHANGED));
    }
    // Without scaling, a frame of another size keeps the converter's size check; the first
    // frame's even size is the crop for frames of the first size.
    const bool first_size = !scaling_ && f.width == W_ && f.height == H_;
    const std::uint32_t cw = first_size ? src_w_ : f.width;
    const std::uint32_t ch = first_size ? src_h_ : f.height;
    const double time_s = f.time_s;
    last_picture_ =
        send_video(*video_encoder_, std::move(f), cw, ch, seconds_to_pts_90k(time_s), oc_);
    ++video_count_;
    last_video_time_ = time_s;
    if (video_count_ % 10000 == 0) {
      log::debug(kTarget, "📹 [编码管道] 录制进度: 已编码 {} 视频帧, {} 音频帧, 当前时间: {:.2f}s",
                 video_count_, audio_count_, last_video_time_);
    }
  }

  void encode_audio(media::FramePtr& item) {
    if (!item) return;
    if (!first_audio_) log::debug(kTarget, "🎵 [编码管道] 收到第一个混合音频帧，开始编码");
    first_audio_ = true;
    const std::int64_t pts = item->pts == AV_NOPTS_VALUE ? 0 : item->pts;
    ++audio_count_;
    const double t = static_cast<double>(pts) / 1'000'000.0;
    if (audio_count_ % 10000 == 1) {
      log::debug(kTarget, "📥 [编码管道] 收到AudioMixer音频帧 #{}: PTS={} ({:.3f}s), 采样数={}",
                 audio_count_, pts, t, item->nb_samples);
    }
    aac_->encode_frame(*item, t, oc_);
    if (audio_count_ % 10000 == 0) {
      log::debug(kTarget, "📊 [编码管道] 音频编码进度: 已处理 {} 帧, 当前时间: {:.2f}s",
                 audio_count_, t);
    }
  }

  // Encodes until a stop, a capture failure or the end of the video channel; true when a stop
  // or failure ended it (what is still queued is then drained).
  bool loop() {
    for (;;) {
      if (capture_failed_.load()) {
        log::error(kTarget, "❌ [编码管道] 检测到捕获线程错误，停止编码");
        events::emit("recording-capture-fatal-error", nullptr);
        log::debug(kTarget, "📤 已发送 recording-capture-fatal-error 信号到前端（从编码线程）");
        return true;
      }
      if (stop_flag_.load()) return true;
      if (watch_.cannot_take_more(oc_->pb, seconds_since(loop_start_), packets_written())) {
        return false;
      }
      int pass_frames = 0;
      if (!video_pass(pass_frames)) return false;
      log_queue_occupancy(pass_frames);
      audio_pass();
      watch_.flush_if_due(oc_->pb);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint64_t packets_written() const {
    return video_count_ + static_cast<std::uint64_t>(audio_count_);
  }

  // At most 100 frames a pass, so the flags are looked at whatever the backlog. False when the
  // video channel closed while nothing was waiting.
  bool video_pass(int& pass_frames) {
    VideoFrame f;
    for (;;) {
      auto status = video_.try_recv(f);
      if (status == RecvStatus::Empty) break;
      if (status == RecvStatus::Closed) {
        log::debug(kTarget, "📺 视频通道已关闭");
        break;
      }
      encode_video(f);
      if (++pass_frames == 100) {
        log::debug(kTarget, "📹 [编码管道] 单次循环处理了 {} 个视频帧", pass_frames);
        break;
      }
    }
    if (pass_frames == 0) {
      auto status = video_.try_recv(f);
      if (status == RecvStatus::Closed) return false;
      if (status == RecvStatus::Received) encode_video(f);  // arrived meanwhile: not dropped
    }
    return true;
  }

  // Every ten minutes of frames, how full the queues are.
  void log_queue_occupancy(int pass_frames) {
    if (video_count_ == 0 || video_count_ % (std::uint64_t{config_.fps} * 600) != 0) return;
    const auto queued = video_.size();
    const auto capacity = video_.capacity();
    const std::uint32_t occupancy =
        saturate_u32(static_cast<float>(queued) / static_cast<float>(capacity) * 100.0f);
    const std::size_t audio_queued = audio_ ? audio_->size() : 0;
    if (occupancy <= 50) {
      log::debug(kTarget, "📊 [性能监控] 视频队列: {}/{} ({}%), 音频队列: {}, 本次处理帧数: {}",
                 queued, capacity, occupancy, audio_queued, pass_frames);
    } else {
      log::warn(kTarget,
                "⚠️ [性能监控] 视频队列占用率: {}% ({}/{}), 音频队列: {}, "
                "本次处理帧数: "
                "{}",
                occupancy, queued, capacity, audio_queued, pass_frames);
    }
  }

  void audio_pass() {
    if (!aac_ || !audio_) return;
    int pass_audio = 0;
    media::FramePtr item;
    for (;;) {
      auto status = audio_->try_recv(item);
      if (status == RecvStatus::Closed) {
        if (audio_count_ == 0)
          log::debug(kTarget, "📺 [编码管道] 音频通道已关闭（可能未启用系统音频）");
        break;
      }
      if (status == RecvStatus::Empty) {
        if (pass_audio > 10)
          log::debug(kTarget, "📥 [编码管道] 本次循环处理了 {} 个音频帧", pass_audio);
        break;
      }
      encode_audio(item);
      item.reset();
      if (++pass_audio == 2000) {
        log::error(kTarget,
                   "❌ [编码管道] 单次循环处理音频帧数达到上限(2000)，可能有问题！已处理总数: {}",
                   audio_count_);
        break;
      }
    }
  }

  // What was already queued when the stop came belongs to the recording: encode it, video and
  // sound together within one budget, so the finish and a conversion still fit in the stop's
  // wait for this thread.
  void drain(bool stopped) {
    // Asked to stop (not ended by a lost capture): the picture is to last until the stop.
    const bool asked = stopped && stop_flag_.load() && !capture_failed_.load();
    std::optional<double> stop_s;
    if (asked && config_.start_time) {
      stop_s = std::chrono::duration<double>(std::chrono::system_clock::now() - *config_.start_time)
                   .count();
    }
    const auto drain_deadline = SteadyClock::now() + config_.stop_drain_budget;
    if (stopped) {
      VideoFrame f;
      std::size_t drained = 0;
      // The drain writes as fast as the encoder goes: the room is looked at before every frame,
      // so that what is written can still be finished.
      while (SteadyClock::now() < drain_deadline &&
             watch_.room_for_more(oc_->pb, seconds_since(loop_start_), packets_written()) &&
             video_.try_recv(f) == RecvStatus::Received) {
        encode_video(f);
        ++drained;
      }
      if (drained) log::debug(kTarget, "📹 [编码管道] 停止时队列中的 {} 个视频帧已编码", drained);
      if (watch_.out_of_room()) {
        log::warn(
            kTarget,
            "⚠️ [编码管道] 磁盘空间不足以完成更多帧，{} 个视频帧未编码",
            video_.size());
        // The file is finished, but without the end of the recording: the toolbar says why.
        emit_auto_stopped("disk_full", kDiskFullText);
        return;
      }
      if (video_.size() > 0) {
        log::warn(kTarget, "⚠️ [编码管道] 停止时限已到，{} 个视频帧未编码",
                  video_.size());
      }
    }
    if (aac_ && audio_) {
      drain_mixed_audio(*audio_, drain_deadline,
                        [this](media::FramePtr& item) { encode_audio(item); });
    }
    if (!asked) return;
    // The sound is filled up to the stop's moment: the picture ends where the sound ends.
    std::optional<double> end_s = stop_s;
    if (aac_ && aac_->samples_buffered_total() > 0) {
      end_s = static_cast<double>(aac_->samples_buffered_total()) / aac_->sample_rate();
    }
    if (!end_s) return;
    // A frame the capture was still making at the stop, unless it was taken after the end.
    VideoFrame f;
    while (SteadyClock::now() < drain_deadline && video_.try_recv(f) == RecvStatus::Received) {
      if (f.time_s < *end_s) encode_video(f);
    }
    hold_last_picture(*end_s);
  }

  // A capture that the machine held back leaves the last moments before the stop without a
  // picture, and the video would end before its sound. The last picture is shown again so that
  // it lasts until `end_s` (its frame, one frame interval long, ends there).
  void hold_last_picture(double end_s) {
    const double frame_s = 1.0 / std::max<std::uint32_t>(config_.fps, 1);
    const double at = end_s - frame_s;
    if (!last_picture_ || !(at - last_video_time_ > frame_s / 2)) return;
    log::debug(kTarget, "📹 [编码管道] 最后一帧在 {:.3f}s, 画面保持到 {:.3f}s", last_video_time_,
               end_s);
    video_encoder_->send_frame(*last_picture_, seconds_to_pts_90k(at), oc_);
    ++video_count_;
    last_video_time_ = at;
  }

  // Flushes the encoders, writes the trailer and logs the statistics.
  Result<RecordingSummary> finish() {
    log::debug(kTarget, "🛑 [编码管道] 编码循环退出，开始完成编码...");
    log::debug(kTarget, "📊 [编码管道] 最终统计: 视频帧数={}, 音频帧数={}", video_count_,
               audio_count_);
    log::debug(kTarget, "🎬 [编码管道] 开始完成视频编码器...");
    video_encoder_->finish(oc_);
    log::debug(kTarget, "✅ [编码管道] 视频编码器完成");
    if (aac_) {
      log::debug(kTarget, "🎵 [编码管道] 开始完成音频编码器...");
      aac_->finish(oc_);
      log::debug(kTarget, "✅ [编码管道] 音频编码器完成");
      summary_.audio_duration_s =
          static_cast<double>(aac_->samples_buffered_total()) / aac_->sample_rate();
      aac_.reset();
    }
    if (int rc = av_write_trailer(oc_); rc < 0) {
      return fail("写入文件尾失败: " + av_error_with_code(rc));
    }
    // Packets that did not reach the file leave it incomplete, whatever the trailer did.
    if (auto whole = watch_.written_whole(oc_->pb); !whole) return fail(whole.error());

    summary_.video_frames = video_count_;
    summary_.audio_frames = audio_count_;
    summary_.video_duration_s = last_video_time_;
    summary_.encode_time_s = seconds_since(loop_start_);
    log_lines(statistics_lines(summary_, config_.fps,
                               config_.capture_system_audio || config_.capture_microphone));
    file_->close();
    log::debug(kTarget, "✅ 输出上下文已释放");
    return summary_;
  }

  VideoQueue& video_;
  AudioReceiver* audio_;
  const std::atomic<bool>& stop_flag_;
  const std::atomic<bool>& capture_failed_;
  const EncoderConfig& config_;

  std::string path_;
  RecordingSummary summary_;
  // The file outlives the encoders that write into it (members end in reverse order).
  std::optional<OutputFile> file_;
  AVFormatContext* oc_ = nullptr;
  std::optional<H264Encoder> video_encoder_;
  std::optional<AACEncoder> aac_;
  // The last picture encoded, for the hold at the stop.
  FramePtr last_picture_;

  // Captured size, output size, and the size handed to the encoder for first-size frames.
  std::uint32_t W_ = 0, H_ = 0;
  std::uint32_t out_w_ = 0, out_h_ = 0;
  std::uint32_t src_w_ = 0, src_h_ = 0;
  bool scaling_ = false;

  std::uint64_t video_count_ = 0;
  std::int32_t audio_count_ = 0;
  double last_video_time_ = 0;
  bool first_audio_ = false;
  SteadyClock::time_point loop_start_{};
  RecordingFileWatch watch_;
};

}  // namespace

Result<RecordingSummary> run_encoding_pipeline(VideoQueue& video_frames, AudioReceiver* mixed_audio,
                                               const std::atomic<bool>& stop_flag,
                                               const std::atomic<bool>& capture_failed,
                                               const EncoderConfig& config) {
  auto result = VideoRun(video_frames, mixed_audio, stop_flag, capture_failed, config).run();
  // Nothing reads the queue any more: the capture side learns it at its next send instead of
  // filling the queue for nobody.
  video_frames.close();
  // After a set-up failure there is no usable file: the page must learn that the recording did
  // not happen.
  return reported(std::move(result));
}

void encoding_thread(VideoQueue& video_frames, AudioReceiver* mixed_audio,
                     const std::atomic<bool>& stop_flag, const std::atomic<bool>& capture_failed,
                     EncoderConfig config) {
  auto r = run_encoding_pipeline(video_frames, mixed_audio, stop_flag, capture_failed, config);
  if (!r) log::error(kTarget, "❌ 音视频编码管道失败: {}", r.error());
}

void audio_only_encoding_thread(std::string output_path, AudioReceiver& mixed_audio,
                                const std::atomic<bool>& stop_flag, std::uint32_t sample_rate,
                                std::uint32_t audio_bitrate_kbps, bool capture_system_audio,
                                bool capture_microphone) {
  auto r = run_audio_only_pipeline(output_path, mixed_audio, stop_flag, sample_rate,
                                   audio_bitrate_kbps, capture_system_audio, capture_microphone);
  if (!r) log::error(kTarget, "❌ 纯音频编码管道失败: {}", r.error());
}

}  // namespace brisko::capture_recording
