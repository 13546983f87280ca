// Recordings with real sound, started and stopped through brisko-invoke: the AAC track of the
// file is decoded and the tones that played are looked for in it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"
#include "tests/support/sound/scheduled_sound.h"
#include "tests/support/test_window.h"

extern char** environ;

namespace {

namespace ta = brisko::testing::audio;
using brisko::testing::TempDir;
using namespace std::chrono_literals;

constexpr double kRate = 48000;

std::string invoke_path() {
  return (brisko::testing::build_dir() / "brisko-invoke").string();
}

std::string start_line(const std::string& output, const std::string& audio_fields,
                       double volume_db = 0) {
  return fmt::format(
      R"(start_recording {{"inputs": {{"capture_target": {{"variant": "screen", "id": 0}}, "mode": "instant", )"
      R"("capture_system_audio": true, {}"recording_settings": {{"video": {{"frame_rate": 15, "quality": "web", )"
      R"("preset": "ultrafast"}}, "audio": {{"sample_rate": 48000, "bitrate": 192, "system_audio_volume_db": {}}}}}}}, )"
      R"("outputPath": "{}"}})",
      audio_fields, volume_db, output);
}

// The left channel of the file's first audio track, 48 kHz float.
std::vector<float> decoded_sound(const std::string& file, const TempDir& dir) {
  const std::string raw = (dir / "sound.f32").string();
  auto r = brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-i", file, "-map", "0:a:0", "-af",
                                 "pan=mono|c0=c0", "-ar", "48000", "-f", "f32le", "-acodec",
                                 "pcm_f32le", raw});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<float> span_of(const std::vector<float>& s, double from, double to) {
  const auto a = std::min(s.size(), static_cast<std::size_t>(from * kRate));
  const auto b = std::min(s.size(), static_cast<std::size_t>(to * kRate));
  return std::vector<float>(s.begin() + static_cast<long>(a), s.begin() + static_cast<long>(b));
}

// A tone that must be absent is looked for at its exact frequency over the whole span.
double residue_db(const std::vector<float>& s, double freq) {
  return ta::to_db(ta::amplitude_at(s, freq, kRate));
}

double level_db(const std::vector<float>& s, double freq) {
  return ta::to_db(ta::tone_amplitude(s, freq, kRate));
}

// Seconds from the start of the sound to its first sample above `threshold`; the end when none.
double onset(const std::vector<float>& s, float threshold = 0.1f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) return static_cast<double>(i) / kRate;
  }
  return static_cast<double>(s.size()) / kRate;
}

double seconds_of(const std::vector<float>& s) {
  return static_cast<double>(s.size()) / kRate;
}

