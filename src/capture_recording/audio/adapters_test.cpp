/*
 * Sends generated 1 kHz tones through the resampler and the pass-through adapter and checks what
 * comes out. The resampler case uses three threads: the test sends, the adapter converts and a
 * reader collects. Closing the input ends the adapter, whose return drops the output sender and so
 * ends the reader.
 */
#include "src/capture_recording/audio/adapters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "src/capture_recording/loopback/loopback.h"
#include "tests/support/sound/audio_testing.h"

namespace brisko::capture_recording {
namespace {

namespace ta = brisko::testing::audio;

// The caller owns `n`, the running sample index, so the sine goes on across frames: after one
// 441-sample frame the next starts at 441. Restarting at 0 could put a jump at each frame edge and
// disturb the zero-crossing count.
media::TimestampedFrame tone_frame(std::uint32_t rate, int samples, long& n, double t) {
  std::vector<float> s(static_cast<std::size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i, ++n) {
    s[2 * i] = s[2 * i + 1] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * n / rate));
  }
  return {capture_recording::loopback::stereo_frame_from_float(s, 2, rate, 0), t};
}

TEST(ResamplerThreadTest, ConvertsToTheRecordingRateWithoutABacklog) {
  struct Case {
    std::uint32_t in_rate;
    int samples_per_frame;
  };
  for (const Case c : {Case{44100, 441}, Case{48000, 480}, Case{96000, 960}}) {
    auto [in_tx, in_rx] = media::make_channel<media::TimestampedFrame>(100);
    auto [out_tx, out_rx] = media::make_channel<media::TimestampedFrame>(100);
    std::jthread adapter([rx = std::move(in_rx), tx = std::move(out_tx)]() mutable {
      system_audio_resampler_thread(std::move(rx), std::move(tx), 48000);
    });
    std::vector<float> left;
    std::size_t out_samples = 0;
    std::jthread reader([&, rx = std::move(out_rx)]() mutable {
      while (auto m = rx.recv()) {
        EXPECT_EQ(m->frame->sample_rate, 48000);
        EXPECT_EQ(m->frame->format, AV_SAMPLE_FMT_FLT);
        out_samples += static_cast<std::size_t>(m->frame->nb_samples);
        const auto* d = reinterpret_cast<const float*>(m->frame->data[0]);
        for (int i = 0; i < m->frame->nb_samples; ++i) left.push_back(d[2 * i]);
      }
    });
    long n = 0;
    const int frames = 500;  // 5 s
    // Every case sends 10 ms frames (441/44100 = 480/48000 = 960/96000), hence the 0.01 s step.
    for (int f = 0; f < frames; ++f)
      ASSERT_TRUE(in_tx.send(tone_frame(c.in_rate, c.samples_per_frame, n, f * 0.01)));
    in_tx.reset();
    adapter.join();
    // The reader fills `left` and `out_samples` without a lock; they may be read only after this
    // join.
    reader.join();
    // Everything delivered except what the converter still holds (well under 10 ms).
    EXPECT_NEAR(static_cast<double>(out_samples), 48000.0 * 5, 480) << c.in_rate;
    EXPECT_NEAR(ta::zero_crossing_frequency(left, 48000), 1000, 5) << c.in_rate;
  }
}

TEST(ResamplerThreadTest, AdapterPassesFramesUnchanged) {
  auto [in_tx, in_rx] = media::make_channel<media::TimestampedFrame>(100);
  auto [out_tx, out_rx] = media::make_channel<media::TimestampedFrame>(100);
  long n = 0;
  ASSERT_TRUE(in_tx.send(tone_frame(44100, 441, n, 1.25)));
  // The adapter runs on this same thread below, so the input must be closed first or the call
  // would keep waiting for frames.
  in_tx.reset();
  system_audio_adapter_thread(std::move(in_rx), std::move(out_tx));
  auto m = out_rx.recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->frame->sample_rate, 44100);
  EXPECT_EQ(m->time, 1.25);
  EXPECT_FALSE(out_rx.recv());
}

}  // namespace
}  // namespace brisko::capture_recording
