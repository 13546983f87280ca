#include "src/media_tools/mp4_repair/untrunc_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "foundation/fresh_file.h"
#include "foundation/regular_file.h"
#include "libs/media/av_error.h"

namespace brisko::media_tools::mp4_repair {
namespace {

// Reads bits of an RBSP (emulation prevention bytes already removed).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool ok() const { return ok_; }
  std::uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ((1u << zeros) - 1) + bits(zeros);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  // A field with the range the standard gives it: a value outside makes the read fail, so no
  // hostile value reaches a shift or a sum.
  std::uint32_t ue_at_most(std::uint32_t most) {
    const std::uint32_t v = ue();
    if (v > most) ok_ = false;
    return ok_ ? v : 0;
  }
  std::int32_t se_within(std::int32_t least, std::int32_t most) {
    const std::int32_t v = se();
    if (v < least || v > most) ok_ = false;
    return ok_ ? v : 0;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The RBSP of (the start of) a NAL unit's payload, without its header byte.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload, std::size_t limit) {
  std::vector<std::uint8_t> out;
  out.reserve(std::min(payload.size(), limit));
  int zeros = 0;
  for (std::size_t i = 0; i < payload.size() && out.size() < limit; ++i) {
    const std::uint8_t b = payload[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

void skip_scaling_list(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) next = (last + r.se_within(-128, 127) + 256) % 256;
    last = next == 0 ? last : next;
  }
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool is_vcl(int type) {
  return type == 1 || type == 5;
}

// NAL unit types a recorder's H.264 stream carries besides slices.
bool is_known_type(int type) {
  return is_vcl(type) || (type >= 6 && type <= 12);
}

// A sliding window over the damaged file: at most a few samples are held at a time.
class FileWindow {
 public:
  explicit FileWindow(int fd) : fd_(fd) {}
  // Up to `n` bytes from `pos` (fewer at the end of the file).
  std::span<const std::uint8_t> view(std::uint64_t pos, std::size_t n) {
    if (pos < start_ || pos + n > start_ + buffer_.size()) {
      buffer_.resize(std::max<std::size_t>(n, kChunk));
      const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(pos));
      buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      start_ = pos;
    }
    const std::size_t offset = pos - start_;
    return std::span<const std::uint8_t>(buffer_).subspan(offset,
                                                          std::min(n, buffer_.size() - offset));
  }

 private:
  // Large enough for many samples in one read, small enough to keep memory flat.
  static constexpr std::size_t kChunk = 16u << 20;
  int fd_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> buffer_;
};

struct FormatInput {
  AVFormatContext* ctx = nullptr;
  ~FormatInput() { avformat_close_input(&ctx); }
};
struct CodecContext {
  AVCodecContext* ctx = nullptr;
  ~CodecContext() { avcodec_free_context(&ctx); }
};
struct Output {
  AVFormatContext* ctx = nullptr;
  ~Output() {
    if (ctx != nullptr) {
      if (ctx->pb != nullptr && (ctx->flags & AVFMT_FLAG_CUSTOM_IO) == 0) avio_closep(&ctx->pb);
      avformat_free_context(ctx);
    }
  }
};

// The muxer's output through a descriptor we opened ourselves: the file was made new, so the
// muxer never opens a name that someone could have turned into a link meanwhile.
class FdOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {
    // FFmpeg's own default size for its file buffer.
    constexpr int kBufferSize = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return;
    pb_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &FdOutput::write,
                             &FdOutput::seek);
    if (pb_ == nullptr) av_free(buffer);
  }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  ~FdOutput() {
    if (pb_ != nullptr) {
      av_freep(&pb_->buffer);
      avio_context_free(&pb_);
    }
  }
  AVIOContext* pb() const { return pb_; }

