// Helpers for tests with real sound on the private sound server of scripts/test: tones made
// with sox, players run as child processes with known ids, and measurements of what came back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace brisko::testing::audio {

// A 16-bit WAV of a sine at `freq` Hz and `dbfs` peak level (noise when freq is 0).
std::filesystem::path make_tone(const std::filesystem::path& dir, double freq, double seconds,
                                double dbfs = -6.0, int channels = 2, int rate = 48000);

// A 48 kHz stereo WAV of a sine at `freq` Hz and `dbfs` peak level in `count` bursts of `on`
// seconds with `off` seconds of silence after each, as speech comes and goes (a suppressor
// rightly counts a steady tone as noise).
std::filesystem::path make_bursts(const std::filesystem::path& dir, double freq, double dbfs,
                                  double on, double off, int count);

// Plays a file with paplay (to `device`, or the default output) until destroyed; pid() is
// the id of the playing process.
class Player {
 public:
  explicit Player(const std::filesystem::path& file, const std::string& device = {});
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Amplitude (peak of the sine) of one frequency in mono samples.
double amplitude_at(const std::vector<float>& samples, double freq, double rate);
// Amplitude of one frequency measured in 100 ms pieces (root mean square of the pieces), so a
// tone whose pitch is off by a fraction of a percent still counts fully.
double tone_amplitude(const std::vector<float>& samples, double freq, double rate);
// Frequency estimated from the zero crossings.
double zero_crossing_frequency(const std::vector<float>& samples, double rate);
double peak(const std::vector<float>& samples);
double rms(const std::vector<float>& samples);
double to_db(double value);

// Left channel of interleaved float stereo bytes.
std::vector<float> left_of_stereo(const std::vector<unsigned char>& bytes);

// pactl with arguments; its standard output, or none on failure.
std::optional<std::string> pactl(const std::vector<std::string>& args);

// Test binaries run side by side on one sound server. A test that changes the default output
// or microphone holds this lock exclusively; a test whose captures would be disturbed by such
// a change (they stop or restart, as they should) holds it shared.
class DefaultsLock {
 public:
  enum class Mode { Shared, Exclusive };
  explicit DefaultsLock(Mode mode);
  ~DefaultsLock();
  DefaultsLock(const DefaultsLock&) = delete;
  DefaultsLock& operator=(const DefaultsLock&) = delete;

 private:
  int fd_ = -1;
};

// An output device of the test's own (a null sink), so that parallel tests never hear each
// other. `name()` is both its id and its description. A silent low-latency stream keeps it
// rendering in small blocks (an idle null sink renders in blocks of up to two seconds).
class OwnSink {
 public:
  explicit OwnSink(const std::string& prefix);
  ~OwnSink();
  OwnSink(const OwnSink&) = delete;
  OwnSink& operator=(const OwnSink&) = delete;
  const std::string& name() const { return name_; }
  bool ok() const { return !module_.empty(); }
  void unload();

 private:
  std::string name_, module_;
  pid_t keepalive_ = -1;
};

// A microphone of the test's own: what plays into feed() comes out of the source name().
class OwnMic {
 public:
  explicit OwnMic(const std::string& prefix);
  ~OwnMic();
  OwnMic(const OwnMic&) = delete;
  OwnMic& operator=(const OwnMic&) = delete;
  const std::string& name() const { return name_; }
  const std::string& feed() const { return sink_.name(); }
  bool ok() const { return sink_.ok() && !module_.empty(); }
  void unload();

 private:
  OwnSink sink_;
  std::string name_, module_;
};

// A null sink's monitor, and a source remapped from one, gives its first capture nothing for
// up to two seconds, and later ones their sound at once: reads the source once so that a
// recording that follows hears it from its start.
void warm_up_source(const std::string& source);

// Polls `ready` until it is true or `timeout` passes (testing::wait_until, the condition first).
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  return brisko::testing::wait_until(timeout, ready);
}

}  // namespace brisko::testing::audio
