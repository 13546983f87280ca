/*
 * Opens and closes muxer outputs and puts time stamps into a form a muxer accepts. A recording
 * enters through create_for_recording(), which prepares the path and the device formats before
 * handing over to open(). The resulting OutputFile is the sole owner of its context, so early
 * error returns clean up through its destructor. Fallible steps report their failure as a Result
 * with text instead of throwing.
 */
#include "src/capture_recording/encoder/ffmpeg_util.h"
#include "libs/media/av_error.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/error.h>
}

namespace brisko::capture_recording {

std::string av_error_with_code(int code) {
  return media::av_error_text(code) + " (错误码 " + std::to_string(code < 0 ? -code : code) + ")";
}

FramePtr make_frame() {
  return FramePtr(av_frame_alloc());
}
PacketPtr make_packet() {
  return PacketPtr(av_packet_alloc());
}

Result<OutputFile> OutputFile::open(const std::string& path) {
  OutputFile file;
  int rc = avformat_alloc_output_context2(&file.ctx_, nullptr, nullptr, path.c_str());
  if (rc < 0 || !file.ctx_) {
    file.ctx_ = nullptr;
    return fail("创建输出上下文失败: " + av_error_with_code(rc < 0 ? rc : AVERROR(EINVAL)));
  }
  // Formats flagged AVFMT_NOFILE do their own I/O, so pb stays null for them and close() tests the
  // same flag.
  if (!(file.ctx_->oformat->flags & AVFMT_NOFILE)) {
    rc = avio_open(&file.ctx_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return fail("创建输出上下文失败: " + av_error_with_code(rc));
  }
  return file;
}

Result<OutputFile> OutputFile::create_for_recording(const std::string& path) {
  // c_str() would end at the NUL and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) {
    return fail("创建输出上下文失败: " + av_error_with_code(AVERROR(EINVAL)));
  }
  // A bare file name has an empty parent and needs no folder.
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("创建输出目录失败: " + ec.message());
  }
  avdevice_register_all();
  return open(path);
}

void OutputFile::close() {
  if (!ctx_) return;
  // Freeing the context does not close pb, so this has to come first. No trailer is written here.
  if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx_->pb);
  avformat_free_context(ctx_);
  ctx_ = nullptr;
}

std::int64_t seconds_to_pts_90k(double seconds) {
  double v = seconds * 90000.0;
  // NaN fails both range tests below, and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // The fraction is cut toward zero: 1.5 s gives 135000.
  return static_cast<std::int64_t>(v);
}

// Missing stamps are filled first because AV_NOPTS_VALUE would otherwise enter the comparisons as
// a number. With last_dts 10, a packet at dts 10 and pts 10 leaves as 11 and 11. Keep one last_dts
// per stream; a rejected packet leaves it unchanged.
bool repair_packet_timestamps(AVPacket* packet, std::optional<std::int64_t>& last_dts) {
  if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) return false;
  if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
  if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
  if (last_dts && packet->dts <= *last_dts) packet->dts = *last_dts + 1;
  // Only reachable when rescaling made two decode times collide: presentation may not come
  // before decoding.
  if (packet->dts > packet->pts) packet->pts = packet->dts;
  last_dts = packet->dts;
  return true;
}

}  // namespace brisko::capture_recording
