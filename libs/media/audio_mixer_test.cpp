#include "libs/media/audio_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "libs/media/ffmpeg_mixer.h"

namespace brisko::media {
namespace {

// Interleaved float stereo samples of everything the mixer sent, after the initial silence.
struct Collected {
  std::vector<float> left;
  std::vector<std::int64_t> pts;
  std::vector<int> sizes;
};

Collected drain(Receiver<FramePtr>& rx) {
  Collected c;
  while (auto f = rx.recv()) {
    const auto* d = reinterpret_cast<const float*>((*f)->data[0]);
    for (int s = 0; s < (*f)->nb_samples; ++s) c.left.push_back(d[2 * s]);
    c.pts.push_back((*f)->pts);
    c.sizes.push_back((*f)->nb_samples);
  }
  return c;
}

// Amplitude of one frequency in a signal (Goertzel), for a window away from the edges.
double amplitude_at(const std::vector<float>& x, double freq, double rate) {
  const std::size_t begin = x.size() / 4, end = x.size() * 3 / 4;
  const double w = 2 * std::numbers::pi * freq / rate;
  double s1 = 0, s2 = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * std::sqrt(power) / static_cast<double>(end - begin);
}

double db(double v) {
  return 20 * std::log10(v);
}

// Seconds to the first sample above 1/100 of full scale.
double onset(const std::vector<float>& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.01f) return static_cast<double>(i) / 48000;
  }
  return static_cast<double>(x.size()) / 48000;
}

// The spans (start, end in seconds) in which `freq` sounds, from 10 ms windows above -20 dB.
std::vector<std::pair<double, double>> tone_spans(const std::vector<float>& x, double freq) {
  constexpr std::size_t kWindow = 480;
  std::vector<std::pair<double, double>> out;
  bool on = false;
  for (std::size_t w = 0; w + kWindow <= x.size(); w += kWindow) {
    const double wf = 2 * std::numbers::pi * freq / 48000;
    double s1 = 0, s2 = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) {
      const double s0 = x[i] + 2 * std::cos(wf) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double amp =
        2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - 2 * std::cos(wf) * s1 * s2)) / kWindow;
    const bool now_on = db(amp) > -20;
    const double t = static_cast<double>(w) / 48000;
    if (now_on && !on) out.push_back({t, t});
    if (now_on) out.back().second = t + static_cast<double>(kWindow) / 48000;
    on = now_on;
  }
  return out;
}

// A mono source (front centre) reaches each stereo channel through FFmpeg's centre mix level
// of -3 dB.
constexpr double kMonoToStereoDb = -3.0103;

// `seconds` of a sine in 10 ms frames, in the given format.
std::vector<TimestampedFrame> tone(const AudioInfo& info, double freq, double amplitude,
                                   double seconds, double start = 0.0) {
  std::vector<TimestampedFrame> out;
  const int per_frame = static_cast<int>(info.sample_rate / 100);
  const int frames = static_cast<int>(seconds * 100);
  long n = 0;
  for (int f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> bytes;
    for (int s = 0; s < per_frame; ++s, ++n) {
      const double v = amplitude * std::sin(2 * std::numbers::pi * freq * n / info.sample_rate);
      for (int c = 0; c < info.channels; ++c) {
        if (info.sample_format == AV_SAMPLE_FMT_S16) {
          const auto i16 = static_cast<std::int16_t>(std::lround(v * 32767));
          bytes.push_back(static_cast<std::uint8_t>(i16 & 0xff));
          bytes.push_back(static_cast<std::uint8_t>((i16 >> 8) & 0xff));
        } else {
          const float fv = static_cast<float>(v);
          const auto* p = reinterpret_cast<const std::uint8_t*>(&fv);
          bytes.insert(bytes.end(), p, p + 4);
        }
      }
    }
    auto frame = info.wrap_frame(bytes, 0);
    out.push_back({std::move(*frame), start + f * 0.01});
  }
  return out;
}

// Consecutive frames as one frame, stamped with the first one's time.
TimestampedFrame joined(const AudioInfo& info, std::vector<TimestampedFrame>& frames) {
  std::vector<std::uint8_t> bytes;
  const int bytes_per_frame = av_get_bytes_per_sample(info.sample_format) * info.channels;
  for (auto& f : frames) {
    bytes.insert(bytes.end(), f.frame->data[0],
                 f.frame->data[0] + f.frame->nb_samples * bytes_per_frame);
  }
  return {std::move(*info.wrap_frame(bytes, 0)), frames.front().time};
}

