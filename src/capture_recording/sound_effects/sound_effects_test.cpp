/*
 * Checks the sound effects at two levels: the clip bytes and decoder directly, and real playback
 * seen from outside by asking the sound server, through pactl, how many streams carry our
 * application name. Playback runs on detached threads that give the test no handle, so those tests
 * poll the count until it rises and then falls back to zero. Tests that need a running server
 * begin with BRISKO_REQUIRE_PULSE.
 */
#include "src/capture_recording/sound_effects/sound_effects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/sound_player/sound_player.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace cr = brisko::capture_recording;
using cr::SoundEffect;

namespace {

// Our playback streams on the test server right now.
int our_streams() {
  auto out = brisko::testing::run({"pactl", "list", "sink-inputs"});
  int n = 0;
  // Stepping one past each hit keeps find from returning the same match again; the loop ends at
  // npos.
  for (std::size_t pos = 0;
       (pos = out.out.find("application.name = \"brisko_ravo\"", pos)) != std::string::npos;
       ++pos) {
    ++n;
  }
  return n;
}

// Waits (a minute at most) until `n` of our playback streams play at once.
bool streams_reach(int n) {
  return brisko::testing::wait_until(std::chrono::minutes(1), [n] { return our_streams() >= n; });
}

// Waits (a minute at most) until none of our playback streams is left.
bool streams_gone() {
  return brisko::testing::wait_until(std::chrono::minutes(1), [] { return our_streams() == 0; });
}

}  // namespace

TEST(SoundEffects, EveryClipIsAShortStereoVorbisStream) {
  struct Case {
    SoundEffect effect;
    std::uint32_t rate;
    double seconds;
  } cases[] = {
      {SoundEffect::RecordingStarted, 44100, 0.58}, {SoundEffect::RecordingStopped, 44100, 0.44},
      {SoundEffect::Screenshot, 44100, 0.88},       {SoundEffect::Spare, 44100, 0.40},
      {SoundEffect::MouseClick, 48000, 0.65},
  };
  for (const auto& c : cases) {
    auto clip = cr::sound_effect_clip(c.effect);
    ASSERT_FALSE(clip.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clip.data()), 4), "OggS");
    auto decoded = brisko::platform::sound_player::decode_ogg(clip);
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->sample_rate, c.rate);
    // Samples are interleaved, so the size is halved to get frames: 51156 samples at 44100 Hz are
    // 25578 frames, or 0.58 s.
    const double seconds =
        static_cast<double>(decoded->samples.size()) / 2.0 / decoded->sample_rate;
    EXPECT_NEAR(seconds, c.seconds, 0.02);
  }
}

TEST(SoundEffects, BrokenClipIsADecoderError) {
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brisko::platform::sound_player::decode_ogg(junk));
  EXPECT_EQ(brisko::platform::sound_player::play_blocking(junk, "junk"),
            brisko::platform::sound_player::PlayOutcome::DecodeFailed);
}

TEST(SoundEffects, PlayingReturnsAtOnceAndShowsAsAPlaybackStream) {
  BRISKO_REQUIRE_PULSE();
  // The call comes back while its sound is still to be heard.
  cr::play_sound_effect(SoundEffect::RecordingStarted);
  EXPECT_TRUE(streams_reach(1));
  // Only meaningful after the stream was seen: before it appears the count is zero too, and this
  // would pass at once.
  EXPECT_TRUE(streams_gone()) << "the stream ends with its clip";
}

TEST(SoundEffects, QuickCallsOverlap) {
  BRISKO_REQUIRE_PULSE();
  // Streams left from an earlier test would be counted as ours and spoil both the 2 and the upper
  // bound.
  ASSERT_TRUE(streams_gone());
  // Screenshot is the longest clip at 0.88 s, which leaves the poll the widest window to catch
  // both streams together.
  cr::play_sound_effect(SoundEffect::Screenshot);
  cr::play_sound_effect(SoundEffect::Screenshot);
  EXPECT_TRUE(streams_reach(2)) << "the second sound waited for the first";
  EXPECT_LE(our_streams(), 2);
  EXPECT_TRUE(streams_gone());
}

TEST(SoundEffects, WithoutASoundServerNothingHappens) {
  const char* server = std::getenv("PULSE_SERVER");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = server ? server : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/brisko-no-server", 1);
  EXPECT_EQ(brisko::platform::sound_player::play_blocking(cr::sound_effect_clip(SoundEffect::Spare),
                                                          "test"),
            brisko::platform::sound_player::PlayOutcome::NoOutputDevice);
  // An unset variable is removed again, not set to an empty string, so later tests find the
  // environment as it was.
  if (server)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

TEST(SoundEffects, PlayingTakesAboutTheClipsLength) {
  BRISKO_REQUIRE_PULSE();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(brisko::platform::sound_player::play_blocking(
                cr::sound_effect_clip(SoundEffect::RecordingStopped), "test"),
            brisko::platform::sound_player::PlayOutcome::Played);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // The clip lasts about 440 ms; the bound leaves 60 ms of slack but still fails if the call
  // returns before the sound has played.
  EXPECT_GE(elapsed, std::chrono::milliseconds(380));
}
