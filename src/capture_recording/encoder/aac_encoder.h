// The AAC audio of a video recording: mixed frames of any size are converted to planar float,
// buffered per channel, cut into the encoder's 1024-sample frames stamped by the samples sent
// before them, and written to the MP4 file. The last partial frame is filled up with silence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/media/data.h"
#include "src/capture_recording/encoder/ffmpeg_util.h"

namespace brisko::capture_recording {

struct AudioFormat {
  AVSampleFormat sample_format = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout{};
  int sample_rate = 0;
};

class AACEncoder {
 public:
  AACEncoder(AACEncoder&&) noexcept = default;
  AACEncoder& operator=(AACEncoder&&) noexcept = default;
  ~AACEncoder();

  // Opens "aac" for the described input at the nearest supported rate and adds stream 1.
  static Result<AACEncoder> create(AVFormatContext* output, const media::AudioInfo& input,
                                   std::uint32_t bitrate_kbps);

  // One mixed frame (owned by the caller) with its time in seconds (for the log only).
  void encode_frame(const AVFrame& frame, double time_s, AVFormatContext* output);
  void finish(AVFormatContext* output);

  int sample_rate() const { return encoder_->sample_rate; }
  std::int64_t samples_sent() const { return samples_sent_; }
  // Samples per channel of real (not silence-filled) audio that reached the encoder.
  std::int64_t samples_buffered_total() const { return samples_in_; }
  int stream_index() const { return stream_index_; }

 private:
  AACEncoder() = default;
  bool make_resampler(const AudioFormat& from);
  void push_samples(const AVFrame& frame);
  void send_buffered_frames(AVFormatContext* output);
  void receive_packets(AVFormatContext* output);
  void write_packet(AVFormatContext* output, const char* fail_message);

  CodecContextPtr encoder_;
  int stream_index_ = 0;
  AudioFormat output_format_;
  SwrPtr resampler_;
  std::optional<AudioFormat> current_input_format_;
  FramePtr resample_frame_;
  FifoPtr fifos_[2];
  PacketPtr packet_;
  std::int64_t samples_sent_ = 0;
  std::int64_t samples_in_ = 0;
  std::uint32_t frames_sent_ = 0;
  std::uint32_t frames_received_ = 0;
  bool first_frame_seen_ = false;
  std::optional<std::int64_t> last_dts_;
};

}  // namespace brisko::capture_recording
