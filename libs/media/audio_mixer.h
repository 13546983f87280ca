// The mixer of one recording: puts every source on one timeline, fills the silence that
// loopback capture leaves, mixes through FFmpegMixer at the set gains and sends packed 32-bit
// float stereo frames (pts in microseconds) on its output channel. Runs on its own thread.
//
// Sources are added before run(). A source whose channel closes (its producer ended or failed)
// is retired: its graph input is ended and the others go on. The run ends when the stop flag
// is seen, the output channel is gone, or every source has closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "libs/media/channel_ends.h"
#include "libs/media/data.h"

namespace brisko::media {

class FFmpegMixer;

class AudioMixer {
 public:
  // Frames a microphone source channel holds before its producer waits.
  static constexpr std::size_t kMicrophoneChannelCapacity = 32;

  AudioMixer(Sender<FramePtr> output, std::uint32_t output_rate, float mic_gain_db,
             float system_gain_db);

  // A microphone source: returns the sending end of its new channel.
  Sender<TimestampedFrame> add_source(const AudioInfo& info);
  // A system or application loopback source reading a channel the caller made.
  void add_system_source(const AudioInfo& info, Receiver<TimestampedFrame> receiver);

  std::size_t source_count() const { return sources_.size(); }

  void run(const std::atomic<bool>& stop);

  // Exposed for tests of the timeline rules.
  double normalize_timestamp(std::size_t index, double raw_seconds);
  void fill_initial_silence(double seconds);
  std::uint64_t silence_samples() const { return silence_samples_; }
  std::optional<double> global_start() const { return global_start_; }

 private:
  struct Source {
    Receiver<TimestampedFrame> receiver;
    AudioInfo info;
  };
  void push_gap_silence(FFmpegMixer& graph, std::size_t index, double start, double seconds);

  Sender<FramePtr> output_;
  std::vector<Source> sources_;
  std::vector<bool> is_system_;
  std::vector<std::optional<double>> first_timestamps_;
  std::vector<std::optional<double>> last_end_times_;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> last_receive_times_;
  std::optional<double> global_start_;
  double gap_threshold_ = 0.2;
  std::uint64_t silence_samples_ = 0;
  std::uint32_t output_rate_;
  float mic_gain_db_;
  float system_gain_db_;
  bool initial_fill_done_ = false;
};

// The thread body: runs the mixer to its end, then drops it (closing the output channel).
void mixer_thread(AudioMixer mixer, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace brisko::media
