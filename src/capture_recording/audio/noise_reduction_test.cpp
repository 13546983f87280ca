/*
 * Checks the noise reduction through its public entry point with generated sound: which samples
 * stay untouched, how far noise drops while a tone survives, and whether the converters follow a
 * change of device. The suppressor state is process-wide, so each test or case begins with a
 * reset. Signals come from fixed seeds, and levels are compared only after the suppressor has had
 * time to settle.
 */
#include "src/capture_recording/audio/noise_reduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "tests/support/sound/audio_testing.h"

namespace brisko::capture_recording {
namespace {

namespace ta = brisko::testing::audio;

// Bit-exact copies, which is why untouched samples can be compared with plain equality.
std::vector<std::uint8_t> as_bytes(const std::vector<float>& f) {
  std::vector<std::uint8_t> b(f.size() * 4);
  std::memcpy(b.data(), f.data(), b.size());
  return b;
}
std::vector<float> as_floats(const std::vector<std::uint8_t>& b) {
  std::vector<float> f(b.size() / 4);
  std::memcpy(f.data(), b.data(), b.size());
  return f;
}

TEST(NoiseReductionTest, PrimingBufferAndTailAreLeftUnchanged) {
  // Without this, an earlier test could have primed the suppressors, and the first buffer would
  // already be altered.
  reset_noise_reduction();
  std::vector<float> samples(1500, 0.1f);  // 48 kHz stereo: 960 samples are one 10 ms chunk
  auto first = as_bytes(samples);
  denoise_microphone_buffer(first, media::DeviceSampleFormat::F32, 48000, 2);
  EXPECT_EQ(as_floats(first), samples);  // primes only
  auto second = as_bytes(samples);
  denoise_microphone_buffer(second, media::DeviceSampleFormat::F32, 48000, 2);
  auto out = as_floats(second);
  EXPECT_NE(std::vector<float>(out.begin(), out.begin() + 960), std::vector<float>(960, 0.1f));
  // 1500 - 960 = 540 samples do not fill a second block and must come back unchanged.
  EXPECT_EQ(std::vector<float>(out.begin() + 960, out.end()), std::vector<float>(540, 0.1f));
  auto short_one = as_bytes(std::vector<float>(400, 0.1f));
  denoise_microphone_buffer(short_one, media::DeviceSampleFormat::F32, 44100, 1);  // < 441 samples
  EXPECT_EQ(as_floats(short_one), std::vector<float>(400, 0.1f));
}

// Noise is lowered while a tone stays, for float and 16-bit buffers at 48 and 44.1 kHz.
TEST(NoiseReductionTest, LowersNoiseAndKeepsTheTone) {
  struct Case {
    media::DeviceSampleFormat format;
    std::uint32_t rate;
  };
  for (const Case c :
       {Case{media::DeviceSampleFormat::F32, 48000}, Case{media::DeviceSampleFormat::I16, 48000},
        Case{media::DeviceSampleFormat::F32, 44100}}) {
    reset_noise_reduction();
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    // Exactly one block per buffer, so no unprocessed tail gets into the measured output: 441
    // samples at 44.1 kHz, 480 at 48 kHz.
    const std::size_t per_buffer = c.rate / 100;  // mono, 10 ms
    std::vector<float> noise_in, noise_out, tone_in, tone_out;
    // Counts samples across buffers so that the tone keeps its phase from one to the next.
    long n = 0;
    for (int b = 0; b < 600; ++b) {  // 3 s noise, then 3 s tone with the same noise
      std::vector<float> buf(per_buffer);
      for (auto& v : buf) {
        // In the second half `b / 30` switches the tone every 300 ms: buffers 300 to 329 give 10,
        // on; 330 to 359 give 11, off.
        v = noise(rng);
        // Bursts of tone, as speech comes and goes; a steady tone would count as noise.
        if (b >= 300 && (b / 30) % 2 == 0)
          v += static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * n / c.rate));
        ++n;
      }
      std::vector<std::uint8_t> bytes;
      if (c.format == media::DeviceSampleFormat::F32) {
        bytes = as_bytes(buf);
      } else {
        for (float v : buf) {
          const auto i16 = static_cast<std::int16_t>(std::lround(v * 32767));
          // Low byte first, as the `memcpy` on a little-endian machine reads it back: 0x1234 is
          // stored as 34, 12.
          bytes.push_back(static_cast<std::uint8_t>(i16 & 0xff));
          bytes.push_back(static_cast<std::uint8_t>((i16 >> 8) & 0xff));
        }
      }
      denoise_microphone_buffer(bytes, c.format, c.rate, 1);
      std::vector<float> out;
      if (c.format == media::DeviceSampleFormat::F32) {
        out = as_floats(bytes);
      } else {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
          std::int16_t v;
          std::memcpy(&v, bytes.data() + i, 2);
          out.push_back(v / 32768.0f);
        }
      }
      // Covers 1.5 s to 3 s, noise only. The time before lets the suppressor learn the noise and
      // also keeps the unchanged priming buffer out of the figures.
      if (b >= 150 && b < 300) {
        noise_in.insert(noise_in.end(), buf.begin(), buf.end());
        noise_out.insert(noise_out.end(), out.begin(), out.end());
      }
      // The last 1.5 s has the tone on for buffers 480 to 509 and 540 to 569. Input and output
      // cover the same buffers, so the pauses weigh equally on both.
      if (b >= 450) {
        tone_in.insert(tone_in.end(), buf.begin(), buf.end());
        tone_out.insert(tone_out.end(), out.begin(), out.end());
      }
    }
    // A drop of 6 dB means about half the amplitude; the tone below may lose at most 4 dB.
    EXPECT_LT(ta::to_db(ta::rms(noise_out)), ta::to_db(ta::rms(noise_in)) - 6) << c.rate;
    EXPECT_GT(ta::to_db(ta::amplitude_at(tone_out, 440, c.rate)),
              ta::to_db(ta::amplitude_at(tone_in, 440, c.rate)) - 4)
        << c.rate;
  }
}