 private:
  static int write(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<FdOutput*>(opaque);
    int done = 0;
    while (done < size) {
      const ssize_t n = ::write(self->fd_, data + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
      done += static_cast<int>(n);
    }
    return size;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FdOutput*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
  }

  int fd_;
  AVIOContext* pb_ = nullptr;
};
struct Packet {
  AVPacket* pkt = av_packet_alloc();
  ~Packet() { av_packet_free(&pkt); }
};
struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};

// The length of the AAC frame at the start of `data`: the shortest prefix that the decoder
// reads as a whole frame.
class AacFramer {
 public:
  explicit AacFramer(AVCodecContext* ctx) : ctx_(ctx) {}

  std::optional<std::size_t> frame_length(std::span<const std::uint8_t> data) {
    const std::size_t most = std::min(data.size(), kMaxFrameBytes);
    if (most == 0 || !decodes(data.first(most))) return std::nullopt;
    std::size_t lo = 1, hi = most;  // decodes(hi) holds
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (decodes(data.first(mid)))
        hi = mid;
      else
        lo = mid + 1;
    }
    return hi;
  }

 private:
  // 6144 bits per channel is the largest AAC frame; eight channels and a fill element fit.
  static constexpr std::size_t kMaxFrameBytes = 8192;

  bool decodes(std::span<const std::uint8_t> bytes) {
    avcodec_flush_buffers(ctx_);
    if (av_new_packet(packet_.pkt, static_cast<int>(bytes.size())) < 0) return false;
    std::memcpy(packet_.pkt->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(ctx_, packet_.pkt);
    av_packet_unref(packet_.pkt);
    if (sent < 0) return false;
    const bool got = avcodec_receive_frame(ctx_, frame_.frame) == 0;
    av_frame_unref(frame_.frame);
    return got;
  }

  AVCodecContext* ctx_;
  Packet packet_;
  Frame frame_;
};

// One sample of the damaged file, held from the search until the new file is written. A file
// of tiny pictures has millions of them (7 bytes each is enough), so the record is small and
// kept in a deque, which grows without copying: the memory follows the file's size.
struct Sample {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  bool video = false;
  bool key = false;
  std::int64_t display = 0;  // video: position in display order
};

// The pictures from one IDR picture to the next, in decode order with their order counts; put
// in display order when the run ends.
struct PictureRun {
  std::vector<std::pair<std::size_t, std::int64_t>> pictures;  // sample index, order count
  std::int64_t first = 0;  // decode position of the run's first picture
};

// Where the media data of the damaged file lies: after the "mdat" header, to its end or to the
// end of the file (a recording that was cut off never wrote the box's size).
Result<std::pair<std::uint64_t, std::uint64_t>> find_mdat(int fd, std::uint64_t file_size) {
  std::uint64_t pos = 0;
  while (pos + 8 <= file_size) {
    std::uint8_t h[16];
    if (::pread(fd, h, sizeof h, static_cast<off_t>(pos)) < 8) break;
    std::uint64_t size = be32(h);
    std::uint64_t header = 8;
    if (size == 1) {
      size = std::uint64_t(be32(h + 8)) << 32 | be32(h + 12);
      header = 16;
    }
    if (std::memcmp(h + 4, "mdat", 4) == 0) {
      const std::uint64_t begin = pos + header;
      const std::uint64_t end = size < header ? file_size : std::min(file_size, pos + size);
      return std::pair{begin, end};
    }
    if (size < header) break;
    pos += size;
  }
  return fail("损坏文件中没有媒体数据 (mdat)");
}

}  // namespace

