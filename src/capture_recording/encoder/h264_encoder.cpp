/*
 * Opens the H.264 encoder of a recording and turns its pictures into packets in the output file.
 * open() settles on a codec and options and calls create() for each try; create() adds the stream
 * last, so a failed try leaves none behind in the output. After that, send_frame() takes each
 * picture through conversion and encoding, and receive_packets() moves whatever is ready into the
 * file. finish() comes once, after the last picture, to flush what the encoder still holds. Input
 * times are kept strictly growing across calls, so pictures must arrive in capture order.
 */
#include "src/capture_recording/encoder/h264_encoder.h"

#include <atomic>
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "foundation/log.h"
#include "foundation/text.h"

namespace brisko::capture_recording {
namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";

// Shared by the whole process, so the time bases are logged for the first packet only, not once
// per recording. It guards nothing but log lines, hence the relaxed ordering.
std::atomic<bool> g_time_bases_logged{false};

std::string pix_name(AVPixelFormat f) {
  const char* n = av_get_pix_fmt_name(f);
  // FFmpeg returns null for a format it does not know, and a std::string cannot be built from
  // null.
  return text::upper(n ? n : "none");
}

std::string hardware_label(const std::string& name) {
  if (name == "h264_nvenc") return "NVIDIA NVENC";
  if (name == "h264_qsv") return "Intel Quick Sync";
  if (name == "h264_amf") return "AMD AMF";
  return "Unknown";
}

std::string options_text(const EncoderOptions& options) {
  std::string out;
  for (const auto& [k, v] : options) out += (out.empty() ? "" : ", ") + k + "=" + v;
  return out;
}

std::string names_debug(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// The codec's format list ends with AV_PIX_FMT_NONE. A codec that publishes no list counts as not
// accepting the format, which sends create() down the conversion path.
bool codec_accepts(const AVCodec* codec, AVPixelFormat format) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == format) return true;
  }
  return false;
}

// swscale reports no error code of its own; a context that cannot be made means the
// combination of sizes and formats is not supported.
std::string sws_failure_text() {
  return av_error_with_code(AVERROR(EINVAL));
}
}  // namespace

