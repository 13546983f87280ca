// Owning handles and error texts for the FFmpeg objects of the encoding pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "foundation/result.h"
#include "libs/media/data.h"

namespace brisko::capture_recording {

using media::FramePtr;

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

struct FifoDeleter {
  void operator()(AVFifo* f) const { av_fifo_freep2(&f); }
};
using FifoPtr = std::unique_ptr<AVFifo, FifoDeleter>;

// "<description> (错误码 <n>)": FFmpeg's description of the code with its positive number.
std::string av_error_with_code(int code);

FramePtr make_frame();
PacketPtr make_packet();

// A muxer context with its file opened for writing; closing the file and freeing the context
// happen together in close() or on destruction.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() { close(); }

  // Allocates the muxer chosen by the path's name and opens the file.
  static Result<OutputFile> open(const std::string& path);
  // A recording's output: refuses a path with a NUL, creates the folders above the file, then
  // opens it as `open` does.
  static Result<OutputFile> create_for_recording(const std::string& path);

  AVFormatContext* get() const { return ctx_; }
  void close();

 private:
  AVFormatContext* ctx_ = nullptr;
};

// Seconds as 64-bit float to 1/90000 units: NaN gives 0, out-of-range values saturate.
std::int64_t seconds_to_pts_90k(double seconds);

// Keeps one stream's packet time stamps valid for the muxer without reordering presentation:
// decode times grow strictly and never pass the presentation time. Returns false when the packet
// carries no time stamp at all and cannot be written.
bool repair_packet_timestamps(AVPacket* packet, std::optional<std::int64_t>& last_dts);

}  // namespace brisko::capture_recording
