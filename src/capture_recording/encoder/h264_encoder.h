// The video encoder of one recording: an opened H.264 encoder, the pixel converter (and scaler)
// in front of it, and the stream it feeds in the recording's MP4 file. Used on the encoding
// thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/capture_recording/encoder/ffmpeg_util.h"
#include "src/capture_recording/resolution/encoding_choices.h"

namespace brisko::capture_recording {

// The pixel format of the frames sent to the encoder.
enum class PixelLayout { Bgra, Rgba, Yuv420p };

struct VideoEncoderConfig {
  std::uint32_t width = 0;  // output size, even
  std::uint32_t height = 0;
  std::uint32_t fps = 30;  // above 0
  PixelLayout input_format = PixelLayout::Bgra;
  float bits_per_pixel = 0.08f;
  EncoderPreset preset = kDefaultPreset;
  // Size of the frames that will be sent; 0 means the output size. When it differs, the one
  // conversion pass in front of the encoder also scales.
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

using EncoderOptions = std::vector<std::pair<std::string, std::string>>;

// One attempt at opening an encoder, as the choice made it (for the log and for tests).
struct EncoderAttempt {
  std::string codec;
  EncoderOptions options;
  bool opened = false;
  std::string error;
};

// The bit rate for a size, frame rate and bits per pixel: every rate up to 30 fps counts as 30,
// each frame per second above 30 adds 0.6.
std::uint64_t video_bit_rate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             float bits_per_pixel);

// The options of the first attempt for an encoder name and preset ("g" included).
EncoderOptions primary_options(const std::string& codec, EncoderPreset preset, std::uint32_t fps);

class H264Encoder {
 public:
  H264Encoder(H264Encoder&&) noexcept = default;
  H264Encoder& operator=(H264Encoder&&) noexcept = default;
  ~H264Encoder() = default;

  // Picks the first encoder of `names` that FFmpeg knows (libx264 passed over), opens it with
  // the preset's options, and walks the fallback chain down to libx264 when it does not open.
  // `attempts`, when given, receives every attempt in order.
  static Result<H264Encoder> open(const VideoEncoderConfig& config, AVFormatContext* output,
                                  const std::vector<std::string>& names,
                                  std::vector<EncoderAttempt>* attempts = nullptr);

  // Opens this codec with these options; adds the video stream only once the encoder is open.
  static Result<H264Encoder> create(const VideoEncoderConfig& config, const AVCodec* codec,
                                    const EncoderOptions& options, AVFormatContext* output);

  // Converts (and scales) the picture, stamps it with `pts` (1/90000 s) and encodes it; packets
  // that are ready go to the file. Errors are logged and the frame is dropped.
  void send_frame(const AVFrame& picture, std::int64_t pts, AVFormatContext* output);
  int receive_packets(AVFormatContext* output);
  void finish(AVFormatContext* output);

  std::string codec_name() const { return encoder_->codec->name; }
  int stream_index() const { return stream_index_; }
  std::uint64_t packets_written() const { return packets_written_; }

 private:
  H264Encoder() = default;

  CodecContextPtr encoder_;
  int stream_index_ = 0;
  SwsPtr converter_;
  AVPixelFormat source_format_ = AV_PIX_FMT_BGRA;
  int source_width_ = 0;
  int source_height_ = 0;
  AVPixelFormat encoder_format_ = AV_PIX_FMT_YUV420P;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  PacketPtr packet_;
  FramePtr converted_;
  std::optional<std::int64_t> last_input_pts_;
  std::optional<std::int64_t> last_dts_;
  std::uint64_t packets_written_ = 0;
};

}  // namespace brisko::capture_recording