// For example, 1920x1080 at 60 fps and 0.08 bits per pixel: 30 extra frames count as 18, so
// 2,073,600 pixels * 48 * 0.08 gives about 7.96 Mbit/s. At 30 fps or less the factor is 30 and the
// result about 4.98 Mbit/s.
std::uint64_t video_bit_rate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             float bits_per_pixel) {
  float f = std::max(static_cast<float>(fps) - 30.0f, 0.0f);
  f = f * 0.6f + 30.0f;
  float rate = static_cast<float>(width * height) * f;
  rate = rate * bits_per_pixel;
  // A NaN or non-positive bits_per_pixel ends here as 0, because converting such a float to an
  // unsigned integer is not defined for NaN or for values of -1 and below.
  if (std::isnan(rate) || rate <= 0) return 0;
  // As a float this literal rounds to 2^64, the first value that no longer fits, so the cast below
  // sees only values in range.
  if (rate >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

// "g" is the last entry in each list: open() cuts off the final element when it logs the
// codec-specific part. A codec name not handled here gets "g" alone.
EncoderOptions primary_options(const std::string& codec, EncoderPreset preset, std::uint32_t fps) {
  // A keyframe at least every two seconds: 60 frames at 30 fps, 120 at 60 fps.
  const std::string k = std::to_string(2 * fps);
  EncoderOptions o;
  if (codec == "libx264") {
    o.emplace_back("preset", preset_info(preset).name);
    if (preset == EncoderPreset::Ultrafast) o.emplace_back("tune", "zerolatency");
    o.emplace_back("vsync", "1");
    o.emplace_back("g", k);
    // With keyint_min equal to g, keyframes keep a regular two-second spacing.
    o.emplace_back("keyint_min", k);
    return o;
  }
  // Slow and Medium have their own columns; each other preset falls into the fastest one, column
  // 2.
  const int column = preset == EncoderPreset::Slow ? 0 : preset == EncoderPreset::Medium ? 1 : 2;
  if (codec == "h264_nvenc") {
    if (column == 0) o = {{"preset", "p5"}, {"tune", "hq"}, {"rc", "vbr"}};
    if (column == 1)
      o = {{"preset", "p4"},
           {"tune", "ll"},
           {"rc", "vbr"},
           {"spatial-aq", "1"},
           {"temporal-aq", "1"}};
    if (column == 2)
      o = {{"preset", "p1"},
           {"tune", "ll"},
           {"rc", "cbr"},
           {"spatial-aq", "1"},
           {"temporal-aq", "1"}};
  } else if (codec == "h264_qsv") {
    o = {{"preset", column == 0 ? "slow" : column == 1 ? "medium" : "veryfast"}};
  } else if (codec == "h264_amf") {
    if (column == 0) o = {{"usage", "transcoding"}, {"quality", "quality"}, {"rc", "vbr_peak"}};
    if (column == 1) o = {{"usage", "lowlatency"}, {"quality", "balanced"}};
    if (column == 2) o = {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"}};
  }
  o.emplace_back("g", k);
  return o;
}

// Works in the order converter, encoder, stream, because each step needs the one before: the
// converter decides the encoder's pixel format, and the stream copies the parameters of the opened
// encoder. `codec` and `output` must not be null.
Result<H264Encoder> H264Encoder::create(const VideoEncoderConfig& config, const AVCodec* codec,
                                        const EncoderOptions& options, AVFormatContext* output) {
  H264Encoder enc;
  const AVPixelFormat input = config.input_format == PixelLayout::Rgba      ? AV_PIX_FMT_RGBA
                              : config.input_format == PixelLayout::Yuv420p ? AV_PIX_FMT_YUV420P
                                                                            : AV_PIX_FMT_BGRA;
  // Width and height fall back to the output size independently, so a config may leave either at
  // 0.
  const int src_w = static_cast<int>(config.source_width ? config.source_width : config.width);
  const int src_h = static_cast<int>(config.source_height ? config.source_height : config.height);
  const int w = static_cast<int>(config.width);
  const int h = static_cast<int>(config.height);
  const std::string name = codec->name;
  const bool same_size = src_w == w && src_h == h;

  // With a format the codec takes directly, a converter exists only for scaling and has the same
  // format on both sides. At equal sizes converter_ stays null, and send_frame() takes that as the
  // sign to pass pictures on as they are.
  if (codec_accepts(codec, input)) {
    log::debug(kTarget, "📊 [转换器] 编码器原生支持 {} 格式，无需转换", pix_name(input));
    enc.encoder_format_ = input;
    if (!same_size) {
      enc.converter_.reset(sws_getContext(src_w, src_h, input, w, h, input, SWS_FAST_BILINEAR,
                                          nullptr, nullptr, nullptr));
      if (!enc.converter_) {
        return fail("Failed to create converter from " + pix_name(input) + " to " +
                    pix_name(input) + " (" + std::to_string(w) + "x" + std::to_string(h) +
                    "): " + sws_failure_text());
      }
    }
  } else {
    // The planar default suits libx264 and NVENC; the QSV and AMF encoders get NV12, which has the
    // same 4:2:0 sampling but interleaves U and V in one plane.
    AVPixelFormat preferred = AV_PIX_FMT_YUV420P;
    if (name == "h264_qsv" || name == "h264_amf") {
      preferred = AV_PIX_FMT_NV12;
      log::debug(kTarget, "📊 [{}] 首选 NV12 像素格式", name);
    }
    log::debug(kTarget, "🔧 [转换器] 准备创建像素格式转换器:");
    log::debug(kTarget, "   - 编码器: {}", name);
    log::debug(kTarget, "   - 输入格式: {}", pix_name(input));
    log::debug(kTarget, "   - 首选输出格式: {}", pix_name(preferred));
    log::debug(kTarget, "   - 分辨率: {}x{}", w, h);
    enc.converter_.reset(sws_getContext(src_w, src_h, input, w, h, preferred, SWS_FAST_BILINEAR,
                                        nullptr, nullptr, nullptr));
    if (enc.converter_) {
      log::debug(kTarget, "✅ [转换器] 像素格式转换器创建成功 ({})", pix_name(preferred));
      enc.encoder_format_ = preferred;
    } else {
      const std::string c1 = sws_failure_text();
      log::error(kTarget, "❌ [转换器] 创建 {} 转换器失败: {}", pix_name(preferred), c1);
      // Only NV12 has a second choice. When YUV420P was already the preferred format, its failure
      // is final.
      if (preferred == AV_PIX_FMT_NV12) {
        log::warn(kTarget, "🔄 [转换器] NV12 转换器失败，尝试回退到 YUV420P...");
        enc.converter_.reset(sws_getContext(src_w, src_h, input, w, h, AV_PIX_FMT_YUV420P,
                                            SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
        if (!enc.converter_) {
          const std::string c2 = sws_failure_text();
          log::error(kTarget, "❌ [转换器] YUV420P 转换器也失败: {}", c2);
          log::error(kTarget, "   - 编码器: {}", name);
          log::error(kTarget, "   - 输入格式: {}", pix_name(input));
          log::error(kTarget, "   - 分辨率: {}x{}", w, h);
          return fail("Failed to create converter (tried NV12 and YUV420P) from " +
                      pix_name(input) + " (" + std::to_string(w) + "x" + std::to_string(h) +
                      "): NV12 error: " + c1 + ", YUV420P error: " + c2);
        }
        log::debug(kTarget, "✅ [转换器] YUV420P 转换器创建成功（回退方案）");
        enc.encoder_format_ = AV_PIX_FMT_YUV420P;
      } else {
        log::error(kTarget, "   - 编码器: {}", name);
        log::error(kTarget, "   - 从 {} 到 {}", pix_name(input), pix_name(AV_PIX_FMT_YUV420P));
        log::error(kTarget, "   - 分辨率: {}x{}", w, h);
        return fail("Failed to create converter from " + pix_name(input) + " to " +
                    pix_name(preferred) + " (" + std::to_string(w) + "x" + std::to_string(h) +
                    "): " + c1);
      }
    }
  }
  // The converter is built for exactly this format and size and reads its input accordingly, so
  // send_frame() compares each picture with these values before converting.
  enc.source_format_ = input;
  enc.source_width_ = src_w;
  enc.source_height_ = src_h;

  log::debug(kTarget, "🔧 [编码器] 开始初始化编码器上下文");
  enc.encoder_.reset(avcodec_alloc_context3(codec));
  if (!enc.encoder_) {
    log::error(kTarget, "❌ [编码器] 创建视频编码器失败: {}", av_error_with_code(AVERROR(ENOMEM)));
    return fail("创建视频编码器失败: " + av_error_with_code(AVERROR(ENOMEM)));
  }
  AVCodecContext* c = enc.encoder_.get();
  // Four encoder threads: enough for 1080p60 with libx264 ultrafast while leaving cores to the
  // capture, the mixer and the desktop.
  c->thread_count = 4;
  c->thread_type = 0;
  log::debug(kTarget, "✅ [编码器] 编码器上下文创建成功，线程数: 4");
  if (c->codec_type == AVMEDIA_TYPE_UNKNOWN) c->codec_type = AVMEDIA_TYPE_VIDEO;
  // Turns away a codec that is not a video encoder before the video fields below are filled in.
  if (c->codec_type != AVMEDIA_TYPE_VIDEO) {
    const std::string e = av_error_with_code(AVERROR(EINVAL));
    log::error(kTarget, "❌ [编码器] 创建视频编码器失败: {}", e);
    return fail("创建视频编码器失败: " + e);
  }
  log::debug(kTarget, "✅ [编码器] 视频编码器对象创建成功");
  c->width = w;
  c->height = h;
  c->pix_fmt = enc.encoder_format_;
  log::debug(kTarget, "📊 [编码器] 设置参数: {}x{}, 格式: {}", w, h, pix_name(c->pix_fmt));
  // The unit of the `pts` given to send_frame(). One frame lasts 3000 ticks at 30 fps and 1500 at
  // 60 fps, so uneven capture times keep their precision instead of being rounded to whole frames.
  c->time_base = AVRational{1, 90000};
  c->framerate = AVRational{static_cast<int>(config.fps), 1};
  log::debug(kTarget, "📊 [编码器] 设置帧率: {}fps, 时间基: 1/90000", config.fps);
  const auto rate = video_bit_rate(config.width, config.height, config.fps, config.bits_per_pixel);
  // video_bit_rate() can saturate at the unsigned 64-bit maximum, while FFmpeg's field is signed;
  // without the clamp such a rate would turn negative.
  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(
      rate, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  c->bit_rate = clamped;
  c->rc_max_rate = clamped;
  log::debug(kTarget, "📊 [编码器] 设置比特率: {} bps", rate);
  // Has to be set before avcodec_open2(): it makes the encoder put its parameter sets in
  // extradata, where formats such as MP4 expect them, instead of repeating them in the packets.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  log::debug(kTarget, "🔧 [编码器] 准备打开编码器...");
  AVDictionary* dict = nullptr;
  // Options the encoder does not know do not fail the open; avcodec_open2() leaves them in the
  // dictionary. That is why the dictionary is freed afterwards on success and failure alike.
  for (const auto& [k, v] : options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
  int rc = avcodec_open2(c, codec, &dict);
  av_dict_free(&dict);
  if (rc < 0) {
    const std::string e = av_error_with_code(rc);
    log::error(kTarget, "❌ [编码器] 打开视频编码器失败: {}", e);
    log::error(kTarget, "   - 编码器: {}", name);
    log::error(kTarget, "   - 分辨率: {}x{}", w, h);
    log::error(kTarget, "   - 格式: {}", pix_name(c->pix_fmt));
    log::error(kTarget, "   - 帧率: {}fps", config.fps);
    log::error(kTarget, "   - 比特率: {} bps", rate);
    return fail("打开视频编码器失败: " + e);
  }
  log::debug(kTarget, "✅ [编码器] 编码器打开成功");

  log::debug(kTarget, "🔧 [输出流] 准备创建输出流...");
  AVStream* stream = avformat_new_stream(output, codec);
  if (!stream) {
    const std::string e = av_error_with_code(AVERROR(ENOMEM));
    log::error(kTarget, "❌ [输出流] 创建视频流失败: {}", e);
    return fail("无法创建视频流: " + e);
  }
  // A new stream is appended at the end, so the last index is its own, whether or not other
  // streams were added earlier.
  enc.stream_index_ = static_cast<int>(output->nb_streams) - 1;
  log::debug(kTarget, "✅ [输出流] 输出流创建成功，索引: {}", enc.stream_index_);
  // Only a wish: the muxer may pick another time base when the header is written, which is why
  // receive_packets() rescales each packet against the stream's current value.
  stream->time_base = AVRational{1, 90000};
  stream->r_frame_rate = AVRational{static_cast<int>(config.fps), 1};
  stream->avg_frame_rate = stream->r_frame_rate;
  log::debug(kTarget, "📊 [输出流] 设置时间基: 1/90000, 帧率: {}/1", config.fps);
  log::debug(kTarget, "🔧 [输出流] 设置流参数...");
  // Must follow avcodec_open2(), since the extradata with the parameter sets exists only once the
  // encoder is open.
  avcodec_parameters_from_context(stream->codecpar, c);
  log::debug(kTarget, "✅ [输出流] 流参数设置完成");

  enc.width_ = config.width;
  enc.height_ = config.height;
  enc.fps_ = config.fps;
  enc.packet_ = make_packet();
  log::debug(kTarget, "✅ [H264Encoder] 编码器完全初始化成功");
  return enc;
}

// The first attempt that opens wins. The order is the chosen codec with its preset options, a
// reduced NVENC option set if that codec was NVENC, the other hardware encoders, then libx264.
Result<H264Encoder> H264Encoder::open(const VideoEncoderConfig& config, AVFormatContext* output,
                                      const std::vector<std::string>& names,
                                      std::vector<EncoderAttempt>* attempts) {
  const std::string k = std::to_string(2 * config.fps);
  log::debug(kTarget, "🔍 尝试编码器列表: {}", names_debug(names));

  // Takes the options by value, so that they can be moved into the attempt record once create()
  // has used them. Failures and successes are both recorded.
  auto attempt = [&](const AVCodec* codec, EncoderOptions options) -> Result<H264Encoder> {
    auto r = create(config, codec, options, output);
    if (attempts) {
      attempts->push_back({codec->name, std::move(options), r.has_value(), r ? "" : r.error()});
    }
    return r;
  };

  const AVCodec* primary = nullptr;
  // Finding a name only shows that this FFmpeg build includes the encoder. Missing hardware or
  // drivers come to light when create() opens it, which is what the fallbacks below are for.
  for (const auto& n : names) {
    if (n == "libx264") continue;
    if (const AVCodec* c = avcodec_find_encoder_by_name(n.c_str())) {
      primary = c;
      break;
    }
  }
  EncoderOptions primary_opts;
  if (primary) {
    const std::string name = primary->name;
    log::debug(kTarget, "🚀 使用硬件编码器: {} ({})", hardware_label(name), name);
    log::debug(kTarget, "{}",
               config.preset == EncoderPreset::Slow ? "🎮 [游戏录制模式] 高质量VBR编码"
               : config.preset == EncoderPreset::Medium
                   ? "⚖️ [均衡录制模式] 平衡质量和性能"
                   : "⚡ [快速录制模式] 低延迟CBR编码");
    primary_opts = primary_options(name, config.preset, config.fps);
    // Leaves out the trailing "g", because the keyframe interval has its own log line below.
    EncoderOptions cell(primary_opts.begin(), primary_opts.end() - 1);
    if (name == "h264_amf" || name == "h264_qsv" || name == "h264_nvenc") {
      log::debug(kTarget, "📊 [{}参数] {}",
                 name == "h264_amf"   ? "AMF"
                 : name == "h264_qsv" ? "QSV"
                                      : "NVENC",
                 options_text(cell));
    }
    log::debug(kTarget, "📊 [编码器通用参数] 关键帧间隔: {} 帧 ({} 秒 @ {}fps)", k, 2, config.fps);
  } else {
    log::warn(kTarget,
              "⚠️ 未找到硬件编码器，使用软件编码器 libx264（性能较差）");
    primary = avcodec_find_encoder_by_name("libx264");
    if (!primary) return fail("H264 video codec not found");
    primary_opts = primary_options("libx264", config.preset, config.fps);
  }

  const std::string failed_name = primary->name;
  auto first = attempt(primary, primary_opts);
  if (first) {
    log::info(kTarget, "✅ 编码器初始化成功: {}", failed_name);
    return first;
  }
  // Kept to the end: if libx264 fails as well, the final message reports this first error together
  // with the last one.
  const std::string e1 = first.error();
  log::warn(kTarget, "⚠️ 编码器初始化失败: {} - {}", failed_name, e1);

  // Same codec, fewer demands: tuning and adaptive quantisation are dropped and a constant
  // quantiser replaces the bit-rate mode, for cases where the encoder rejected one of the fuller
  // options.
  if (failed_name == "h264_nvenc") {
    log::warn(kTarget, "🔄 尝试NVENC兼容模式（简化参数）...");
    log::debug(kTarget, "📊 [NVENC兼容模式] preset=default, rc=constqp, qp=23");
    auto compat =
        attempt(primary, {{"preset", "default"}, {"rc", "constqp"}, {"qp", "23"}, {"g", k}});
    if (compat) {
      log::debug(kTarget, "✅ NVENC兼容模式初始化成功");
      return compat;
    }
    log::warn(kTarget, "⚠️ NVENC兼容模式也失败: {}", compat.error());
  }

  struct Alternative {
    const char* name;
    const char* label;
    EncoderOptions options;
    // The log text for `options`, written out by hand; the two have to be changed together.
    const char* line;
  };
  const Alternative alternatives[] = {
      {"h264_nvenc",
       "NVIDIA NVENC",
       {{"preset", "default"}, {"rc", "constqp"}, {"qp", "23"}},
       "📊 [NVENC参数] preset=default, rc=constqp, qp=23"},
      {"h264_qsv",
       "Intel Quick Sync",
       {{"preset", "fast"}, {"scenario", "livestreaming"}},
       "📊 [QSV参数] preset=fast, scenario=livestreaming (兼容模式)"},
      {"h264_amf",
       "AMD AMF",
       {{"usage", "lowlatency"}, {"quality", "balanced"}, {"rc", "vbr_latency"}},
       "📊 [AMF参数] usage=lowlatency, quality=balanced, rc=vbr_latency (兼容模式)"},
  };
  // Tried whether or not `names` lists them. The codec that failed first is skipped, so with
  // h264_qsv as the first choice the order is NVENC, then AMF.
  for (const auto& alt : alternatives) {
    if (failed_name == alt.name) continue;
    const AVCodec* codec = avcodec_find_encoder_by_name(alt.name);
    if (!codec) continue;
    log::debug(kTarget, "🔄 尝试备用硬件编码器: {} ({})", alt.label, alt.name);
    log::debug(kTarget, "{}", alt.line);
    EncoderOptions o = alt.options;
    o.emplace_back("g", k);
    auto r = attempt(codec, std::move(o));
    if (r) {
      log::debug(kTarget, "✅ 备用硬件编码器初始化成功: {} ({})", alt.label, alt.name);
      return r;
    }
    log::warn(kTarget, "⚠️ 备用硬件编码器失败: {} - {}", alt.name, r.error());
  }

  log::warn(kTarget, "🔄 所有硬件编码器都失败，降级到软件编码器 libx264...");
  const AVCodec* software = avcodec_find_encoder_by_name("libx264");
  if (!software) return fail("硬件编码器失败且找不到软件编码器: " + e1);
  log::debug(kTarget, "📊 [软件编码器] preset=ultrafast, tune=zerolatency");
  // Uses the lightest settings whatever the preset. If libx264 was already the first choice and
  // failed, this is a second try with these simpler options.
  auto last = attempt(software, {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"g", k}});
  if (last) {
    log::info(kTarget, "✅ 软件编码器初始化成功（性能较低）");
    return last;
  }
  log::error(kTarget, "❌ 软件编码器也失败: {}", last.error());
  return fail("所有编码器都失败: 硬件=" + e1 + ", 软件=" + last.error());
}

void H264Encoder::send_frame(const AVFrame& picture, std::int64_t pts, AVFormatContext* output) {
  // The encoder needs strictly growing input times; two captures stamped alike (a clock step)
  // must not make it refuse or reorder frames.
  if (last_input_pts_ && pts <= *last_input_pts_) pts = *last_input_pts_ + 1;
  // Stored before the conversion, so a frame dropped further down still uses up its time. For
  // example, inputs of 3000, 3000 and 2990 become 3000, 3001 and 3002.
  last_input_pts_ = pts;

  FramePtr frame;
  if (converter_) {
    // sws_scale() trusts the geometry its context was made with; a picture of another size or
    // format would make it read the wrong bytes, so such a picture is dropped.
    if (picture.format != source_format_ || picture.width != source_width_ ||
        picture.height != source_height_) {
      log::error(kTarget, "❌ [H264Encoder] 像素转换失败: {}, 源格式: {} ({}x{})",
                 av_error_with_code(AVERROR_INPUT_CHANGED),
                 pix_name(static_cast<AVPixelFormat>(picture.format)), picture.width,
                 picture.height);
      return;
    }
    // One converted picture is reused while the encoder keeps no reference to it (libx264
    // copies its input), which spares a multi-megabyte allocation per frame.
    if (converted_ && !av_frame_is_writable(converted_.get())) converted_.reset();
    // Runs for the first picture and whenever the encoder still holds the previous buffer. If the
    // allocation fails, converted_ is left empty, and this picture is dropped below as out of
    // memory; the next one tries again.
    if (!converted_) {
      converted_ = make_frame();
      converted_->format = encoder_format_;
      converted_->width = static_cast<int>(width_);
      converted_->height = static_cast<int>(height_);
      if (av_frame_get_buffer(converted_.get(), 32) < 0) converted_.reset();
    }
    // `frame` is a second reference to the pixels of converted_, so the conversion below writes
    // into the shared buffer. The writability check has to come before this, as two references
    // make the buffer count as not writable.
    frame = make_frame();
    int rc = converted_ ? av_frame_ref(frame.get(), converted_.get()) : AVERROR(ENOMEM);
    if (rc >= 0) {
      // Returns the number of rows written, so any value from 0 up is a success and only a
      // negative one is an error code.
      rc = sws_scale(converter_.get(), picture.data, picture.linesize, 0, picture.height,
                     frame->data, frame->linesize);
    }
    if (rc < 0) {
      log::error(kTarget, "❌ [H264Encoder] 像素转换失败: {}, 源格式: {}", av_error_with_code(rc),
                 pix_name(static_cast<AVPixelFormat>(picture.format)));
      return;
    }
  } else {
    // A picture with reference-counted buffers is shared here, not copied, so its pixels must stay
    // unchanged for as long as the encoder holds on to them.
    frame = make_frame();
    av_frame_ref(frame.get(), &picture);
    if (!frame->buf[0]) {
      // A borrowed picture: the encoder may keep the frame, so it gets a copy of its own.
      frame->format = picture.format;
      frame->width = picture.width;
      frame->height = picture.height;
      if (av_frame_get_buffer(frame.get(), 32) < 0 || av_frame_copy(frame.get(), &picture) < 0) {
        log::error(kTarget, "Failed to send frame to encoder: {}",
                   av_error_with_code(AVERROR(ENOMEM)));
        return;
      }
    }
  }
  frame->pts = pts;
  int rc = avcodec_send_frame(encoder_.get(), frame.get());
  if (rc < 0) {
    log::error(kTarget, "Failed to send frame to encoder: {}", av_error_with_code(rc));
    return;
  }
  // Draining after each accepted frame keeps room for the next: avcodec_send_frame() refuses input
  // with EAGAIN while finished packets wait to be read.
  receive_packets(output);
}

// Loops until the encoder has nothing more to give and returns the code that ended it: EAGAIN when
// it wants more input, AVERROR_EOF once a flush is complete, or a real error. Both callers in this
// class ignore the value.
int H264Encoder::receive_packets(AVFormatContext* output) {
  for (;;) {
    int rc = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (rc < 0) return rc;
    AVStream* stream = output->streams[stream_index_];
    packet_->stream_index = stream_index_;
    if (!g_time_bases_logged.load(std::memory_order_relaxed)) {
      g_time_bases_logged.store(true, std::memory_order_relaxed);
      const AVRational etb = encoder_->time_base;
      const AVRational stb = stream->time_base;
      log::debug(kTarget, "📊 [H264Encoder] 时间基信息:");
      log::debug(kTarget, "   🔹 编码器时间基: {}/{} ({}秒/单位)", etb.num, etb.den, av_q2d(etb));
      log::debug(kTarget, "   🔹 流时间基: {}/{} ({}秒/单位)", stb.num, stb.den, av_q2d(stb));
    }
    // Comes before the repair, so that timestamps are checked in the stream's units. With a stream
    // time base of 1/15360, for example, an encoder time of 3000 becomes 512.
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream->time_base);
    if (!repair_packet_timestamps(packet_.get(), last_dts_)) {
      log::warn(kTarget,
                "⚠️ [H264Encoder] 检测到无效时间戳 PTS={}, DTS={}，跳过此帧", -1,
                -1);
      av_packet_unref(packet_.get());
      continue;
    }
    // Copied out because av_interleaved_write_frame() takes over the packet and leaves it blank,
    // so the error line could no longer read them from it.
    const std::int64_t pts = packet_->pts;
    const std::int64_t dts = packet_->dts;
    // An empty packet is not given to the muxer but reported as invalid data; like a failed write,
    // it does not raise packets_written_.
    int w = packet_->size == 0 ? AVERROR_INVALIDDATA
                               : av_interleaved_write_frame(output, packet_.get());
    if (w < 0) {
      log::error(kTarget, "❌ [H264Encoder] 写入数据包失败: {}, PTS={}, DTS={}, stream_index={}",
                 av_error_with_code(w), pts, dts, stream_index_);
    } else {
      ++packets_written_;
    }
    // After a write the packet is already blank and this changes nothing; it matters for the empty
    // packet, which the muxer never took over.
    av_packet_unref(packet_.get());
  }
}

// The null frame switches the encoder to draining, and it then releases the frames it had delayed.
// It accepts no further pictures afterwards, and the packets must reach the file before its
// trailer is written.
void H264Encoder::finish(AVFormatContext* output) {
  int rc = avcodec_send_frame(encoder_.get(), nullptr);
  if (rc < 0) {
    log::error(kTarget, "Failed to send EOF to encoder: {}", av_error_with_code(rc));
    return;
  }
  receive_packets(output);
}

}  // namespace brisko::capture_recording
