// The encoding thread of a recording: captured frames and mixed audio become one MP4 file
// (H.264 + AAC), which the recorder converts afterwards when another container was asked for;
// or, for sound alone, one MP3 file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "src/capture_recording/encoder/frames.h"
#include "src/capture_recording/resolution/encoding_choices.h"
#include "src/capture_recording/resolution/video_resolution.h"

namespace brisko::capture_recording {

// The values of the recording parameters that the encoder reads.
struct EncoderConfig {
  std::string output_path;
  std::uint32_t sample_rate = 48000;
  std::uint32_t audio_bitrate_kbps = 128;
  std::uint32_t fps = 30;
  VideoQuality quality = kDefaultQuality;
  EncoderPreset preset = kDefaultPreset;
  VideoResolution resolution = VideoResolution::Captured;
  bool capture_system_audio = false;
  bool capture_microphone = false;
  std::string format = "mp4";

  // H.264 encoder names to try; none: the detected list of the hardware cache.
  std::optional<std::vector<std::string>> encoder_names;
  // How long the set-up waits for the first frame.
  std::chrono::milliseconds first_frame_timeout{15'000};
  // How long frames still queued at the stop may take to encode. Half of the waiting stop's
  // 60 s wait for this thread, so the finish and a conversion still fit in it.
  std::chrono::milliseconds stop_drain_budget{30'000};
  // The recording's start, from which frame times count: without sound, a stop holds the last
  // picture until the stop's moment after it. None: until the last frame's own end.
  std::optional<std::chrono::system_clock::time_point> start_time;
  // Where the conversion looks for ffmpeg; empty: beside the executable.
  std::filesystem::path program_folder;
};

// What a finished recording holds, for the caller's log and for tests.
struct RecordingSummary {
  std::string mp4_path;
  std::string final_path;  // the converted file when a conversion succeeded, else the MP4
  std::string video_encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t video_frames = 0;
  std::int32_t audio_frames = 0;
  double video_duration_s = 0;
  double audio_duration_s = 0;
  double encode_time_s = 0;
};

// The encoded size for a captured size at `resolution`: no wider than the resolution's width
// and no larger than the capture, the capture's aspect kept, both sides even.
std::pair<std::uint32_t, std::uint32_t> output_size(std::uint32_t width, std::uint32_t height,
                                                    VideoResolution resolution);
// ".mp4" appended unless the path already ends in exactly ".mp4".
std::string mp4_path_for(const std::string& path);
// The MP3 name rule: the file name's extension becomes ".mp3".
std::string mp3_path_for(const std::string& path);

// The statistics block and the performance checks, as log lines (level, text).
struct LogLine {
  enum class Level { Debug, Warn } level;
  std::string text;
};
std::vector<LogLine> statistics_lines(const RecordingSummary& s, std::uint32_t fps, bool has_audio);

// After the stop: hands `take` every mixed frame until the mixer closes the channel (it fills
// the sound up to the stop and then ends), `deadline` passes, or nothing has come for `quiet`.
template <class Take>
void drain_mixed_audio(AudioReceiver& audio, std::chrono::steady_clock::time_point deadline,
                       Take take,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(1000)) {
  auto last = std::chrono::steady_clock::now();
  media::FramePtr item;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = audio.recv_for(item, std::chrono::milliseconds(10));
    if (status == RecvStatus::Closed) return;
    if (status == RecvStatus::Received) {
      take(item);
      item.reset();
      last = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last >= quiet) {
      return;
    }
  }
}

// Runs the video recording to its end. Set-up failures that leave no usable file are also told to
// the recording toolbar ("recording-capture-init-failed" with the message).
Result<RecordingSummary> run_encoding_pipeline(VideoQueue& video_frames, AudioReceiver* mixed_audio,
                                               const std::atomic<bool>& stop_flag,
                                               const std::atomic<bool>& capture_failed,
                                               const EncoderConfig& config);

// The sound-only recording: mixed audio to MP3 until the stop flag is set. Set-up failures are
// also told to the recording toolbar ("recording-capture-init-failed" with the message).
struct AudioOnlySummary {
  std::string path;
  std::int32_t frames_received = 0;
  std::int64_t samples_sent = 0;
  int frame_size = 0;
};
Result<AudioOnlySummary> run_audio_only_pipeline(
    const std::string& output_path, AudioReceiver& mixed_audio, const std::atomic<bool>& stop_flag,
    std::uint32_t sample_rate, std::uint32_t audio_bitrate_kbps, bool capture_system_audio,
    bool capture_microphone,
    std::chrono::milliseconds stop_drain_budget = std::chrono::milliseconds{30'000});

// Thread bodies: run the pipeline and log its error.
void encoding_thread(VideoQueue& video_frames, AudioReceiver* mixed_audio,
                     const std::atomic<bool>& stop_flag, const std::atomic<bool>& capture_failed,
                     EncoderConfig config);
void audio_only_encoding_thread(std::string output_path, AudioReceiver& mixed_audio,
                                const std::atomic<bool>& stop_flag, std::uint32_t sample_rate,
                                std::uint32_t audio_bitrate_kbps, bool capture_system_audio,
                                bool capture_microphone);

}  // namespace brisko::capture_recording
