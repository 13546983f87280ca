// Sound at known moments, for tests that check where a recording put it: a signal given as a
// function of the moment it is heard (seconds on the monotonic clock since `origin`), played
// into an output device, or delivered by a microphone of the test's own that hands its sound
// over in late blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisko::testing::audio {

using Signal = std::function<float(double seconds)>;

// Plays `signal` into the output device `device` (mono, 48 kHz), each sample written knowing
// when it will be heard (now plus the stream's latency). `latency` is the stream's buffer.
class ScheduledPlayer {
 public:
  ScheduledPlayer(const std::string& device, std::chrono::steady_clock::time_point origin,
                  Signal signal, std::chrono::milliseconds latency = std::chrono::milliseconds(20));
  ~ScheduledPlayer();
  ScheduledPlayer(const ScheduledPlayer&) = delete;
  ScheduledPlayer& operator=(const ScheduledPlayer&) = delete;
  // Empty while all is well; else what failed.
  std::string error() const;
  // Where the player's own sound had holes ("at 2.810 s: 12 ms", seconds since the origin): the
  // machine held the player back longer than its buffer, and the sound server played silence.
  std::string holes() const;

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string error_;
  std::string holes_;
  std::thread thread_;
};

// A microphone (a pipe source named name()) whose sound comes in blocks of `block`: the block
// holding the moments [t, t + block) is handed to the sound server at t + block, as a device
// that works in large blocks does. A loaded machine can hold the microphone's thread back, and
// the server takes nothing from the pipe while nobody records the source: lateness() tells how
// late each block really went, which a recording cannot tell from a block that was captured late.
class BlockMic {
 public:
  BlockMic(const std::string& prefix, std::chrono::steady_clock::time_point origin, Signal signal,
           std::chrono::milliseconds block = std::chrono::milliseconds(250));
  ~BlockMic();
  BlockMic(const BlockMic&) = delete;
  BlockMic& operator=(const BlockMic&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return !module_.empty(); }
  std::chrono::milliseconds block() const { return block_; }
  // For block k (the moments [k * block, (k + 1) * block) since the origin), how many seconds
  // after its end the sound server had taken all of it from the pipe; NaN for a block that did
  // not go out whole (nobody recorded the source, or the server had not taken it yet).
  std::vector<double> lateness() const;

 private:
  std::string name_, module_, fifo_;
  std::chrono::milliseconds block_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> lateness_;
  std::thread thread_;
};

}  // namespace brisko::testing::audio
