// The mixer of one recording: puts every source on the recording's timeline, fills the silence
// that capture leaves, mixes through FFmpegMixer at the set gains and sends packed 32-bit float
// stereo frames (pts in microseconds) on its output channel. Runs on its own thread.
//
// Every source stamps its frames with seconds since the recording's start, the clock that also
// times the picture; output sample n is the moment n / rate after that start. A source gets
// silence from the start to its first frame and over gaps in its frames, and follows its time
// stamps through the resampler, so its sound sits where it was heard whatever its device's
// clock or the size of the blocks it delivers in.
//
// Sources are added before run(). A source whose channel closes (its producer ended or failed)
// is retired: its graph input is ended and the others go on. The run ends when the output
// channel is gone or every source has closed, or at the stop flag: then what the sources had
// queued is mixed, every open source is filled with silence up to the moment of the stop (with
// a start time set) and the graph is drained, so the sound lasts as long as the recording.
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
  // The recording's start: the stop fills the sound up to the stop's moment after it.
  void set_start_time(std::chrono::system_clock::time_point start) { start_time_ = start; }

  void run(const std::atomic<bool>& stop);

  // Silence pushed so far, in samples at each source's own rate (for tests).
  std::uint64_t silence_samples() const { return silence_samples_; }

 private:
  struct Source {
    Receiver<TimestampedFrame> receiver;
    AudioInfo info;
  };
  void push_gap_silence(FFmpegMixer& graph, std::size_t index, double start, double seconds);
  // Places one frame of source `index` on the timeline (silence before it where it is late).
  void place(FFmpegMixer& graph, std::size_t index, TimestampedFrame& msg);

  Sender<FramePtr> output_;
  std::vector<Source> sources_;
  std::vector<bool> is_system_;
  std::vector<std::optional<double>> last_end_times_;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> last_receive_times_;
  std::optional<std::chrono::system_clock::time_point> start_time_;
  double gap_threshold_ = 0.2;
  std::uint64_t silence_samples_ = 0;
  std::uint32_t output_rate_;
  float mic_gain_db_;
  float system_gain_db_;
  std::int32_t received_count_ = 0;
};

// The thread body: runs the mixer to its end, then drops it (closing the output channel).
void mixer_thread(AudioMixer mixer, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace brisko::media
