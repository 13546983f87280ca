#include "libs/media/audio_input.h"

#include <gtest/gtest.h>

#include "libs/media/testing/audio_testing.h"
#include "tests/support/services.h"

namespace brisko::media {
namespace {

namespace ta = brisko::testing::audio;
using namespace std::chrono_literals;
using F = DeviceSampleFormat;

InputDeviceHandle device(std::string name, std::vector<InputConfigRange> ranges) {
  return InputDeviceHandle{name, name, ranges};
}
InputConfigRange range(F f, std::uint32_t min, std::uint32_t max, std::uint16_t ch = 2) {
  return InputConfigRange{ch, min, max, std::nullopt, f};
}

TEST(InputConfigTest, ChoosesByRateThenWidth) {
  struct Case {
    std::vector<InputConfigRange> ranges;
    std::optional<std::pair<F, std::uint32_t>> chosen;
  };
  const std::vector<Case> cases = {
      {{range(F::F32, 44100, 44100), range(F::I16, 48000, 48000)}, {{F::I16, 48000}}},
      {{range(F::I16, 48000, 48000), range(F::F32, 48000, 48000)}, {{F::F32, 48000}}},
      {{range(F::I32, 48000, 48000), range(F::F32, 44100, 44100)}, {{F::F32, 44100}}},
      {{range(F::I32, 48000, 48000), range(F::F64, 8000, 96000)}, std::nullopt},
      {{range(F::F32, 8000, 96000)}, {{F::F32, 96000}}},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto chosen = choose_input_config(device("Mic", cases[i].ranges));
    ASSERT_EQ(chosen.has_value(), cases[i].chosen.has_value()) << i;
    if (chosen) {
      EXPECT_EQ(chosen->config.sample_format, cases[i].chosen->first) << i;
      EXPECT_EQ(chosen->config.sample_rate, cases[i].chosen->second) << i;
    }
  }
  InputDeviceHandle broken{"x", "Broken", fail("no configurations")};
  EXPECT_FALSE(choose_input_config(broken));
  InputDeviceHandle nameless{"y", std::nullopt, std::vector{range(F::F32, 48000, 48000)}};
  EXPECT_FALSE(choose_input_config(nameless));
}

TEST(InputConfigTest, MapHasTheDefaultFirstOnceAndEachNameOnce) {
  const auto good = std::vector{range(F::F32, 48000, 48000)};
  auto map = build_input_device_map(device("B", good), std::vector{device("A", good), device("B", good),
                                                                   device("A", {range(F::I16, 48000, 48000)}),
                                                                   device("C", {range(F::I32, 48000, 48000)})});
  EXPECT_EQ(map.names(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(map.take("A")->config.sample_format, F::F32);  // the first "A" kept
  EXPECT_FALSE(map.contains("A"));

  auto failed = build_input_device_map(device("B", good), fail("enumeration failed"));
  EXPECT_EQ(failed.names(), std::vector<std::string>{"B"});
  auto no_default = build_input_device_map(std::nullopt, std::vector{device("A", good)});
  EXPECT_EQ(no_default.names(), std::vector<std::string>{"A"});
}

TEST(InputConfigTest, ErrorTexts) {
  EXPECT_EQ((AudioInputError{AudioInputError::Kind::DeviceUnreachable, "Mic"}.display()), "Device unreachable: Mic");
  EXPECT_EQ((AudioInputError{AudioInputError::Kind::DeviceUnreachable, "Mic"}.debug()), "DeviceUnreachable(\"Mic\")");
  EXPECT_EQ((AudioInputError{AudioInputError::Kind::Any, "x"}.display()), "Any error: x");
}

AudioInputFeed open_feed(const std::string& name) {
  auto feed = AudioInputFeed::init(name);
  if (auto* e = std::get_if<AudioInputError>(&feed)) ADD_FAILURE() << e->display();
  return std::get<AudioInputFeed>(std::move(feed));
}

// Float stereo left channel of buffers received for `seconds`.
std::vector<float> receive(Receiver<AudioInputSamples>& rx, double seconds) {
  std::vector<float> left;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (left.size() < seconds * 48000 && std::chrono::steady_clock::now() < deadline) {
    AudioInputSamples s;
    if (rx.recv_for(s, 100ms) != RecvStatus::Received) continue;
    EXPECT_EQ(s.format, F::F32);
    auto l = ta::left_of_stereo(std::vector<unsigned char>(s.data.begin(), s.data.end()));
    left.insert(left.end(), l.begin(), l.end());
  }
  return left;
}

bool closes_within(Receiver<AudioInputSamples>& rx, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    AudioInputSamples s;
    if (rx.recv_for(s, 100ms) == RecvStatus::Closed) return true;
  }
  return false;
}

TEST(AudioInputFeedTest, DeliversTheMicrophoneAndAnswersSwitches) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("feedmic");
  ASSERT_TRUE(mic.ok());
  ta::Player tone(ta::make_tone(dir.path(), 440, 30, -6), mic.feed());
  AudioInputFeed feed = open_feed(mic.name());
  EXPECT_EQ(feed.audio_info().sample_format, AV_SAMPLE_FMT_FLT);
  EXPECT_EQ(feed.audio_info().sample_rate, 48000u);
  auto control = feed.clone_sender();
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  ASSERT_TRUE(ta::wait_until([&] { return ta::peak(receive(*rx, 0.05)) > 0.3; }, 5s));
  auto left = receive(*rx, 0.5);
  EXPECT_NEAR(ta::to_db(ta::peak(left)), -6.0, 1.0);
  EXPECT_NEAR(ta::zero_crossing_frequency(left, 48000), 440, 10);

  auto ask = [&](const std::string& name) -> std::optional<SwitchReply> {
    auto [reply_tx, reply_rx] = make_channel<SwitchReply>(1);
    if (!control.send(SwitchDevice{name, std::move(reply_tx)})) return std::nullopt;
    SwitchReply reply;
    // Buffers keep coming meanwhile; drain them so the feed is never held.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reply_rx.recv_for(reply, 20ms) == RecvStatus::Received) return reply;
      AudioInputSamples s;
      while (rx->try_recv(s) == RecvStatus::Received) {
      }
    }
    return std::nullopt;
  };
  auto same = ask(mic.name());
  ASSERT_TRUE(same);
  EXPECT_EQ(std::get<InputConfig>(*same).sample_rate, 48000u);
  auto unknown = ask("No Such Mic");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<AudioInputError>(*unknown).display(), "Device unreachable: No Such Mic");
  EXPECT_GT(ta::peak(receive(*rx, 0.3)), 0.3);  // back on the old device
}

