#include "src/capture_recording/audio/recording_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "foundation/log.h"
#include "platform/audio_devices/audio_devices.h"
#include "src/capture_recording/audio/microphone_thread.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"

namespace brisko::capture_recording {
namespace {

namespace ta = brisko::testing::audio;
using namespace std::chrono_literals;

struct Mixed {
  std::vector<float> left;
};

// Reads mixed frames until `seconds` of audio came after the first loud sample (or a
// deadline passed).
std::vector<float> read_mixed(media::Receiver<media::FramePtr>& rx, double seconds,
                              double threshold = 0.02) {
  std::vector<float> left;
  bool started = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (left.size() < seconds * 48000 && std::chrono::steady_clock::now() < deadline) {
    media::FramePtr f;
    if (rx.recv_for(f, 100ms) != RecvStatus::Received) continue;
    const auto* d = reinterpret_cast<const float*>(f->data[0]);
    for (int i = 0; i < f->nb_samples; ++i) {
      if (!started && std::fabs(d[2 * i]) > threshold) started = true;
      if (started) left.push_back(d[2 * i]);
    }
  }
  // Leave the first 0.2 s out: the player's start.
  if (left.size() > 9600) left.erase(left.begin(), left.begin() + 9600);
  return left;
}

// Reads the mix until each tone of `freqs` is in it, and returns the `seconds` after that. A
// source starts, or comes back after a restart, when its new capture is open: on a busy
// machine that takes a while, and the mix has a gap until then that is no fault of the levels.
std::vector<float> once_playing(media::Receiver<media::FramePtr>& rx,
                                std::initializer_list<double> freqs, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto piece = read_mixed(rx, 0.1);
    if (piece.size() < 4800) continue;
    if (std::all_of(freqs.begin(), freqs.end(),
                    [&](double f) { return ta::to_db(ta::amplitude_at(piece, f, 48000)) > -20.0; }))
      break;
  }
  return read_mixed(rx, seconds);
}

std::shared_ptr<std::atomic<bool>> flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Level in dB of a tone measured over 100 ms pieces, and at exactly that frequency.
double tone_db(const std::vector<float>& left, double freq) {
  return ta::to_db(ta::tone_amplitude(left, freq, 48000));
}
double level_db(const std::vector<float>& left, double freq) {
  return ta::to_db(ta::amplitude_at(left, freq, 48000));
}

// A recording's sound as it runs: its stop flag, its threads and the mixed frames.
struct RunningAudio {
  std::shared_ptr<std::atomic<bool>> stop;
  std::unique_ptr<RecordingAudio> audio;
  media::Receiver<media::FramePtr> rx;
};

// Starts the sound of a recording now and takes its mixed frames.
Result<RunningAudio> start_audio(const RecordingAudioParams& p) {
  RunningAudio run{.stop = flag()};
  auto audio = RecordingAudio::start(p, run.stop, std::chrono::system_clock::now());
  if (!audio) return fail(audio.error());
  run.audio = std::move(*audio);
  run.rx = run.audio->take_mixed();
  return run;
}

// The recording's end: the stop flag, then the bounded wait.
void stop_and_join(RunningAudio& run) {
  run.stop->store(true);
  EXPECT_TRUE(run.audio->join(30s));
}

// Both sources on the test's own devices.
RecordingAudioParams mic_and_system(const ta::OwnMic& mic, const ta::OwnSink& sink) {
  RecordingAudioParams p;
  p.capture_microphone = true;
  p.microphone_device = mic.name();
  p.capture_system_audio = true;
  p.system_audio_device = sink.name();
  return p;
}

TEST(RecordingAudioTest, SystemSoundOfAnOutputAtTheSetGain) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("system");
  RecordingAudioParams p;
  p.capture_system_audio = true;
  p.system_audio_device = sink.name();
  p.system_gain_db = -3.0f;
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  ta::Player player(ta::make_tone(dir.path(), 440, 30, -6), sink.name());
  auto left = once_playing(run->rx, {440}, 1.0);
  EXPECT_NEAR(tone_db(left, 440), -9.0, 1.0);
  EXPECT_NEAR(ta::zero_crossing_frequency(left, 48000), 440, 5);
  stop_and_join(*run);
}

