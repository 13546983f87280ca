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

namespace brisko::testing::audio {

// A 16-bit WAV of a sine at `freq` Hz and `dbfs` peak level (noise when freq is 0).
std::filesystem::path make_tone(const std::filesystem::path& dir, double freq, double seconds,
                                double dbfs = -6.0, int channels = 2, int rate = 48000);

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
// Frequency estimated from the zero crossings.
double zero_crossing_frequency(const std::vector<float>& samples, double rate);
double peak(const std::vector<float>& samples);
double rms(const std::vector<float>& samples);
double to_db(double value);

// Left channel of interleaved float stereo bytes.
std::vector<float> left_of_stereo(const std::vector<unsigned char>& bytes);

// pactl with arguments; its standard output, or none on failure.
std::optional<std::string> pactl(const std::vector<std::string>& args);

// Polls `ready` every 10 ms until it is true or `timeout` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

}  // namespace brisko::testing::audio