Result<H264Params> parse_avcc(std::span<const std::uint8_t> avcc) {
  if (avcc.size() < 8 || avcc[0] != 1) return fail("参考视频的 H.264 参数 (avcC) 无效");
  H264Params p;
  p.nal_length_size = (avcc[4] & 3) + 1;
  if ((avcc[5] & 0x1f) == 0) return fail("参考视频没有 SPS");
  const std::size_t length = std::size_t(avcc[6]) << 8 | avcc[7];
  if (8 + length > avcc.size() || length < 4) return fail("参考视频的 SPS 不完整");
  const auto rbsp = unescape(avcc.subspan(9, length - 1), 256);
  BitReader r(rbsp);
  // Every field is read within the range the H.264 standard gives it; a reference outside them
  // is no recording of ours.
  const std::uint32_t profile = r.bits(8);
  r.bits(16);        // constraint flags, level
  r.ue_at_most(31);  // seq_parameter_set_id
  static const std::uint32_t kHigh[] = {100, 110, 122, 244, 44,  83, 86,
                                        118, 128, 138, 139, 134, 135};
  if (std::ranges::find(kHigh, profile) != std::end(kHigh)) {
    const std::uint32_t chroma = r.ue_at_most(3);  // chroma_format_idc
    if (chroma == 3) p.separate_colour_plane = r.bit() != 0;
    r.ue_at_most(6);  // bit_depth_luma_minus8
    r.ue_at_most(6);  // bit_depth_chroma_minus8
    r.bit();          // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8) && r.ok(); ++i) {
        if (r.bit() != 0) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  p.log2_max_frame_num = static_cast<int>(r.ue_at_most(12)) + 4;
  p.poc_type = static_cast<int>(r.ue_at_most(2));
  if (p.poc_type == 0) {
    p.log2_max_poc_lsb = static_cast<int>(r.ue_at_most(12)) + 4;
  } else if (p.poc_type == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    const std::uint32_t cycle = r.ue_at_most(255);
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  }
  r.ue_at_most(16);  // max_num_ref_frames
  r.bit();           // gaps_in_frame_num_value_allowed_flag
  r.ue();            // width in macroblocks
  r.ue();            // height in map units
  p.frame_mbs_only = r.bit() != 0;
  if (!r.ok()) return fail("参考视频的 SPS 无法读取");
  return p;
}

std::optional<SliceInfo> parse_slice(std::span<const std::uint8_t> nal, const H264Params& p) {
  if (nal.size() < 2) return std::nullopt;
  SliceInfo s;
  s.nal_ref_idc = (nal[0] >> 5) & 3;
  s.idr = (nal[0] & 0x1f) == 5;
  const auto rbsp = unescape(nal.subspan(1), 32);
  BitReader r(rbsp);
  s.first_mb_zero = r.ue() == 0;
  if (r.ue() > 9) return std::nullopt;    // slice_type
  if (r.ue() > 255) return std::nullopt;  // pps id
  if (p.separate_colour_plane) r.bits(2);
  r.bits(p.log2_max_frame_num);
  if (!p.frame_mbs_only && r.bit() != 0) r.bit();
  if (s.idr) r.ue();
  if (p.poc_type == 0) s.poc_lsb = r.bits(p.log2_max_poc_lsb);
  if (!r.ok()) return std::nullopt;
  return s;
}

std::int64_t PocCounter::next(const SliceInfo& s) {
  if (s.idr) {
    prev_msb_ = 0;
    prev_lsb_ = 0;
  }
  const std::int64_t lsb = s.poc_lsb;
  std::int64_t msb = prev_msb_;
  if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb_ / 2) {
    msb = prev_msb_ + max_lsb_;
  } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb_ / 2) {
    msb = prev_msb_ - max_lsb_;
  }
  if (s.nal_ref_idc != 0) {
    prev_msb_ = msb;
    prev_lsb_ = lsb;
  }
  return msb + lsb;
}

std::optional<std::size_t> video_sample_length(std::span<const std::uint8_t> data,
                                               const H264Params& p, SliceInfo* first_slice) {
  const std::size_t n = static_cast<std::size_t>(p.nal_length_size);
  std::size_t pos = 0;
  bool seen_slice = false;
  while (pos + n + 1 <= data.size()) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | data[pos + i];
    if (length < 2 || pos + n + length > data.size()) break;
    const auto nal = data.subspan(pos + n, length);
    if ((nal[0] & 0x80) != 0) break;
    const int type = nal[0] & 0x1f;
    if (!is_known_type(type)) break;
    if (is_vcl(type)) {
      auto slice = parse_slice(nal, p);
      if (!slice) break;
      if (seen_slice && slice->first_mb_zero) break;  // the next picture begins
      if (!seen_slice) {
        if (!slice->first_mb_zero) return std::nullopt;
        if (first_slice != nullptr) *first_slice = *slice;
      }
      seen_slice = true;
    } else if (seen_slice) {
      break;  // parameter sets, SEI or a delimiter open the next picture
    }
    pos += n + length;
  }
  if (!seen_slice) return std::nullopt;
  return pos;
}