// The sources are stamped from the recording's start, which may lie well before they run: a
// recording that started 2 s ago has its sound 2 s into the mix, a sound-only one too.
TEST(RecordingAudioTest, TheSoundSitsOnTheRecordingsClockFromItsStart) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("clock");
  ASSERT_TRUE(sink.ok());
  ta::warm_up_source(sink.name() + ".monitor");
  ta::Player player(ta::make_tone(dir.path(), 440, 30, -6), sink.name());
  for (const bool sound_only : {false, true}) {
    SCOPED_TRACE(sound_only ? "sound only" : "with a picture");
    RecordingAudioParams p;
    p.capture_system_audio = true;
    p.system_audio_device = sink.name();
    p.audio_only = sound_only;
    auto stop = flag();
    auto audio = RecordingAudio::start(p, stop, std::chrono::system_clock::now() - 2s);
    ASSERT_TRUE(audio) << audio.error();
    auto rx = (*audio)->take_mixed();
    // The mix from its first sample until the tone is in it.
    std::size_t samples = 0, onset = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (onset == 0 && std::chrono::steady_clock::now() < deadline) {
      media::FramePtr f;
      if (rx.recv_for(f, 100ms) != RecvStatus::Received) continue;
      const auto* d = reinterpret_cast<const float*>(f->data[0]);
      for (int i = 0; i < f->nb_samples && onset == 0; ++i, ++samples) {
        if (std::fabs(d[2 * i]) > 0.1) onset = samples;
      }
    }
    stop->store(true);
    EXPECT_TRUE((*audio)->join(30s));
    EXPECT_GT(static_cast<double>(onset) / 48000, 1.95) << "the sound is placed before its time";
  }
}

TEST(RecordingAudioTest, RestartedCaptureNeverDoublesTheSound) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("restart");
  ta::Player player(ta::make_tone(dir.path(), 440, 30, -6), sink.name());
  RecordingAudioParams p;
  p.capture_system_audio = true;
  p.app_process_id = static_cast<std::uint32_t>(player.pid());
  p.system_gain_db = -3.0f;
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  auto before = once_playing(run->rx, {440}, 1.0);
  EXPECT_NEAR(tone_db(before, 440), -9.0, 1.0);

  run->audio->restart_loopback();
  EXPECT_EQ(run->audio->loopback_restarts(), 1u);
  (void)read_mixed(run->rx, 0.5);  // what was queued before the restart
  auto after = once_playing(run->rx, {440}, 1.0);
  // Two capturers feeding the mix at once would show as +6 dB.
  EXPECT_NEAR(tone_db(after, 440), -9.0, 1.0);
  stop_and_join(*run);
}

TEST(RecordingAudioTest, ApplicationSoundHasOnlyThatApplication) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("app");
  ta::Player wanted(ta::make_tone(dir.path(), 1000, 30, -6), sink.name());
  ta::Player other(ta::make_tone(dir.path(), 300, 30, -6), sink.name());
  RecordingAudioParams p;
  p.capture_system_audio = true;
  p.app_process_id = static_cast<std::uint32_t>(wanted.pid());
  p.app_include_tree = false;
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  auto left = once_playing(run->rx, {1000}, 1.0);
  EXPECT_NEAR(tone_db(left, 1000), -6.0, 1.0);
  EXPECT_LT(level_db(left, 300), -40.0);
  stop_and_join(*run);
}

// Other processes start and end (short children, short sound streams) while an application's
// sound is recorded: each new stream makes the capture look the process tree up again, and a
// process that vanishes under that reading must neither end the capture nor the program.
TEST(RecordingAudioTest, ApplicationSoundGoesOnWhileProcessesComeAndGo) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("appchurn");
  ta::Player wanted(ta::make_tone(dir.path(), 1000, 30, -6), sink.name());
  RecordingAudioParams p;
  p.capture_system_audio = true;
  p.app_process_id = static_cast<std::uint32_t>(wanted.pid());
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  const auto blip = ta::make_tone(dir.path(), 300, 0.05, -30);
  {
    brisko::testing::ProcessChurn churn([&] {
      ta::Player short_stream(blip, sink.name());
      std::this_thread::sleep_for(40ms);
    });
    ASSERT_TRUE(churn.wait_for(50)) << "the processes did not come and go";
    auto during = read_mixed(run->rx, 3.0);
    EXPECT_NEAR(tone_db(during, 1000), -6.0, 1.0);
  }
  auto after = read_mixed(run->rx, 0.5);
  EXPECT_NEAR(tone_db(after, 1000), -6.0, 1.0);
  stop_and_join(*run);
}