AudioInfo mic_info(std::uint32_t rate) {
  AudioInfo info = AudioInfo::packed_float_stereo(rate);
  info.sample_format = AV_SAMPLE_FMT_S16;
  info.channels = 1;
  return info;
}

TEST(FFmpegMixerTest, BuildsTheChainWithTheGivenArguments) {
  auto one = FFmpegMixer::create({mic_info(44100)}, 48000, 0.0f, 0.0f, {false});
  ASSERT_TRUE(one) << one.error();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"src0", "time_base=1/1000000:sample_rate=44100:sample_fmt=s16:channel_layout=0x4"},
      {"resample0",
       "out_sample_rate=48000:out_sample_fmt=flt:out_chlayout=0x3:async=100:min_comp=0.01"},
      {"amix", "inputs=1:duration=longest:dropout_transition=0:normalize=0"},
      {"aformat", "sample_fmts=flt:sample_rates=48000:channel_layouts=stereo"},
      {"sink", ""},
  };
  EXPECT_EQ(one->filters(), expected);
  EXPECT_EQ(one->pull(), nullptr);  // nothing pushed yet

  auto two = FFmpegMixer::create({mic_info(48000), AudioInfo::packed_float_stereo(48000)}, 48000,
                                 6.0f, -3.5f, {false, true});
  ASSERT_TRUE(two) << two.error();
  std::vector<std::string> volumes;
  for (const auto& [name, args] : two->filters()) {
    if (name.starts_with("vol")) volumes.push_back(name + " " + args);
  }
  EXPECT_EQ(volumes, (std::vector<std::string>{"vol0 volume=6dB", "vol1 volume=-3.5dB"}));
  // Every source follows its time stamps (the picture's clock).
  std::vector<std::string> resamplers;
  for (const auto& [name, args] : two->filters()) {
    if (name.starts_with("resample")) resamplers.push_back(name + " " + args);
  }
  EXPECT_EQ(
      resamplers,
      (std::vector<std::string>{
          "resample0 "
          "out_sample_rate=48000:out_sample_fmt=flt:out_chlayout=0x3:async=100:min_comp=0.01",
          "resample1 "
          "out_sample_rate=48000:out_sample_fmt=flt:out_chlayout=0x3:async=100:min_comp=0.01"}));
  two->push(2, nullptr);  // past the last input: ignored

  AudioInfo six = mic_info(48000);
  six.channels = 6;
  EXPECT_FALSE(FFmpegMixer::create({six}, 48000, 0, 0, {false}));
}

TEST(AudioMixerTest, MicrophoneLevelFollowsTheGainWithinOneDecibel) {
  for (float gain : {0.0f, -6.0f, 4.5f}) {
    auto [out_tx, out_rx] = make_channel<FramePtr>(1024);
    AudioMixer mixer(std::move(out_tx), 48000, gain, 0.0f);
    auto mic = mixer.add_source(mic_info(44100));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread t(mixer_thread, std::move(mixer), stop);
    for (auto& f : tone(mic_info(44100), 440, 0.25, 1.0, 0.35)) ASSERT_TRUE(mic.send(std::move(f)));
    mic.reset();
    Collected c = drain(out_rx);
    ASSERT_GT(c.left.size(), 40000u);
    EXPECT_NEAR(onset(c.left), 0.35, 0.003) << "the sound starts at its time stamp";
    EXPECT_NEAR(db(amplitude_at(c.left, 440, 48000)), db(0.25) + gain + kMonoToStereoDb, 1.0)
        << "gain " << gain;
  }
}