Result<RepairReport> repair(const std::string& reference, const std::string& damaged,
                            const std::string& output) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::equivalent(output, damaged, ec) || fs::equivalent(output, reference, ec)) {
    return fail("输出文件不能是输入文件");
  }
  // FFmpeg opens the reference by its name and would wait on a FIFO for ever.
  if (auto regular = check_regular_file(reference); !regular) {
    return fail("无法打开参考视频: " + regular.error());
  }
  FormatInput ref;
  if (int rc = avformat_open_input(&ref.ctx, reference.c_str(), nullptr, nullptr); rc < 0) {
    return fail("无法打开参考视频: " + media::av_error_text(rc));
  }
  if (int rc = avformat_find_stream_info(ref.ctx, nullptr); rc < 0) {
    return fail("无法读取参考视频: " + media::av_error_text(rc));
  }
  const int vi = av_find_best_stream(ref.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(ref.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (vi < 0 || ref.ctx->streams[vi]->codecpar->codec_id != AV_CODEC_ID_H264) {
    return fail("参考视频没有 H.264 视频流");
  }
  const AVStream* vs = ref.ctx->streams[vi];
  auto params =
      parse_avcc({vs->codecpar->extradata, static_cast<std::size_t>(vs->codecpar->extradata_size)});
  if (!params) return fail(params.error());
  const AVStream* as = ai >= 0 ? ref.ctx->streams[ai] : nullptr;
  if (as != nullptr && as->codecpar->codec_id != AV_CODEC_ID_AAC) {
    return fail("参考视频的音频不是 AAC");
  }
  // FFmpeg reads an MP4 time scale of 0 or past 2^31 as one tick a second, and no picture of a
  // recording can be timed by that: an 8 s recording came out 122,880 s long. A tick of 1/240 s
  // or less gives each picture of the fastest recording (240 a second) a tick of its own.
  constexpr int kLeastVideoTimeScale = 240;
  if (vs->time_base.num != 1 || vs->time_base.den < kLeastVideoTimeScale) {
    return fail(
        fmt::format("参考视频的时间刻度无效: {}/{} 秒", vs->time_base.num, vs->time_base.den));
  }
  // The sample rates a recording has; the sound's time base is one over it.
  if (as != nullptr && (as->codecpar->sample_rate < 8000 || as->codecpar->sample_rate > 96000)) {
    return fail(fmt::format("参考视频的音频采样率无效: {} Hz", as->codecpar->sample_rate));
  }

  CodecContext aac;
  std::optional<AacFramer> framer;
  if (as != nullptr) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    aac.ctx = avcodec_alloc_context3(decoder);
    if (aac.ctx == nullptr || avcodec_parameters_to_context(aac.ctx, as->codecpar) < 0 ||
        avcodec_open2(aac.ctx, decoder, nullptr) < 0) {
      return fail("无法打开 AAC 解码器");
    }
    framer.emplace(aac.ctx);
  }

  auto in = open_regular_file(damaged);
  if (!in) return fail("无法打开损坏视频: " + in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) {
    return fail("无法读取损坏视频: " + std::error_code(errno, std::generic_category()).message());
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  auto mdat = find_mdat(in->get(), file_size);
  if (!mdat) return fail(mdat.error());

  // Pass 1: where each sample lies, and the display order of the pictures: those from one IDR
  // picture to the next sorted by their order count.
  std::deque<Sample> samples;
  RepairReport report;
  FileWindow window(in->get());
  PocCounter poc(params->log2_max_poc_lsb);
  PictureRun run;
  std::int64_t delay = 0;
  auto end_run = [&] {
    if (params->poc_type == 0)
      std::ranges::stable_sort(run.pictures, {}, &std::pair<std::size_t, std::int64_t>::second);
    for (std::size_t k = 0; k < run.pictures.size(); ++k) {
      samples[run.pictures[k].first].display = run.first + static_cast<std::int64_t>(k);
    }
    run.first += static_cast<std::int64_t>(run.pictures.size());
    run.pictures.clear();
  };
  // The largest sample looked at in one piece: an intra picture of a high-rate 4K recording.
  constexpr std::size_t kMaxSample = 8u << 20;
  std::uint64_t pos = mdat->first;
  while (pos < mdat->second) {
    const auto view = window.view(pos, std::min<std::uint64_t>(kMaxSample, mdat->second - pos));
    SliceInfo slice;
    if (auto length = video_sample_length(view, *params, &slice)) {
      if (slice.idr && !run.pictures.empty()) end_run();
      const std::int64_t order = params->poc_type == 0 ? poc.next(slice) : 0;
      run.pictures.emplace_back(samples.size(), order);
      samples.push_back({pos, static_cast<std::uint32_t>(*length), true, slice.idr, 0});
      ++report.video_samples;
      pos += *length;
    } else if (auto frame = framer ? framer->frame_length(view) : std::nullopt) {
      samples.push_back({pos, static_cast<std::uint32_t>(*frame), false, true, 0});
      ++report.audio_samples;
      pos += *frame;
    } else {
      break;  // the cut-off end: no whole sample follows
    }
  }
  end_run();
  report.bytes_skipped = mdat->second - pos;
  report.bytes_recovered = pos - mdat->first;
  if (report.video_samples == 0) return fail("损坏视频中没有找到可恢复的视频数据");
  // How far a picture is shown before its decode position: the decode times start that much
  // earlier, so no picture is shown before it is decoded.
  {
    std::int64_t decoded = 0;
    for (const Sample& sample : samples) {
      if (sample.video) delay = std::max(delay, decoded++ - sample.display);
    }
  }

  // Pass 2: the samples into a new MP4, written to a file of a fresh name beside the output
  // (so two repairs of one file never share it, and a name planted beforehand is never
  // written through) and moved to the first free name only when whole.
  const fs::path wanted = output;
  auto part = FreshFile::create(wanted.parent_path(), wanted.filename().string() + ".", ".part");
  if (!part) return fail("无法创建输出文件: " + part.error());
  FdOutput io(part->fd());
  if (io.pb() == nullptr) return fail("内存不足");
  Output out;
  if (int rc = avformat_alloc_output_context2(&out.ctx, nullptr, "mp4", nullptr); rc < 0) {
    return fail("无法创建输出文件: " + media::av_error_text(rc));
  }
  auto add_stream = [&](const AVStream* source) -> AVStream* {
    AVStream* st = avformat_new_stream(out.ctx, nullptr);
    if (st == nullptr || avcodec_parameters_copy(st->codecpar, source->codecpar) < 0)
      return nullptr;
    st->codecpar->codec_tag = 0;
    st->time_base = source->time_base;
    return st;
  };
  AVStream* ov = add_stream(vs);
  AVStream* oa = as != nullptr ? add_stream(as) : nullptr;
  if (ov == nullptr || (as != nullptr && oa == nullptr)) return fail("无法创建输出流");
  const AVRational video_tb = vs->time_base;
  const AVRational audio_tb =
      as != nullptr ? AVRational{1, as->codecpar->sample_rate} : AVRational{1, 1};
  const std::int64_t audio_step =
      as != nullptr && as->codecpar->frame_size > 0 ? as->codecpar->frame_size : 1024;
  // Pictures of a screen recording are timed by the wall clock, so their rate is not fixed.
  // The sound is: its frames are counted samples. The pictures are spread evenly over the time
  // the sound covers; without sound the reference's average rate is used.
  std::int64_t video_step = 0;
  if (report.audio_samples > 0) {
    const std::int64_t audio_span = av_rescale_q(
        static_cast<std::int64_t>(report.audio_samples) * audio_step, audio_tb, video_tb);
    video_step = audio_span / static_cast<std::int64_t>(report.video_samples);
  }
  if (video_step <= 0) {
    AVRational rate = vs->avg_frame_rate.num > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {30, 1};
    video_step = av_rescale_q(1, av_inv_q(rate), video_tb);
  }
  video_step = std::max<std::int64_t>(1, video_step);
  const std::int64_t audio_start = as != nullptr ? -std::int64_t(as->codecpar->initial_padding) : 0;

  out.ctx->pb = io.pb();
  out.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Written through the buffer, not flushed after each packet: one write per tiny sample made
  // a file of tiny pictures take millions of system calls.
  out.ctx->flush_packets = 0;
  // What failed is said; the part file is removed when `part` ends.
  auto abandon = [](std::string text) -> Result<RepairReport> { return fail(std::move(text)); };
  if (int rc = avformat_write_header(out.ctx, nullptr); rc < 0) {
    return abandon("无法写入输出文件: " + media::av_error_text(rc));
  }
  Packet packet;
  std::int64_t video_n = 0, audio_n = 0;
  for (const Sample& s : samples) {
    if (av_new_packet(packet.pkt, static_cast<int>(s.size)) < 0) return abandon("内存不足");
    const auto bytes = window.view(s.offset, s.size);
    if (bytes.size() != s.size) return abandon("读取损坏视频失败");
    std::memcpy(packet.pkt->data, bytes.data(), s.size);
    if (s.video) {
      packet.pkt->stream_index = ov->index;
      packet.pkt->dts = (video_n++ - delay) * video_step;
      packet.pkt->pts = std::max(s.display * video_step, packet.pkt->dts);
      packet.pkt->duration = video_step;
      packet.pkt->flags = s.key ? AV_PKT_FLAG_KEY : 0;
      av_packet_rescale_ts(packet.pkt, video_tb, ov->time_base);
    } else {
      packet.pkt->stream_index = oa->index;
      packet.pkt->pts = packet.pkt->dts = audio_start + audio_n++ * audio_step;
      packet.pkt->duration = audio_step;
      packet.pkt->flags = AV_PKT_FLAG_KEY;
      av_packet_rescale_ts(packet.pkt, audio_tb, oa->time_base);
    }
    // The samples go out in the damaged file's order, which is already the recording's
    // interleaving. FFmpeg's interleaving would hold every picture back while no sound comes
    // (all of them, for a file of pictures only), and its memory grew with the count of them.
    const int rc = av_write_frame(out.ctx, packet.pkt);
    av_packet_unref(packet.pkt);
    if (rc < 0) return abandon("写入输出文件失败: " + media::av_error_text(rc));
  }
  if (int rc = av_write_trailer(out.ctx); rc < 0)
    return abandon("写入输出文件失败: " + media::av_error_text(rc));
  avio_flush(io.pb());
  if (io.pb()->error < 0)
    return abandon("写入输出文件失败: " + media::av_error_text(io.pb()->error));
  if (::fsync(part->fd()) != 0 && errno != EINVAL) {
    return abandon("写入输出文件失败: " +
                   std::error_code(errno, std::generic_category()).message());
  }
  // An earlier repair (or any file) under the wanted name is kept: the next free name is used.
  auto moved = move_to_free_name(part->path(), wanted.parent_path(), wanted.stem().string(),
                                 wanted.extension().string());
  if (!moved) return abandon("写入输出文件失败: " + moved.error());
  part->keep();
  report.output = moved->string();
  return report;
}

}  // namespace brisko::media_tools::mp4_repair