TEST(RecordingAudioTest, MicrophoneAndSystemSoundAtTheirGainsAndMuteSilencesTheMicrophone) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("recmic");
  ta::OwnSink sink("recsys");
  ASSERT_TRUE(mic.ok());
  ta::Player mic_tone(ta::make_tone(dir.path(), 440, 30, -6), mic.feed());
  ta::Player sys_tone(ta::make_tone(dir.path(), 1000, 30, -6), sink.name());
  auto p = mic_and_system(mic, sink);
  p.mic_gain_db = -6.0f;
  microphone_muted().store(false);
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->audio->source_count(), 2u);
  auto left = once_playing(run->rx, {440, 1000}, 1.5);
  EXPECT_NEAR(tone_db(left, 440), -12.0, 1.0);
  EXPECT_NEAR(tone_db(left, 1000), -6.0, 1.0);

  ASSERT_TRUE(stop_microphone_capture());
  (void)read_mixed(run->rx, 0.5);  // what was queued before the mute
  auto muted = read_mixed(run->rx, 1.0);
  EXPECT_LT(level_db(muted, 440), -50.0);
  EXPECT_NEAR(tone_db(muted, 1000), -6.0, 1.0);
  ASSERT_TRUE(start_microphone_capture());
  stop_and_join(*run);
}

TEST(RecordingAudioTest, UnpluggedMicrophoneLeavesTheSystemSoundAndEndsInTime) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("unplugmic");
  ta::OwnSink sink("unplugsys");
  ASSERT_TRUE(mic.ok());
  ta::Player mic_tone(ta::make_tone(dir.path(), 440, 60, -6), mic.feed());
  ta::Player sys_tone(ta::make_tone(dir.path(), 1000, 60, -6), sink.name());
  const auto p = mic_and_system(mic, sink);
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  auto before = once_playing(run->rx, {440, 1000}, 1.0);
  EXPECT_NEAR(level_db(before, 440), -6.0, 1.0);

  mic.unload();
  // The feed retries for about five seconds, then lets its subscriber go; the mix goes on.
  auto after = read_mixed(run->rx, 8.0);
  ASSERT_GT(after.size(), 48000u);
  const std::vector<float> last(after.end() - 48000, after.end());
  EXPECT_NEAR(level_db(last, 1000), -6.0, 1.0);
  EXPECT_LT(level_db(last, 440), -50.0);
  stop_and_join(*run);
}

TEST(RecordingAudioTest, NoiseReductionLowersTheMicrophonesNoiseAndKeepsItsTone) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("noisymic");
  ASSERT_TRUE(mic.ok());
  ta::Player noise(ta::make_tone(dir.path(), 0, 120, -20), mic.feed());
  const auto bursts = ta::make_bursts(dir.path(), 440, -10, 0.3, 0.3, 40);
  ASSERT_FALSE(bursts.empty()) << "sox made the bursts";
  struct Measured {
    double noise_rms_db = 0, tone_db = 0;
  };
  auto record = [&](bool reduce) {
    Measured m;
    RecordingAudioParams p;
    p.capture_microphone = true;
    p.microphone_device = mic.name();
    p.mic_noise_reduction = reduce;
    auto run = start_audio(p);
    EXPECT_TRUE(run) << run.error();
    if (!run) return m;
    (void)read_mixed(run->rx, 1.5, 1e-6);  // the suppressor settles on the noise
    m.noise_rms_db = ta::to_db(ta::rms(read_mixed(run->rx, 2.0, 1e-6)));
    ta::Player tone(bursts, mic.feed());
    (void)read_mixed(run->rx, 0.5, 1e-6);
    m.tone_db = level_db(read_mixed(run->rx, 6.0, 1e-6), 440);
    stop_and_join(*run);
    return m;
  };
  const Measured plain = record(false);
  const Measured reduced = record(true);
  EXPECT_LT(reduced.noise_rms_db, plain.noise_rms_db - 6.0)
      << "plain " << plain.noise_rms_db << " dB, reduced " << reduced.noise_rms_db << " dB";
  EXPECT_GT(reduced.tone_db, plain.tone_db - 4.0)
      << "plain " << plain.tone_db << " dB, reduced " << reduced.tone_db;
  // The tone is there at all: bursts at -10 dBFS on half the time.
  EXPECT_GT(plain.tone_db, -20.0);
}