TEST(AudioInputFeedTest, DroppingEveryHandleEndsTheFeed) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  std::optional<Receiver<AudioInputSamples>> rx;
  {
    AudioInputFeed feed = open_feed("VirtualMic");
    auto control = feed.clone_sender();
    rx = AudioInputFeed::subscribe(control);
    ASSERT_TRUE(rx);
  }
  EXPECT_TRUE(closes_within(*rx, 5s));
}

TEST(AudioInputFeedTest, LostDeviceStopsCaptureAfterRetries) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnMic mic("lostmic");
  AudioInputFeed feed = open_feed(mic.name());
  auto control = feed.clone_sender();
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  (void)receive(*rx, 0.05);
  mic.unload();
  // Five failed attempts a second apart, then the subscribers are let go.
  EXPECT_TRUE(closes_within(*rx, 15s));
}

TEST(AudioInputFeedTest, DefaultMicrophoneChangeStopsRunningFeedsOnly) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  ta::OwnMic other("othermic");
  AudioInputFeed feed = open_feed("VirtualMic");
  auto control = feed.clone_sender();
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  (void)receive(*rx, 0.05);
  const auto generation = default_mic_generation();
  ASSERT_TRUE(ta::pactl({"set-default-source", other.name()}));
  const bool closed = closes_within(*rx, 5s);
  ta::pactl({"set-default-source", "virtmic"});
  EXPECT_TRUE(closed);
  EXPECT_GT(default_mic_generation(), generation);

  // A change seen before a feed started never stops it.
  ASSERT_TRUE(ta::wait_until([&] { return default_mic_generation() >= generation + 2; }, 5s));
  AudioInputFeed later = open_feed("VirtualMic");
  auto later_control = later.clone_sender();
  auto later_rx = AudioInputFeed::subscribe(later_control);
  ASSERT_TRUE(later_rx);
  EXPECT_FALSE(closes_within(*later_rx, 1500ms));
}

}  // namespace
}  // namespace brisko::media
