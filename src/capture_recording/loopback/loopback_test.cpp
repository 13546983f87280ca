/*
 * Checks the stereo conversion against hand-worked samples for several channel counts, and the
 * stop condition against each of its two flags. The conversion test runs a table of cases and
 * reads every frame back through a small helper, so another layout needs only another row.
 */
#include "src/capture_recording/loopback/loopback.h"

#include <gtest/gtest.h>

#include <vector>

namespace brisko::capture_recording::loopback {
namespace {

// Copies the samples out of the packed frame, two floats per sample frame. The frame must have a
// buffer, so this does not suit an empty one.
std::vector<float> stereo(const media::FramePtr& f) {
  const auto* d = reinterpret_cast<const float*>(f->data[0]);
  return std::vector<float>(d, d + 2 * f->nb_samples);
}

TEST(LoopbackFrameTest, ConvertsChannelLayoutsToStereo) {
  struct Case {
    int channels;
    std::vector<float> in;
    std::vector<float> out;
  };
  const float k = 0.707f;
  // The first six-channel row sums to 1.207 a side and so shows the limit. The second stays below
  // 1 (0.2414 and 0.3414), and its fourth channel is at 1.0 so that mixing it in by mistake would
  // be noticed.
  const std::vector<Case> cases = {
      {1, {0.25f, -0.5f}, {0.25f, 0.25f, -0.5f, -0.5f}},
      {2, {1.5f, -0.25f}, {1.5f, -0.25f}},  // only a downmix is limited
      {6, {0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f}, {1.0f, 1.0f}},
      {6,
       {0.1f, 0.2f, 0.1f, 1.0f, 0.1f, 0.1f},
       {0.1f + k * 0.1f + k * 0.1f, 0.2f + k * 0.1f + k * 0.1f}},
      {5, {0.1f, 0.1f, 0.0f, 0.0f, 0.2f}, {0.1f + k * 0.2f, 0.1f}},
      {4, {0.1f, 0.2f, 0.3f, 0.9f}, {0.1f + k * 0.3f, 0.2f + k * 0.3f}},
  };
  for (const auto& c : cases) {
    auto frame = stereo_frame_from_float(c.in, c.channels, 44100, 2'500'000);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sample_rate, 44100);
    EXPECT_EQ(frame->pts, 2'500'000);
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLT);
    auto got = stereo(frame);
    // A fatal check, because the loop below indexes c.out by the size of `got`.
    ASSERT_EQ(got.size(), c.out.size()) << c.channels;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.out[i], 1e-6) << c.channels << " " << i;
  }
  // The input is 0.7 throughout, so zeros in the result can only come from the silent flag.
  auto silent = stereo_frame_from_float(std::vector<float>(960, 0.7f), 2, 48000, 0, true);
  EXPECT_EQ(silent->nb_samples, 480);
  for (float v : stereo(silent)) EXPECT_EQ(v, 0.0f);
}

TEST(LoopbackFrameTest, StopConditionHoldsForEitherFlag) {
  // Only `recording` is given; `capturer` takes its default, a fresh flag that is false.
  CaptureStop stop{std::make_shared<std::atomic<bool>>(false)};
  EXPECT_FALSE(stop.is_set());
  stop.capturer->store(true);
  EXPECT_TRUE(stop.is_set());
  CaptureStop other{std::make_shared<std::atomic<bool>>(true)};
  EXPECT_TRUE(other.is_set());
}

}  // namespace
}  // namespace brisko::capture_recording::loopback