TEST(RecordingAudioTest, UnknownMicrophoneFailsTheStart) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  RecordingAudioParams p;
  p.capture_microphone = true;
  p.microphone_device = "No Such Mic";
  auto run = start_audio(p);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "初始化麦克风失败: DeviceUnreachable(\"No Such Mic\")");
}

TEST(RecordingAudioTest, NoSourceGivesAClosedChannelAndNoMixer) {
  RecordingAudioParams p;
  auto run = start_audio(p);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->audio->has_mixer());
  EXPECT_EQ(run->rx.recv(), std::nullopt);
}

TEST(RecordingAudioTest, DefaultOutputChangeMovesTheCaptureToTheNewDevice) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  brisko::testing::TempDir dir;
  auto module = ta::pactl({"load-module", "module-null-sink", "sink_name=next_out",
                           "sink_properties=device.description=NextOut"});
  ASSERT_TRUE(module);
  const std::string id = module->substr(0, module->find('\n'));
  RecordingAudioParams p;
  p.capture_system_audio = true;  // the default output
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  ta::Player player(ta::make_tone(dir.path(), 700, 30, -6), "next_out");
  ASSERT_TRUE(ta::pactl({"set-default-sink", "next_out"}));
  const bool restarted = ta::wait_until([&] { return run->audio->loopback_restarts() >= 1; }, 60s);
  auto left = once_playing(run->rx, {700}, 1.0);
  (void)ta::pactl({"set-default-sink", "recsink"});
  ASSERT_TRUE(restarted);
  EXPECT_NEAR(tone_db(left, 700), -6.0, 1.0);
  stop_and_join(*run);
  player.stop();
  (void)ta::pactl({"unload-module", id});
}

TEST(RecordingAudioTest, LostOutputDeviceLeavesTheMicrophoneRecording) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("lostmic");
  ta::OwnSink sink("lostsys");
  ASSERT_TRUE(mic.ok() && sink.ok());
  ta::Player mic_tone(ta::make_tone(dir.path(), 440, 30, -6), mic.feed());
  std::optional<ta::Player> sys_tone;
  sys_tone.emplace(ta::make_tone(dir.path(), 1000, 30, -6), sink.name());
  const auto p = mic_and_system(mic, sink);
  microphone_muted().store(false);
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  auto both = once_playing(run->rx, {440, 1000}, 1.0);
  EXPECT_NEAR(tone_db(both, 1000), -6.0, 1.0);

  // The recorded output goes away (it is not the default, so nothing replaces it): its capture
  // ends and the microphone goes on alone.
  sys_tone.reset();
  sink.unload();
  (void)read_mixed(run->rx, 0.5);  // what was queued before
  auto after = once_playing(run->rx, {440}, 1.5);
  EXPECT_NEAR(tone_db(after, 440), -6.0, 1.0);
  EXPECT_LT(level_db(after, 1000), -50.0);
  stop_and_join(*run);
}

TEST(RecordingAudioTest, TwoQuickDefaultOutputChangesEndOnTheLastDevice) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  brisko::testing::TempDir dir;
  ta::OwnSink first("quick_first"), second("quick_second"), last("quick_last");
  ASSERT_TRUE(first.ok() && second.ok() && last.ok());
  ta::Player tone(ta::make_tone(dir.path(), 900, 30, -6), last.name());
  ASSERT_TRUE(ta::pactl({"set-default-sink", first.name()}));
  RecordingAudioParams p;
  p.capture_system_audio = true;  // the default output
  auto run = start_audio(p);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(ta::pactl({"set-default-sink", second.name()}));
  ASSERT_TRUE(ta::wait_until([&] { return run->audio->loopback_restarts() >= 1; }, 60s));
  // Within the two seconds that keep restarts apart: followed once they have passed.
  ASSERT_TRUE(ta::pactl({"set-default-sink", last.name()}));
  const bool restarted = ta::wait_until([&] { return run->audio->loopback_restarts() >= 2; }, 60s);
  auto left = once_playing(run->rx, {900}, 1.0);
  (void)ta::pactl({"set-default-sink", "recsink"});
  ASSERT_TRUE(restarted);
  EXPECT_NEAR(tone_db(left, 900), -6.0, 1.0);
  stop_and_join(*run);
}

}  // namespace
}  // namespace brisko::capture_recording