// The converters follow the microphone: a later buffer with another channel count or rate gets
// converters of its own, so a stereo buffer is never read as mono. A tone on the left channel
// alone stays on the left; both channels carry the same noise floor.
TEST(NoiseReductionTest, ConvertersFollowChannelCountAndRate) {
  reset_noise_reduction();
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  long n = 0;
  // Sends 10 ms buffers of noise with a tone in bursts on the first channel. With `left` null the
  // output is discarded; otherwise `right` must be set too and the sound must have a second
  // channel.
  auto run = [&](std::uint32_t rate, std::uint16_t channels, int buffers, std::vector<float>* left,
                 std::vector<float>* right) {
    const std::size_t frames = rate / 100;
    for (int b = 0; b < buffers; ++b, n += static_cast<long>(frames)) {
      std::vector<float> buf(frames * channels);
      for (auto& v : buf) v = noise(rng);
      if ((b / 30) % 2 == 0) {
        for (std::size_t i = 0; i < frames; ++i) {
          const double t = static_cast<double>(n + static_cast<long>(i)) / rate;
          // Index `i * channels` is always channel 0, so in stereo the right side gets noise
          // alone.
          buf[i * channels] += static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
        }
      }
      auto bytes = as_bytes(buf);
      denoise_microphone_buffer(bytes, media::DeviceSampleFormat::F32, rate, channels);
      const auto out = as_floats(bytes);
      // The first half is settling time. Of 240 buffers, 120 to 239 are kept: two bursts and two
      // pauses of 30 each, so the tone is on exactly half the time.
      if (b < buffers / 2 || !left) continue;
      for (std::size_t i = 0; i < frames; ++i) {
        left->push_back(out[i * channels]);
        right->push_back(out[i * channels + 1]);
      }
    }
  };
  // Leaves mono 44.1 kHz converters behind. The first stereo run then differs from them only in
  // channel count, the second from the first only in rate, so each part of the key is tested
  // alone.
  run(44100, 1, 120, nullptr, nullptr);
  for (const std::uint32_t rate : {44100u, 32000u}) {
    std::vector<float> left, right;
    run(rate, 2, 240, &left, &right);
    // Averaged over the pauses, a 0.3 tone measures as 0.15.
    const double tone_in = ta::to_db(0.3 / 2);  // on half the time
    const double left_db = ta::to_db(ta::amplitude_at(left, 440, rate));
    EXPECT_GT(left_db, tone_in - 4) << rate;
    // 20 dB is a factor of ten in amplitude. Stereo samples taken for mono would mix the channels
    // and carry the tone to the right.
    EXPECT_LT(ta::to_db(ta::amplitude_at(right, 440, rate)), left_db - 20) << rate;
  }
}

}  // namespace
}  // namespace brisko::capture_recording
