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

double db(double v) { return 20 * std::log10(v); }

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
      {"resample0", "out_sample_rate=48000:out_sample_fmt=flt:out_chlayout=0x3"},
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
  // The loopback source follows its time stamps (the picture's clock); the microphone keeps
  // the plain conversion.
  std::vector<std::string> resamplers;
  for (const auto& [name, args] : two->filters()) {
    if (name.starts_with("resample")) resamplers.push_back(name + " " + args);
  }
  EXPECT_EQ(
      resamplers,
      (std::vector<std::string>{
          "resample0 out_sample_rate=48000:out_sample_fmt=flt:out_chlayout=0x3",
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
    EXPECT_EQ(c.pts.front(), 0);  // a microphone first: no initial silence
    EXPECT_NEAR(db(amplitude_at(c.left, 440, 48000)), db(0.25) + gain + kMonoToStereoDb, 1.0) << "gain " << gain;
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

TEST(AudioMixerTest, SystemFirstSendsInitialSilenceUpToItsFirstFrame) {
  auto [out_tx, out_rx] = make_channel<FramePtr>(1024);
  AudioMixer mixer(std::move(out_tx), 48000, 0, 0);
  auto [sys_tx, sys_rx] = make_channel<TimestampedFrame>(10);
  mixer.add_system_source(AudioInfo::packed_float_stereo(48000), std::move(sys_rx));
  EXPECT_EQ(mixer.normalize_timestamp(0, 0.5), 0.0);
  EXPECT_EQ(mixer.silence_samples(), 23999u);
  std::vector<int> sizes;
  std::vector<std::int64_t> pts;
  FramePtr f;
  while (out_rx.try_recv(f) == RecvStatus::Received) {
    sizes.push_back(f->nb_samples);
    pts.push_back(f->pts);
  }
  EXPECT_EQ(sizes, (std::vector<int>{9600, 9600, 4799}));
  EXPECT_EQ(pts, (std::vector<std::int64_t>{0, 200000, 400000}));
  EXPECT_EQ(mixer.normalize_timestamp(7, 1.0), 1.0);  // unknown source: raw time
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
    if (out_rx.recv_for(f, std::chrono::milliseconds(100)) == RecvStatus::Received) samples += f->nb_samples;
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
