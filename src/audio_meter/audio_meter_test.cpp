/*
 * Checks the meter from the inside out: the level of one buffer, then the window with hand-picked
 * instants, then the whole loop on a thread of its own with a recorder in place of the event sink.
 * Capture times are made up, so the results do not depend on the clock or on how fast the thread
 * runs.
 */
#include "src/audio_meter/audio_meter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/events.h"
#include "src/lib/typed_events/typed_events.h"
#include "tests/support/event_recorder.h"

namespace brisko::audio_meter {
namespace {

using media::DeviceSampleFormat;

template <class T>
media::AudioInputSamples buffer(DeviceSampleFormat f, std::vector<T> values, std::int64_t ns = 0) {
  media::AudioInputSamples s;
  s.format = f;
  s.data.resize(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!values.empty()) std::memcpy(s.data.data(), values.data(), s.data.size());
  s.info.capture = media::Instant::from(std::chrono::nanoseconds(ns));
  return s;
}

TEST(AudioMeterTest, BufferLevels) {
  EXPECT_EQ(buffer_level(buffer<float>(DeviceSampleFormat::F32, {})), -96.0);
  EXPECT_EQ(buffer_level(buffer<std::int16_t>(DeviceSampleFormat::I16, {0, 0})), -96.0);
  // The lowest 16-bit value has a magnitude of 32768, one above the reference, and is held at 0
  // dB.
  EXPECT_EQ(buffer_level(buffer<std::int16_t>(DeviceSampleFormat::I16, {-32768})), 0.0);
  EXPECT_EQ(buffer_level(buffer<float>(DeviceSampleFormat::F32, {1.5f})), 0.0);
  EXPECT_NEAR(buffer_level(buffer<float>(DeviceSampleFormat::F32, {0.5f, -0.25f})), -6.02, 0.01);
  EXPECT_NEAR(buffer_level(buffer<std::int16_t>(DeviceSampleFormat::I16, {1, 0})), -90.31, 0.01);
  // The midpoint of an unsigned format is not re-centred, so it reads as half scale.
  EXPECT_NEAR(buffer_level(buffer<std::uint16_t>(DeviceSampleFormat::U16, {32768, 32768})), -6.02,
              0.01);
}

TEST(AudioMeterTest, PeakWindowKeepsTheLastFifthOfASecond) {
  PeakWindow w;
  w.push(media::Instant::from(std::chrono::nanoseconds(0)), -10);
  w.push(media::Instant::from(std::chrono::nanoseconds(200'000'003)), -40);
  EXPECT_EQ(w.max(), -10);  // exactly the window apart: stays
  w.push(media::Instant::from(std::chrono::nanoseconds(200'000'004)), -50);
  EXPECT_EQ(w.max(), -40);  // one more nanosecond: the first left
  // An earlier instant stops the eviction.
  w.push(media::Instant::from(std::chrono::nanoseconds(5)), -1);
  EXPECT_EQ(w.max(), -1);
  // The same instant twice: the second level replaces the first.
  PeakWindow same;
  same.push(media::Instant::from(std::chrono::nanoseconds(7)), -3);
  same.push(media::Instant::from(std::chrono::nanoseconds(7)), -30);
  EXPECT_EQ(same.max(), -30);
  EXPECT_EQ(PeakWindow{}.max(), -96);
}

using Recorder = brisko::testing::EventRecorder;

TEST(AudioMeterTest, EmitsTheWindowMaximumForEveryBuffer) {
  lib::mount_events(lib::build_event_collection());
  auto recorder = std::make_shared<Recorder>();
  // The old sink is put back only after the join, so the meter thread cannot emit into it.
  auto previous = events::set_sink(recorder);
  auto [tx, rx] = audio_sample_channel();
  std::thread meter([r = std::move(rx)]() mutable { run_audio_meter(std::move(r), PeakWindow{}); });
  // 10 ms buffers: a loud one shows for about 0.2 s.
  ASSERT_TRUE(tx.send(buffer<float>(DeviceSampleFormat::F32, {0.5f}, 0)));
  // The 27 buffers of this test fit into the channel's 60 places, so sending does not depend on
  // the meter keeping up.
  for (int i = 1; i <= 25; ++i)
    ASSERT_TRUE(tx.send(buffer<float>(DeviceSampleFormat::F32, {0.001f}, i * 10'000'000)));
  ASSERT_TRUE(tx.send(buffer<float>(DeviceSampleFormat::F32, {}, 260'000'000)));
  // Dropping the only sender closes the channel; without it the loop would keep waiting and the
  // join would never return.
  tx.reset();
  meter.join();
  events::set_sink(previous);
  const auto got = recorder->events();
  ASSERT_EQ(got.size(), 27u);
  for (const auto& e : got) EXPECT_EQ(e.name, "audio-input-level-change");
  EXPECT_NEAR(got[0].payload.get<double>(), -6.02, 0.01);
  EXPECT_NEAR(got[20].payload.get<double>(), -6.02, 0.01);  // 200 ms later: still shown
  // 0.001 scales to 32.768 and is cut to 32, which reads -60.2 dB, hence the wider tolerance.
  EXPECT_NEAR(got[21].payload.get<double>(), -60.0, 0.5);   // 210 ms: gone
  // At 260 ms the window still holds the quiet buffers from 60 ms on, so the empty one does not
  // lower the maximum.
  EXPECT_NEAR(got[26].payload.get<double>(), -60.0, 0.5);   // an empty buffer adds -96
}

}  // namespace
}  // namespace brisko::audio_meter
