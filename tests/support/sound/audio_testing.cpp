/*
 * Makes test sounds with sox, plays them through devices of the test's own, and measures the
 * samples that come back. The file makers and pactl calls wait for their command, while Player and
 * the stream that keeps an OwnSink busy run on beside the test, so their process ids are kept
 * until they are ended and reaped. OwnMic reads the monitor of an OwnSink, so it is loaded after
 * that sink and unloaded before it.
 */
#include "tests/support/sound/audio_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "tests/support/process.h"

extern char** environ;

namespace brisko::testing::audio {

namespace {

// sox's arguments for a 16-bit WAV at `path` of `seconds` of synthesised sound, before its
// generator: a sine at `freq` Hz (noise when freq is 0) at `dbfs` peak level.
std::vector<std::string> synth_args(const std::filesystem::path& path, double freq, double seconds,
                                    double dbfs, int channels, int rate) {
  std::vector<std::string> argv = {"sox",
                                   "-n",
                                   "-r",
                                   std::to_string(rate),
                                   "-c",
                                   std::to_string(channels),
                                   "-b",
                                   "16",
                                   "-e",
                                   "signed-integer",
                                   path.string(),
                                   "synth",
                                   fmt::format("{}", seconds)};
  if (freq > 0) {
    argv.insert(argv.end(), {"sine", fmt::format("{}", freq)});
  } else {
    argv.push_back("whitenoise");
  }
  // Normalises the peak to `dbfs`, whatever level the generator put out.
  argv.insert(argv.end(), {"gain", "-n", fmt::format("{}", dbfs)});
  return argv;
}

}  // namespace

std::filesystem::path make_tone(const std::filesystem::path& dir, double freq, double seconds,
                                double dbfs, int channels, int rate) {
  const auto path = dir / fmt::format("tone-{}-{}-{}.wav", freq, dbfs, channels);
  const auto out = brisko::testing::run(synth_args(path, freq, seconds, dbfs, channels, rate));
  if (out.exit_code != 0) return {};
  return path;
}

std::filesystem::path make_bursts(const std::filesystem::path& dir, double freq, double dbfs,
                                  double on, double off, int count) {
  const auto path = dir / "bursts.wav";
  auto argv = synth_args(path, freq, on, dbfs, 2, 48000);
  // The silence is added before the repeat, so it follows each burst. sox counts only the extra
  // rounds: a `count` of 3 passes 2.
  argv.insert(argv.end(),
              {"pad", "0", fmt::format("{}", off), "repeat", std::to_string(count - 1)});
  const auto out = brisko::testing::run(argv);
  if (out.exit_code != 0) return {};
  return path;
}

Player::Player(const std::filesystem::path& file, const std::string& device) {
  std::vector<std::string> args = {"paplay"};
  if (!device.empty()) args.insert(args.end(), {"-d", device});
  args.push_back(file.string());
  // These point into the strings of `args`, so that list must be complete before the loop.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

void Player::stop() {
  // kill() with 0 or -1 would signal a whole group or every process it may reach, so a player that
  // never started or was already stopped ends here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Player::~Player() {
  stop();
}

// Goertzel filter: one pass gives the strength of a single frequency without a full transform. A
// sine of amplitude A over N samples (whole cycles) has a magnitude of A * N / 2, hence the factor
// 2 / N at the end: 0.5 over 4800 samples gives 1200, and 2 * 1200 / 4800 is 0.5 again.
double amplitude_at(const std::vector<float>& x, double freq, double rate) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * freq / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double tone_amplitude(const std::vector<float>& x, double freq, double rate) {
  const auto piece = static_cast<std::size_t>(rate / 10);
  if (x.size() < piece) return amplitude_at(x, freq, rate);
  double sum = 0;
  std::size_t n = 0;
  // At 48 kHz a piece is 4800 samples; of 10000 samples two pieces count and the last 400 are left
  // out.
  for (std::size_t i = 0; i + piece <= x.size(); i += piece, ++n) {
    const double a = amplitude_at(std::vector<float>(x.begin() + static_cast<long>(i),
                                                     x.begin() + static_cast<long>(i + piece)),
                                  freq, rate);
    sum += a * a;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

double zero_crossing_frequency(const std::vector<float>& x, double rate) {
  if (x.size() < 2) return 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  }
  // A cycle crosses zero twice: 880 crossings in 48000 samples at 48 kHz make 440 Hz.
  return crossings * rate / (2.0 * static_cast<double>(x.size()));
}

double peak(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
  return p;
}

double rms(const std::vector<float>& x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

double to_db(double v) {
  return v > 0 ? 20 * std::log10(v) : -200.0;
}

std::vector<float> left_of_stereo(const std::vector<unsigned char>& bytes) {
  // A frame is two 4-byte floats; the bytes of an unfinished last frame are dropped. memcpy is
  // used because the bytes need not be aligned for a float.
  std::vector<float> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + i * 8, 4);
  return out;
}

std::optional<std::string> pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = brisko::testing::run(argv);
  if (out.exit_code != 0) return std::nullopt;
  return out.out;
}

namespace {
std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id tells parallel test binaries apart, the counter the devices within one.
  return fmt::format("{}_{}_{}", prefix, getpid(), counter++);
}
std::string load_module(std::vector<std::string> args) {
  args.insert(args.begin(), "load-module");
  auto out = pactl(args);
  return out ? out->substr(0, out->find('\n')) : std::string();
}
}  // namespace

OwnSink::OwnSink(const std::string& prefix) : name_(unique_name(prefix)) {
  module_ = load_module({"module-null-sink", "sink_name=" + name_, "rate=48000", "channels=2",
                         "sink_properties=device.description=" + name_});
  if (module_.empty()) return;
  std::vector<std::string> args = {"pacat",
                                   "--playback",
                                   "-d",
                                   name_,
                                   "--raw",
                                   "--latency-msec=20",
                                   "--client-name=brisko-test-keepalive",
                                   "/dev/zero"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&keepalive_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    keepalive_ = -1;
}
OwnSink::~OwnSink() {
  unload();
}
void OwnSink::unload() {
  // The stream reads /dev/zero and never ends by itself, so it is stopped here, before its device
  // goes. The cleared fields make a second call, such as the destructor's after an explicit
  // unload, do nothing.
  if (keepalive_ > 0) {
    kill(keepalive_, SIGTERM);
    int status = 0;
    waitpid(keepalive_, &status, 0);
    keepalive_ = -1;
  }
  if (!module_.empty()) pactl({"unload-module", module_});
  module_.clear();
}

// sink_ is declared first and so built first, which makes its name ready as the master. With the
// prefix "mic" in process 42, the first two names are mic_feed_42_0 and mic_42_1.
OwnMic::OwnMic(const std::string& prefix) : sink_(prefix + "_feed"), name_(unique_name(prefix)) {
  module_ = load_module({"module-remap-source", "master=" + sink_.name() + ".monitor",
                         "source_name=" + name_, "source_properties=device.description=" + name_});
}
OwnMic::~OwnMic() {
  unload();
}
void OwnMic::unload() {
  if (!module_.empty()) pactl({"unload-module", module_});
  module_.clear();
  sink_.unload();
}

DefaultsLock::DefaultsLock(Mode mode) {
  const char* dir = std::getenv("BRISKO_SERVICES_DIR");
  const std::string path = std::string(dir ? dir : "/tmp") + "/brisko-audio-defaults.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Waits until no conflicting holder is left. The lock belongs to this opening of the file:
  // closing it lets go, and O_CLOEXEC keeps spawned players from holding it on.
  if (fd_ >= 0) flock(fd_, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
}

DefaultsLock::~DefaultsLock() {
  if (fd_ >= 0) ::close(fd_);
}

void warm_up_source(const std::string& source) {
  // `head` ends after 4000 bytes and parec then fails on a later write to the pipe, which ends the
  // call. The name stands in single quotes and must contain none.
  brisko::testing::run(
      {"sh", "-c",
       fmt::format("parec -d '{}' --raw --latency-msec=10 | head -c 4000 >/dev/null", source)});
}

}  // namespace brisko::testing::audio