TEST(AudioMixerTest, MixesMicrophoneAndSystemSoundAtTheirGains) {
  auto [out_tx, out_rx] = make_channel<FramePtr>(1024);
  AudioMixer mixer(std::move(out_tx), 48000, -6.0f, -3.0f);
  auto mic = mixer.add_source(mic_info(48000));
  auto [sys_tx, sys_rx] = make_channel<TimestampedFrame>(1000);
  mixer.add_system_source(AudioInfo::packed_float_stereo(48000), std::move(sys_rx));
  auto mic_frames = tone(mic_info(48000), 440, 0.4, 1.0);
  auto sys_frames = tone(AudioInfo::packed_float_stereo(48000), 1000, 0.4, 1.0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread t(mixer_thread, std::move(mixer), stop);
  for (std::size_t i = 0; i < mic_frames.size(); ++i) {
    ASSERT_TRUE(mic.send(std::move(mic_frames[i])));
    ASSERT_TRUE(sys_tx.send(std::move(sys_frames[i])));
  }
  mic.reset();
  sys_tx.reset();
  Collected c = drain(out_rx);
  EXPECT_NEAR(db(amplitude_at(c.left, 440, 48000)), db(0.4) - 6.0 + kMonoToStereoDb, 1.0);
  EXPECT_NEAR(db(amplitude_at(c.left, 1000, 48000)), db(0.4) - 3.0, 1.0);
}

// Each source's sound sits at its time stamps: silence before its first frame and over a gap,
// whichever source comes first and whatever the size of the blocks it delivers in (a
// microphone that hands over a second of sound at once, a second late), also when the
// microphone's first sound was stamped late (its clock learned its origin better afterwards).
TEST(AudioMixerTest, EverySourceSitsAtItsTimeStamps) {
  struct Case {
    const char* what;
    double mic_start, system_start;
    int mic_block;      // frames of 10 ms the microphone delivers at once
    double first_late;  // the microphone's first 0.3 s stamped this much late
  };
  for (const Case c : {Case{"microphone first, small fragments", 0.25, 0.6, 1, 0},
                       Case{"loopback first, small fragments", 0.7, 0.15, 1, 0},
                       Case{"microphone in late blocks of one second", 0.3, 0.05, 100, 0},
                       Case{"microphone stamped 25 ms late at first", 0.25, 0.6, 1, 0.025}}) {
    SCOPED_TRACE(c.what);
    auto [out_tx, out_rx] = make_channel<FramePtr>(4096);
    AudioMixer mixer(std::move(out_tx), 48000, 0, 0);
    auto mic = mixer.add_source(mic_info(44100));
    auto [sys_tx, sys_rx] = make_channel<TimestampedFrame>(1000);
    mixer.add_system_source(AudioInfo::packed_float_stereo(48000), std::move(sys_rx));
    // Two tones per source with a 0.5 s gap between them.
    auto mic_frames = tone(mic_info(44100), 440, 0.4, 1.0, c.mic_start);
    for (std::size_t k = 0; k < 30; ++k) mic_frames[k].time += c.first_late;
    auto mic_later = tone(mic_info(44100), 440, 0.4, 0.5, c.mic_start + 1.5);
    auto sys_frames = tone(AudioInfo::packed_float_stereo(48000), 2000, 0.4, 1.0, c.system_start);
    auto sys_later =
        tone(AudioInfo::packed_float_stereo(48000), 2000, 0.4, 0.5, c.system_start + 1.5);
    for (auto& f : mic_later) mic_frames.push_back(std::move(f));
    for (auto& f : sys_later) sys_frames.push_back(std::move(f));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread t(mixer_thread, std::move(mixer), stop);
    std::size_t m = 0;
    for (std::size_t s = 0; s < sys_frames.size() || m < mic_frames.size(); ++s) {
      if (s < sys_frames.size()) {
        ASSERT_TRUE(sys_tx.send(std::move(sys_frames[s])));
      }
      // A block (one frame) goes out once the system sound has passed its end.
      if ((s + 1) % static_cast<std::size_t>(c.mic_block) == 0 || s >= sys_frames.size()) {
        std::vector<TimestampedFrame> block;
        for (int k = 0; k < c.mic_block && m < mic_frames.size(); ++k)
          block.push_back(std::move(mic_frames[m++]));
        if (!block.empty()) {
          ASSERT_TRUE(mic.send(joined(mic_info(44100), block)));
        }
      }
    }
    mic.reset();
    sys_tx.reset();
    Collected out = drain(out_rx);
    const auto mic_on = tone_spans(out.left, 440);
    const auto sys_on = tone_spans(out.left, 2000);
    ASSERT_EQ(mic_on.size(), 2u) << "microphone sound";
    ASSERT_EQ(sys_on.size(), 2u) << "loopback sound";
    for (std::size_t k = 0; k < 2; ++k) {
      const double at = k == 0 ? 0.0 : 1.5;
      EXPECT_NEAR(mic_on[k].first, c.mic_start + at + (k == 0 ? c.first_late : 0), 0.015)
          << "microphone tone " << k + 1;
      EXPECT_NEAR(sys_on[k].first, c.system_start + at, 0.015) << "loopback tone " << k + 1;
    }
    EXPECT_NEAR(mic_on[0].second - mic_on[0].first, 1.0, 0.03)
        << "microphone sound lost or doubled";
  }
}

// At the stop, the sound reaches the stop's moment: a source that has said nothing for a while
// (or a microphone whose next block is still on its way) is silent up to it.
TEST(AudioMixerTest, StopFillsEverySourceUpToTheStop) {
  auto [out_tx, out_rx] = make_channel<FramePtr>(4096);
  AudioMixer mixer(std::move(out_tx), 48000, 0, 0);
  const auto start = std::chrono::system_clock::now();
  mixer.set_start_time(start);
  auto mic = mixer.add_source(mic_info(48000));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread t(mixer_thread, std::move(mixer), stop);
  for (auto& f : tone(mic_info(48000), 440, 0.4, 0.5, 0.1)) ASSERT_TRUE(mic.send(std::move(f)));
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1500));
  stop->store(true);
  Collected out = drain(out_rx);  // the mixer closes its output when it has drained
  EXPECT_NEAR(static_cast<double>(out.left.size()) / 48000, 1.5, 0.05);
  const auto on = tone_spans(out.left, 440);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_NEAR(on[0].first, 0.1, 0.015);
}