// The longest run of 20 ms windows of [from, to) in which `freq` is below -30 dB, in seconds.
double longest_absence(const std::vector<float>& s, double freq, double from, double to) {
  constexpr double kWindow = 0.02;
  double longest = 0, run = 0;
  for (double t = from; t + kWindow <= to; t += kWindow) {
    run = level_db(span_of(s, t, t + kWindow), freq) < -30.0 ? run + kWindow : 0.0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The loudest 100 ms of `freq` in [from, to), dB.
double loudest(const std::vector<float>& s, double freq, double from, double to) {
  double top = -200;
  for (double t = from; t + 0.1 <= to; t += 0.1)
    top = std::max(top, level_db(span_of(s, t, t + 0.1), freq));
  return top;
}

// The first capture of a fresh output's monitor waits for the server to render a long block;
// read from it once so that the recording's capture gets its sound at once.
void warm_up(const std::string& sink) {
  brisko::testing::run({"sh", "-c",
                        fmt::format("parec -d '{}.monitor' --raw --latency-msec=10 | head -c 4000 "
                                    ">/dev/null",
                                    sink)});
}

// How many streams play into the output device `name`.
int streams_on(const std::string& name) {
  auto sinks = ta::pactl({"list", "short", "sinks"});
  auto inputs = ta::pactl({"list", "short", "sink-inputs"});
  if (!sinks || !inputs) return 0;
  std::string index;
  std::istringstream sl(*sinks);
  for (std::string line; std::getline(sl, line);) {
    std::istringstream f(line);
    std::string i, n;
    f >> i >> n;
    if (n == name) index = i;
  }
  int count = 0;
  std::istringstream il(*inputs);
  for (std::string line; std::getline(il, line);) {
    std::istringstream f(line);
    std::string i, s;
    f >> i >> s;
    count += !index.empty() && s == index;
  }
  return count;
}

// How many streams record the output device `name` (from its monitor).
int records_of(const std::string& name) {
  auto sources = ta::pactl({"list", "short", "sources"});
  auto outputs = ta::pactl({"list", "short", "source-outputs"});
  if (!sources || !outputs) return 0;
  std::string index;
  std::istringstream sl(*sources);
  for (std::string line; std::getline(sl, line);) {
    std::istringstream f(line);
    std::string i, n;
    f >> i >> n;
    if (n == name + ".monitor") index = i;
  }
  int count = 0;
  std::istringstream ol(*outputs);
  for (std::string line; std::getline(ol, line);) {
    std::istringstream f(line);
    std::string i, s;
    f >> i >> s;
    count += !index.empty() && s == index;
  }
  return count;
}

// Plays a file from a shell that stays the player's parent (the player is its child).
class ShellPlayer {
 public:
  ShellPlayer(const std::filesystem::path& file, const std::string& device) {
    const std::string script = fmt::format("paplay -d '{}' '{}'; :", device, file.string());
    std::vector<std::string> args = {"sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "sh", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ShellPlayer() {
    if (pid_ <= 0) return;
    // The player first, then its shell.
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid_, pid_));
    for (pid_t child = 0; children >> child;) kill(child, SIGTERM);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// brisko-invoke reading command lines that the test writes one at a time.
class Invoke {
 public:
  explicit Invoke(const TempDir& dir) : out_(dir / "invoke.out"), err_(dir / "invoke.err") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = invoke_path();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    in_ = fds[1];
  }
  ~Invoke() {
    finish();
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The `n`-th reply line (from 1), once it has been written.
  std::string reply(std::size_t n) {
    std::vector<std::string> lines;
    ta::wait_until(
        [&] {
          lines = read_lines();
          return lines.size() >= n;
        },
        60s);
    return lines.size() >= n ? lines[n - 1] : std::string();
  }
  // Ends the input and waits for the tool to end; its exit status.
  int finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() const {
    std::ifstream in(err_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::vector<std::string> read_lines() const {
    std::ifstream in(out_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// Records five seconds with the given audio inputs through brisko-invoke; the decoded sound.
std::vector<float> record_five_seconds(const TempDir& dir, const std::string& audio_fields,
                                       double volume_db) {
  const std::string file = (dir / "rec.mp4").string();
  const std::string lines =
      start_line(file, audio_fields, volume_db) + "\nsleep 5\nstop_recording {}\n";
  auto r = brisko::testing::run({invoke_path()}, lines);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n{\"ok\":null}\n") << r.err;
  const auto probe = brisko::testing::ffprobe(file);
  if (!probe.is_object()) {
    ADD_FAILURE() << "no playable file";
    return {};
  }
  bool has_aac = false;
  for (const auto& s : probe["streams"]) {
    if (s["codec_type"] != "audio") continue;
    has_aac = true;
    EXPECT_EQ(s["codec_name"], "aac");
    EXPECT_EQ(s["sample_rate"], "48000");
    EXPECT_EQ(s["channels"], 2);
  }
  EXPECT_TRUE(has_aac) << probe.dump();
  return decoded_sound(file, dir);
}

class RecordingSound : public ::testing::Test {
 protected:
  void SetUp() override { BRISKO_REQUIRE_PULSE(); }
  TempDir dir;
};

TEST_F(RecordingSound, ScreenRecordingHasTheSystemToneAtTheSetVolume) {
  BRISKO_REQUIRE_X11();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("recorded");
  ASSERT_TRUE(sink.ok());
  warm_up(sink.name());
  ta::Player tone(ta::make_tone(dir.path(), 1000, 60, -6), sink.name());
  const auto sound =
      record_five_seconds(dir, fmt::format(R"("system_audio_device": "{}", )", sink.name()), -4.0);
  EXPECT_NEAR(seconds_of(sound), 5.0, 1.0);
  // The tone from its first sample to the end, without a gap, at the set volume.
  const double from = onset(sound) + 0.1, to = seconds_of(sound) - 0.3;
  const auto tone_span = span_of(sound, from, to);
  ASSERT_GT(tone_span.size(), kRate * 3) << "the tone starts at " << from << " s";
  EXPECT_NEAR(level_db(tone_span, 1000), -10.0, 1.0);  // -6 dBFS played, -4 dB set
  EXPECT_NEAR(ta::zero_crossing_frequency(tone_span, kRate), 1000, 5);
  EXPECT_EQ(longest_absence(sound, 1000, from, to), 0.0);
}

TEST_F(RecordingSound, ApplicationCaptureHasOnlyThatApplication) {
  BRISKO_REQUIRE_X11();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("apps");
  ASSERT_TRUE(sink.ok());
  warm_up(sink.name());
  const auto wanted_tone = ta::make_tone(dir.path(), 1000, 60, -6);
  const auto other_tone = ta::make_tone(dir.path(), 300, 60, -6);
  struct Case {
    const char* what;
    bool through_shell;  // capture the player's parent shell with its descendants
    bool include_tree;
    bool heard;
  };
  for (const Case c : {Case{"the player itself", false, false, true},
                       Case{"its shell with descendants", true, true, true},
                       Case{"its shell alone", true, false, false}}) {
    SCOPED_TRACE(c.what);
    ta::Player other(other_tone, sink.name());
    std::optional<ta::Player> player;
    std::optional<ShellPlayer> shell;
    pid_t pid = 0;
    if (c.through_shell) {
      shell.emplace(wanted_tone, sink.name());
      pid = shell->pid();
    } else {
      player.emplace(wanted_tone, sink.name());
      pid = player->pid();
    }
    // Both players are playing before the recording starts (with the sink's keep-alive).
    ASSERT_TRUE(ta::wait_until([&] { return streams_on(sink.name()) >= 3; }, 60s));
    const auto sound = record_five_seconds(
        dir, fmt::format(R"("app_process_id": {}, "app_include_tree": {}, )", pid, c.include_tree),
        0.0);
    EXPECT_NEAR(seconds_of(sound), 5.0, 1.0) << "the sound track lasts as long as the recording";
    const double from = c.heard ? onset(sound) + 0.1 : 0.0, to = seconds_of(sound) - 0.3;
    const auto heard = span_of(sound, from, to);
    ASSERT_GT(heard.size(), kRate * 3) << "the tone starts at " << from << " s";
    if (c.heard) {
      EXPECT_NEAR(level_db(heard, 1000), -6.0, 1.0);
      EXPECT_EQ(longest_absence(sound, 1000, from, to), 0.0);
    } else {
      EXPECT_LT(residue_db(heard, 1000), -50.0);
    }
    EXPECT_LT(residue_db(heard, 300), -50.0) << "another application was recorded";
  }
}

TEST_F(RecordingSound, DefaultOutputChangeMovesTheSoundWithoutDoublingOrLosingIt) {
  BRISKO_REQUIRE_X11();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  ta::OwnSink before("before"), after("after");
  ASSERT_TRUE(before.ok() && after.ok());
  warm_up(before.name());
  warm_up(after.name());
  ta::Player low(ta::make_tone(dir.path(), 500, 60, -6), before.name());
  ta::Player high(ta::make_tone(dir.path(), 800, 60, -6), after.name());
  ASSERT_TRUE(ta::pactl({"set-default-sink", before.name()}));
  const std::string file = (dir / "switch.mp4").string();
  double switched_at = 0;  // seconds after the start reply
  {
    Invoke invoke(dir);
    invoke.send(start_line(file, ""));  // the default output
    ASSERT_EQ(invoke.reply(1), "{\"ok\":null}") << invoke.log();
    const auto started = std::chrono::steady_clock::now();
    // The recorder captures the first device before its time is counted: a loaded machine can
    // start the capture late, and the first second of its sound must be all before the change.
    ASSERT_TRUE(ta::wait_until([&] { return records_of(before.name()) >= 1; }, 60s))
        << invoke.log();
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(ta::pactl({"set-default-sink", after.name()}));
    switched_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The last second must be after the restart on the new device, however long the recorder
    // took to notice the change and to capture again.
    ASSERT_TRUE(ta::wait_until(
        [&] {
          return invoke.log().find("重启 WASAPI 系统音频捕获") != std::string::npos &&
                 records_of(after.name()) >= 1;
        },
        60s))
        << invoke.log();
    std::this_thread::sleep_for(2500ms);
    invoke.send("stop_recording {}");
    ASSERT_EQ(invoke.reply(2), "{\"ok\":null}") << invoke.log();
    EXPECT_EQ(invoke.finish(), 0);
    EXPECT_NE(invoke.log().find("检测到默认音频输出设备变更"), std::string::npos) << invoke.log();
  }
  (void)ta::pactl({"set-default-sink", "recsink"});

  // The server moves the players of the old default to the new one, so after the change both
  // tones come from the new device. Each is heard once (a doubled capture would be 6 dB
  // louder), the first device's tone goes on with no gap longer than the restart, and the
  // second device's tone is there only after the change.
  const auto sound = decoded_sound(file, dir);
  const double from = onset(sound) + 0.1, to = seconds_of(sound) - 0.3;
  ASSERT_GT(to - from, 3.5) << "the sound starts at " << from << " s";
  EXPECT_NEAR(level_db(span_of(sound, from, from + 1.0), 500), -6.0, 1.0);
  EXPECT_LT(residue_db(span_of(sound, from, from + 1.0), 800), -40.0);
  EXPECT_NEAR(level_db(span_of(sound, to - 1.0, to), 500), -6.0, 1.0);
  EXPECT_NEAR(level_db(span_of(sound, to - 1.0, to), 800), -6.0, 1.0);
  EXPECT_LT(loudest(sound, 500, from, to), -5.0) << "the sound was doubled";
  EXPECT_LT(loudest(sound, 800, from, to), -5.0) << "the sound was doubled";
  const double gap = longest_absence(sound, 500, from, to);
  EXPECT_LT(gap, 1.0) << "sound lost for " << gap << " s at the change (" << switched_at
                      << " s in)";
}

TEST_F(RecordingSound, UnloadingTheRecordedOutputMovesTheSoundToTheNextDefault) {
  BRISKO_REQUIRE_X11();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  ta::OwnSink doomed("doomed");
  ASSERT_TRUE(doomed.ok());
  warm_up(doomed.name());
  ta::Player low(ta::make_tone(dir.path(), 500, 60, -6), doomed.name());
  ASSERT_TRUE(ta::pactl({"set-default-sink", doomed.name()}));
  const std::string file = (dir / "unload.mp4").string();
  std::optional<ta::Player> high;
  {
    Invoke invoke(dir);
    invoke.send(start_line(file, ""));
    ASSERT_EQ(invoke.reply(1), "{\"ok\":null}") << invoke.log();
    // The doomed device's first second is in the recording only once its capture runs.
    ASSERT_TRUE(ta::wait_until([&] { return records_of(doomed.name()) >= 1; }, 60s))
        << invoke.log();
    std::this_thread::sleep_for(2000ms);
    low.stop();
    doomed.unload();
    auto next = ta::pactl({"get-default-sink"});
    ASSERT_TRUE(next);
    const std::string next_sink = next->substr(0, next->find('\n'));
    ASSERT_NE(next_sink, doomed.name());
    high.emplace(ta::make_tone(dir.path(), 800, 60, -6), next_sink);
    // The last second must be after the restart on the next default, however long the recorder
    // took to notice the unload and to capture again.
    ASSERT_TRUE(ta::wait_until(
        [&] {
          return invoke.log().find("重启 WASAPI 系统音频捕获") != std::string::npos &&
                 records_of(next_sink) >= 1;
        },
        60s))
        << invoke.log();
    std::this_thread::sleep_for(3000ms);
    invoke.send("stop_recording {}");
    ASSERT_EQ(invoke.reply(2), "{\"ok\":null}") << invoke.log();
    EXPECT_EQ(invoke.finish(), 0);
  }
  high.reset();
  (void)ta::pactl({"set-default-sink", "recsink"});
  const auto sound = decoded_sound(file, dir);
  const double from = onset(sound) + 0.1, to = seconds_of(sound) - 0.3;
  ASSERT_GT(to - from, 3.5) << "the sound starts at " << from << " s";
  EXPECT_NEAR(level_db(span_of(sound, from, from + 1.0), 500), -6.0, 1.0);
  // What the new default plays is recorded, once, at its level.
  EXPECT_NEAR(level_db(span_of(sound, to - 1.0, to), 800), -6.0, 1.0);
  EXPECT_LT(loudest(sound, 800, from, to), -5.0) << "the sound was doubled";
}

// The spans (start, end in seconds) in which `freq` sounds above -20 dBFS, from 10 ms windows.
std::vector<std::pair<double, double>> spans_of(const std::vector<float>& s, double freq) {
  std::vector<std::pair<double, double>> out;
  bool on = false;
  for (double t = 0; t + 0.01 <= seconds_of(s); t += 0.01) {
    const bool now_on = ta::to_db(ta::amplitude_at(span_of(s, t, t + 0.01), freq, kRate)) > -20.0;
    if (now_on && !on) out.push_back({t, t});
    if (now_on) out.back().second = t + 0.01;
    on = now_on;
  }
  return out;
}

// The longest run of 10 ms windows of [from, to) without `freq` (below -30 dBFS): (start, length).
std::pair<double, double> longest_gap(const std::vector<float>& s, double freq, double from,
                                      double to) {
  std::pair<double, double> best{from, 0.0};
  double start = from, run = 0;
  for (double t = from; t + 0.01 <= to; t += 0.01) {
    if (ta::to_db(ta::amplitude_at(span_of(s, t, t + 0.01), freq, kRate)) < -30.0) {
      if (run == 0) start = t;
      run += 0.01;
      if (run > best.second) best = {start, run};
    } else {
      run = 0;
    }
  }
  return best;
}

double stream_end(const nlohmann::json& probe, const std::string& type) {
  for (const auto& st : probe["streams"]) {
    if (st["codec_type"] != type) continue;
    return std::stod(st.value("start_time", std::string("0"))) +
           std::stod(st.value("duration", std::string("0")));
  }
  return -1;
}

// A microphone that delivers in small fragments and one that hands over a quarter second at a
// time, a quarter second late, each recorded with the system sound into an MP4 and an MP3.
// Beeps play on both at the same moments: the system sound's place is the reference (its path
// keeps the picture's time, see bench/av_sync). A hum plays on the microphone throughout.
TEST_F(RecordingSound, MicrophoneSoundSitsWhereItWasHeardAndLastsAsLongAsTheRecording) {
  BRISKO_REQUIRE_X11();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  // The beeps are timed from the moment the recording has started, however long its start took
  // on a busy machine: seconds after that moment.
  constexpr double kBeeps[] = {2.0, 3.5};
  constexpr double kSystemHz = 1000, kMicHz = 700, kHumHz = 300;
  std::atomic<double> beeps_from{1e9};  // seconds after the origin; none before the start
  auto beeping = [&](double t) {
    for (double b : kBeeps) {
      const double at = beeps_from.load() + b;
      if (t >= at && t < at + 0.2) return true;
    }
    return false;
  };
  struct Case {
    const char* what;
    bool blocks;
    bool mp3;
  };
  for (const Case c : {Case{"microphone in small fragments, MP4", false, false},
                       Case{"microphone in late blocks, MP4", true, false},
                       Case{"microphone in small fragments, MP3", false, true},
                       Case{"microphone in late blocks, MP3", true, true}}) {
    SCOPED_TRACE(c.what);
    beeps_from = 1e9;
    ta::OwnSink sys("micsync_sys");
    ASSERT_TRUE(sys.ok());
    warm_up(sys.name());
    const auto origin = std::chrono::steady_clock::now() + 1s;
    const ta::Signal system_signal = [&](double t) {
      return beeping(t) ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kSystemHz * t))
                        : 0.0f;
    };
    const ta::Signal mic_signal = [&](double t) {
      double v = 0.2 * std::sin(2 * std::numbers::pi * kHumHz * t);
      if (beeping(t)) v += 0.5 * std::sin(2 * std::numbers::pi * kMicHz * t);
      return static_cast<float>(v);
    };
    // The players keep half a second of sound ahead: a player that the loaded machine holds
    // back must not leave holes in the beeps (that would be the test's sound, not the
    // recording's; holes() tells when it did).
    constexpr auto kPlayerBuffer = 500ms;
    ta::ScheduledPlayer system_player(sys.name(), origin, system_signal, kPlayerBuffer);
    std::optional<ta::OwnMic> fragments;
    std::optional<ta::ScheduledPlayer> fragments_player;
    std::optional<ta::BlockMic> blocks;
    std::string mic_name;
    if (c.blocks) {
      blocks.emplace("micsync_blocks", origin, mic_signal);
      ASSERT_TRUE(blocks->ok());
      mic_name = blocks->name();
    } else {
      fragments.emplace("micsync_mic");
      ASSERT_TRUE(fragments->ok());
      fragments_player.emplace(fragments->feed(), origin, mic_signal, kPlayerBuffer);
      mic_name = fragments->name();
      ta::warm_up_source(mic_name);
    }
    const std::string file = (dir / (c.mp3 ? "sync.mp3" : "sync.mp4")).string();
    const nlohmann::json audio = {{"sample_rate", 48000}, {"bitrate", 192}};
    const nlohmann::json video = {{"frame_rate", 30}, {"quality", "web"}, {"preset", "ultrafast"}};
    const nlohmann::json target = {{"variant", "screen"}, {"id", 0}};
    const nlohmann::json params = {{"params",
                                    {{"captureTarget", target},
                                     {"captureSystemAudio", true},
                                     {"captureMicrophone", true},
                                     {"microphoneDevice", mic_name},
                                     {"recordingSettings", {{"video", video}, {"audio", audio}}},
                                     {"outputPath", file},
                                     {"recordingMode", c.mp3 ? "audio" : "instant"}}}};
    const nlohmann::json inputs = {{"inputs",
                                    {{"capture_target", target},
                                     {"mode", "instant"},
                                     {"capture_microphone", true},
                                     {"microphone_device", mic_name},
                                     {"capture_system_audio", true},
                                     {"system_audio_device", sys.name()},
                                     {"recording_settings", {{"video", video}, {"audio", audio}}}}},
                                   {"outputPath", file}};
    double shortest = 0, longest = 0;  // what the recording can have lasted, seconds
    {
      Invoke invoke(dir);
      invoke.send("set_recording_params_cmd " + params.dump());
      ASSERT_EQ(invoke.reply(1), "{\"ok\":null}") << invoke.log();
      std::this_thread::sleep_until(origin);
      const auto sent = std::chrono::steady_clock::now();
      invoke.send("start_recording " + inputs.dump());
      ASSERT_EQ(invoke.reply(2), "{\"ok\":null}") << invoke.log();
      const auto started = std::chrono::steady_clock::now();
      beeps_from = std::chrono::duration<double>(started - origin).count();
      std::this_thread::sleep_until(started + 5s);
      const auto stopping = std::chrono::steady_clock::now();
      invoke.send("stop_recording {}");
      ASSERT_EQ(invoke.reply(3), "{\"ok\":null}") << invoke.log();
      const auto stopped = std::chrono::steady_clock::now();
      EXPECT_EQ(invoke.finish(), 0);
      if (std::getenv("BRISKO_TEST_SHOW_LOG")) std::fprintf(stderr, "%s\n", invoke.log().c_str());
      shortest = std::chrono::duration<double>(stopping - started).count();
      longest = std::chrono::duration<double>(stopped - sent).count();
    }
    EXPECT_EQ(system_player.error(), "");
    const auto probe = brisko::testing::ffprobe(file);
    ASSERT_TRUE(probe.is_object()) << "no playable file";
    const auto sound = decoded_sound(file, dir);
    const double length = seconds_of(sound);

    // Each beep of the microphone where the system sound has it.
    // A break of less than 50 ms inside a beep is one beep: the same bound as for the hum below
    // (on a loaded machine one 10 ms window of a microphone beep has been seen without its tone).
    auto joined = [](std::vector<std::pair<double, double>> v) {
      std::vector<std::pair<double, double>> out;
      for (const auto& span : v) {
        if (!out.empty() && span.first - out.back().second < 0.05) {
          out.back().second = span.second;
        } else {
          out.push_back(span);
        }
      }
      return out;
    };
    const auto mic_beeps = joined(spans_of(sound, kMicHz));
    const auto system_beeps = joined(spans_of(sound, kSystemHz));
    auto spans_text = [](const std::vector<std::pair<double, double>>& v) {
      std::string t;
      for (auto [a, b] : v) t += fmt::format(" {:.3f}..{:.3f}", a, b);
      return t;
    };
    const std::string player_holes =
        "\nholes of the players' own sound: system" + system_player.holes() + "; microphone" +
        (fragments_player ? fragments_player->holes() : std::string(" (blocks)")) +
        fmt::format(" (seconds since the origin; the recording started at {:.3f} s)",
                    beeps_from.load());
    ASSERT_EQ(system_beeps.size(), 2u)
        << "system beeps:" << spans_text(system_beeps) << player_holes;
    ASSERT_EQ(mic_beeps.size(), 2u) << "microphone beeps:" << spans_text(mic_beeps) << player_holes;
    // A block microphone that the loaded machine held back handed its blocks over late, and a
    // block captured late looks no different: the recording can only place the microphone by
    // the least late block it had been given. So a beep sits no earlier than the least late
    // block of the whole recording allows and no later than the least late one up to the
    // beep's own block puts it (both none for the microphone that keeps time).
    const std::vector<double> late = blocks ? blocks->lateness() : std::vector<double>{};
    const double block_s = blocks ? std::chrono::duration<double>(blocks->block()).count() : 1.0;
    // The least lateness of the blocks before `blocks_up_to`, of those the server took after
    // `taken_from` (seconds since the origin): one it took before the recording listened was
    // not heard.
    auto least_late = [&](std::size_t blocks_up_to, double taken_from) {
      double least = late.empty() ? 0.0 : 1e9;
      for (std::size_t j = 0; j < std::min(blocks_up_to, late.size()); ++j) {
        if (std::isnan(late[j]) || static_cast<double>(j + 1) * block_s + late[j] < taken_from)
          continue;
        least = std::min(least, late[j]);
      }
      return least;
    };
    std::string late_text;
    for (std::size_t j = 0; j < late.size(); ++j)
      late_text += fmt::format(" {}:{:.0f}", j, late[j] * 1000);
    if (std::getenv("BRISKO_TEST_SHOW_LOG") && !late.empty())
      std::fprintf(stderr, "how late each block went (ms):%s\n", late_text.c_str());
    for (std::size_t k = 0; k < 2; ++k) {
      const double offset = mic_beeps[k].first - system_beeps[k].first;
      const auto beep_block = static_cast<std::size_t>((beeps_from.load() + kBeeps[k]) / block_s);
      const double earliest = least_late(late.size(), -1e9),
                   latest = least_late(beep_block + 1, beeps_from.load());
      ASSERT_LT(latest, 1.0) << "the microphone handed over no block up to its beep " << k + 1;
      EXPECT_TRUE(offset > earliest - 0.03 && offset < latest + 0.03)
          << "microphone beep " << k + 1 << " at " << mic_beeps[k].first
          << " s of the file, system beep at " << system_beeps[k].first << " s: " << offset * 1000
          << " ms later, where the microphone's blocks allow " << earliest * 1000 << " to "
          << latest * 1000 << " ms (give or take 30 ms)"
          << (late.empty() ? "" : "\nhow late each block went (ms):" + late_text);
    }
    // The microphone from its first sound in the file (its capture opens a little after the
    // recording's start, later on a busy machine) to the end (a block still on its way at the
    // stop is the part that cannot be there): no break.
    double heard_from = 0;
    while (heard_from + 0.01 < length &&
           ta::to_db(ta::amplitude_at(span_of(sound, heard_from, heard_from + 0.01), kHumHz,
                                      kRate)) < -30.0)
      heard_from += 0.01;
    EXPECT_LT(heard_from, mic_beeps[0].first)
        << "the microphone's sound began after its first beep";
    const auto [gap_at, gap] =
        longest_gap(sound, kHumHz, heard_from, length - (c.blocks ? 0.3 : 0.05));
    EXPECT_LT(gap, 0.05) << "microphone sound missing for " << gap << " s from " << gap_at
                         << " s of the file" << player_holes;
    if (c.mp3) {
      EXPECT_GT(length, shortest - 0.1) << "the MP3 is shorter than the recording";
      EXPECT_LT(length, longest + 0.1) << "the MP3 is longer than the recording";
    } else {
      const double video_end = stream_end(probe, "video"), audio_end = stream_end(probe, "audio");
      EXPECT_NEAR(audio_end, video_end, 0.05)
          << "sound ends at " << audio_end << " s, picture at " << video_end << " s";
    }
  }
}

// A window that the window manager frames (a title bar, borders): the recording is the window's
// own picture at its size, with no black rows or columns from the frame around it.
TEST(WindowRecording, IsTheClientAreaAtItsSizeWithNoBlackEdges) {
  BRISKO_REQUIRE_X11();
  TempDir dir;
  brisko::testing::TestWindow window(200, 150, 640, 360, 0x30c060, false);
  {
    // Title and owner, so the window list offers it.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto atom = [&](const char* name) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
      const xcb_atom_t a = r ? r->atom : XCB_NONE;
      std::free(r);
      return a;
    };
    const std::string title = "framed test window";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window.id(), atom("_NET_WM_NAME"),
                        atom("UTF8_STRING"), 8, title.size(), title.data());
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window.id(), atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Framed by the window manager before the recording looks for the frame's edges.
    const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
    const bool framed = ta::wait_until(
        [&] {
          auto* r = xcb_get_property_reply(
              c, xcb_get_property(c, 0, window.id(), extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
          const bool has = r != nullptr && r->type != XCB_NONE;
          std::free(r);
          return has;
        },
        60s);
    xcb_disconnect(c);
    ASSERT_TRUE(framed) << "the window manager did not frame the window";
  }
  window.fill(0x30c060);
  const std::string file = (dir / "window.mp4").string();
  const std::string start = fmt::format(
      R"(start_recording {{"inputs": {{"capture_target": {{"variant": "window", "id": {}}}, "mode": "instant", )"
      R"("recording_settings": {{"video": {{"frame_rate": 15, "quality": "web", "preset": "ultrafast"}}, )"
      R"("audio": {{"sample_rate": 48000, "bitrate": 128}}}}}}, "outputPath": "{}"}})",
      window.id(), file);
  auto r = brisko::testing::run({invoke_path()}, start + "\nsleep 2\nstop_recording {}\n");
  ASSERT_EQ(r.out, "{\"ok\":null}\n{\"ok\":null}\n") << r.err.substr(0, 3000);
  // A normal stop is no loss of the encoder.
  EXPECT_EQ(r.err.find("Pipeline is unreachable"), std::string::npos);
  EXPECT_EQ(r.err.find("处理视频帧失败"), std::string::npos);
  const auto probe = brisko::testing::ffprobe(file);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["width"], 640);
  EXPECT_EQ(probe["streams"][0]["height"], 360);
  // The last picture, as grey: its outer rows and columns are the window's green, not black.
  const std::string raw = (dir / "last.gray").string();
  auto d = brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-sseof", "-0.5", "-i", file,
                                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  std::ifstream in(raw, std::ios::binary);
  std::vector<unsigned char> px((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(px.size(), 640u * 360u);
  auto mean_of = [&](auto pick) {
    double sum = 0;
    int n = 0;
    for (int i = 0; i < 640 * 360; ++i) {
      if (pick(i % 640, i / 640)) {
        sum += px[static_cast<std::size_t>(i)];
        ++n;
      }
    }
    return sum / n;
  };
  const double inside =
      mean_of([](int x, int y) { return x > 100 && x < 540 && y > 100 && y < 260; });
  EXPECT_GT(inside, 60.0);
  EXPECT_NEAR(mean_of([](int, int y) { return y >= 356; }), inside, 12.0)
      << "black rows at the bottom";
  EXPECT_NEAR(mean_of([](int x, int) { return x >= 636; }), inside, 12.0)
      << "black columns at the right";
  EXPECT_NEAR(mean_of([](int, int y) { return y < 4; }), inside, 12.0)
      << "the frame's title bar at the top";
}

// The last `count` levels of `event` on the tool's standard error ("event NAME LEVEL" lines).
std::vector<double> event_levels(const std::string& log, const std::string& event) {
  std::vector<double> out;
  std::istringstream in(log);
  const std::string head = "event " + event + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(head)) out.push_back(std::stod(line.substr(head.size())));
  }
  return out;
}

TEST_F(RecordingSound, OutputsApplicationsAndLevelPreviewsThroughInvoke) {
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("listed");
  ASSERT_TRUE(sink.ok());
  warm_up(sink.name());
  ta::Player loud(ta::make_tone(dir.path(), 1000, 60, -6), sink.name());
  ta::Player quiet(ta::make_tone(dir.path(), 300, 60, -20), sink.name());
  ASSERT_TRUE(ta::wait_until([&] { return streams_on(sink.name()) >= 3; }, 60s));
  Invoke invoke(dir);
  std::size_t replies = 0;
  auto call = [&](const std::string& line) {
    invoke.send(line);
    return nlohmann::json::parse(invoke.reply(++replies), nullptr, false);
  };
  // Waits until the last three levels of `event` are within 1.5 dB of `expected`.
  auto reaches = [&](const std::string& event, double expected) {
    return ta::wait_until(
        [&] {
          auto l = event_levels(invoke.log(), event);
          if (l.size() < 3) return false;
          return std::all_of(l.end() - 3, l.end(),
                             [&](double v) { return std::fabs(v - expected) < 1.5; });
        },
        10s);
  };

  const auto outputs = call("list_audio_output_devices {}");
  ASSERT_TRUE(outputs.contains("ok")) << outputs;
  EXPECT_NE(
      std::find(outputs["ok"].begin(), outputs["ok"].end(),
                nlohmann::json{{"id", sink.name()}, {"name", sink.name()}, {"is_default", false}}),
      outputs["ok"].end())
      << outputs;
  EXPECT_EQ(call("get_default_output_sample_rate {}"), (nlohmann::json{{"ok", 48000}}));
  EXPECT_EQ(call("get_system_audio_waveforms {}"),
            (nlohmann::json{{"ok", nlohmann::json::array()}}));
  const auto apps = call("get_audio_processes {}");
  ASSERT_TRUE(apps.contains("ok")) << apps;
  std::set<std::uint32_t> ids;
  for (const auto& a : apps["ok"]) ids.insert(a["process_id"].get<std::uint32_t>());
  EXPECT_TRUE(ids.contains(static_cast<std::uint32_t>(loud.pid())) &&
              ids.contains(static_cast<std::uint32_t>(quiet.pid())))
      << apps;
  EXPECT_FALSE(ids.contains(1)) << apps;

  // The device's level is everything it plays (RMS of the -6 dBFS sine: -9 dB); an
  // application's level is that application's alone.
  EXPECT_EQ(call(fmt::format(R"(set_system_audio_preview {{"deviceId": "{}"}})", sink.name())),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(reaches("audio-system-level-change", -9.0)) << invoke.log();
  EXPECT_EQ(call("set_system_audio_preview {}"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(call(fmt::format(R"(set_app_audio_preview {{"processId": {}}})", quiet.pid())),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(reaches("audio-app-level-change", -23.0)) << invoke.log();
  EXPECT_EQ(call(R"(set_app_audio_preview {"processId": null})"),
            (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(invoke.finish(), 0);
}

}  // namespace