TEST(AudioMixerTest, ClosedSystemSourceIsRetiredAndTheMicrophoneGoesOn) {
  auto [out_tx, out_rx] = make_channel<FramePtr>(1024);
  AudioMixer mixer(std::move(out_tx), 48000, 0, 0);
  auto mic = mixer.add_source(mic_info(48000));
  auto [sys_tx, sys_rx] = make_channel<TimestampedFrame>(10);
  mixer.add_system_source(AudioInfo::packed_float_stereo(48000), std::move(sys_rx));
  sys_tx.reset();  // the loopback capture failed before its first frame
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread t(mixer_thread, std::move(mixer), stop);
  for (auto& f : tone(mic_info(48000), 440, 0.5, 1.0)) ASSERT_TRUE(mic.send(std::move(f)));
  mic.reset();
  Collected c = drain(out_rx);  // ends: every source has closed
  EXPECT_GT(c.left.size(), 40000u);
  EXPECT_NEAR(db(amplitude_at(c.left, 440, 48000)), db(0.5) + kMonoToStereoDb, 1.0);
}

TEST(AudioMixerTest, QuietSystemSourceIsFilledSoTheMicrophoneKeepsFlowing) {
  auto [out_tx, out_rx] = make_channel<FramePtr>(1024);
  AudioMixer mixer(std::move(out_tx), 48000, 0, 0);
  auto mic = mixer.add_source(mic_info(48000));
  auto [sys_tx, sys_rx] = make_channel<TimestampedFrame>(10);
  mixer.add_system_source(AudioInfo::packed_float_stereo(48000), std::move(sys_rx));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread t(mixer_thread, std::move(mixer), stop);
  // The system source never sends (nothing plays) but stays open.
  auto frames = tone(mic_info(48000), 440, 0.5, 1.0);
  for (auto& f : frames) ASSERT_TRUE(mic.send(std::move(f)));
  std::size_t samples = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (samples < 30000 && std::chrono::steady_clock::now() < deadline) {
    FramePtr f;
    if (out_rx.recv_for(f, std::chrono::milliseconds(100)) == RecvStatus::Received)
      samples += f->nb_samples;
  }
  EXPECT_GE(samples, 30000u);
  stop->store(true);
}

TEST(AudioMixerTest, StopsWhenTheOutputIsGone) {
  auto [out_tx, out_rx] = make_channel<FramePtr>(1);
  AudioMixer mixer(std::move(out_tx), 48000, 0, 0);
  auto mic = mixer.add_source(mic_info(48000));
  out_rx.reset();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread t(mixer_thread, std::move(mixer), stop);
  for (auto& f : tone(mic_info(48000), 440, 0.5, 0.5)) {
    if (!mic.send(std::move(f))) break;
  }
  t.join();  // returns without the stop flag
  SUCCEED();
}

}  // namespace
}  // namespace brisko::media
