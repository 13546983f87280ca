/*
 * Tests the choice of format and the building of the device map on made-up devices, and the feed
 * against a real sound server. The feed tests play known tones into virtual microphones,
 * subscribe, and judge the received samples, the closing of channels and the log lines. Since
 * feeds and the watcher run on their own threads, the tests poll with long deadlines instead of
 * expecting a result at once. Tests that change the server's default source take the defaults lock
 * exclusively, the other feed tests take it shared.
 */
#include "libs/media/audio_input.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"
#include "tests/support/sound/log_file.h"

namespace brisko::media {
namespace {

namespace ta = brisko::testing::audio;
// Must equal the log target in audio_input.cpp, which is private to that file; the log checks look
// for lines under it.
constexpr std::string_view kFeedTarget = "ravo_media::feeds::audio_input";
using namespace std::chrono_literals;
using F = DeviceSampleFormat;

// The name doubles as the id.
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
  // In order: F32 is wider but lacks 48000 Hz, so I16 wins; with both at 48000 the wider wins; I32
  // has the rate but is not accepted, so the search falls back to F32 at 44100; neither I32 nor
  // F64 is accepted; a range gives its top rate, 96000; no ranges give nothing.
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
  // Unreadable ranges give none, as an empty list does.
  InputDeviceHandle broken{"x", "Broken", fail("no configurations")};
  EXPECT_FALSE(choose_input_config(broken));
  // The range alone would be accepted; the missing name is what rules the device out.
  InputDeviceHandle nameless{"y", std::nullopt, std::vector{range(F::F32, 48000, 48000)}};
  EXPECT_FALSE(choose_input_config(nameless));
}

TEST(InputConfigTest, MapHasTheDefaultFirstOnceAndEachNameOnce) {
  const auto good = std::vector{range(F::F32, 48000, 48000)};
  // B is both the default and a list member, A appears twice with different formats, and C offers
  // only a format that is not accepted.
  auto map = build_input_device_map(
      device("B", good),
      std::vector{device("A", good), device("B", good), device("A", {range(F::I16, 48000, 48000)}),
                  device("C", {range(F::I32, 48000, 48000)})});
  EXPECT_EQ(map.names(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(map.take("A")->config.sample_format, F::F32);  // the first "A" kept
  EXPECT_FALSE(map.contains("A"));

  // The enumeration error must not cost the default microphone.
  auto failed = build_input_device_map(device("B", good), fail("enumeration failed"));
  EXPECT_EQ(failed.names(), std::vector<std::string>{"B"});
  auto no_default = build_input_device_map(std::nullopt, std::vector{device("A", good)});
  EXPECT_EQ(no_default.names(), std::vector<std::string>{"A"});
}

TEST(InputConfigTest, ErrorTexts) {
  EXPECT_EQ((AudioInputError{AudioInputError::Kind::DeviceUnreachable, "Mic"}.display()),
            "Device unreachable: Mic");
  EXPECT_EQ((AudioInputError{AudioInputError::Kind::DeviceUnreachable, "Mic"}.debug()),
            "DeviceUnreachable(\"Mic\")");
  EXPECT_EQ((AudioInputError{AudioInputError::Kind::Any, "x"}.display()), "Any error: x");
}

// On an error the failure is recorded with its text first; std::get then throws and ends the test.
AudioInputFeed open_feed(const std::string& name) {
  auto feed = AudioInputFeed::init(name);
  if (auto* e = std::get_if<AudioInputError>(&feed)) ADD_FAILURE() << e->display();
  return std::get<AudioInputFeed>(std::move(feed));
}

// Float stereo left channel of buffers received for `seconds`.
std::vector<float> receive(Receiver<AudioInputSamples>& rx, double seconds) {
  std::vector<float> left;
  // Gives up after 60 seconds and returns what has arrived, so a silent or closed feed shows up as
  // too few samples and not as a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Assumes 48 kHz: 0.05 seconds means at least 2400 samples. Whole buffers are added, so there
  // may be more.
  while (left.size() < seconds * 48000 && std::chrono::steady_clock::now() < deadline) {
    AudioInputSamples s;
    if (rx.recv_for(s, 100ms) != RecvStatus::Received) continue;
    EXPECT_EQ(s.format, F::F32);
    auto l = ta::left_of_stereo(std::vector<unsigned char>(s.data.begin(), s.data.end()));
    left.insert(left.end(), l.begin(), l.end());
  }
  return left;
}

// Buffers still queued are read and thrown away, because the closing is seen only after them.
// False means the channel was still open at the deadline.
bool closes_within(Receiver<AudioInputSamples>& rx, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    AudioInputSamples s;
    if (rx.recv_for(s, 100ms) == RecvStatus::Closed) return true;
  }
  return false;
}

// Follows one feed through its normal life: a tone arrives with the right level and pitch, a
// dropped subscriber is removed without disturbing the other, and switch requests are answered for
// the current and for an unknown device.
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
  // Attached first, so it has index 0 in the feed; the next one has index 1, the number expected
  // in the log below.
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  brisko::testing::LogFile log;
  auto gone = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(gone);
  gone.reset();  // dropped: removed at the next buffer, the others go on
  // Waits for the tone itself: buffers from before the player started may be silent. At -6 dB the
  // peak is about 0.5, well above 0.3.
  ASSERT_TRUE(ta::wait_until([&] { return ta::peak(receive(*rx, 0.05)) > 0.3; }, 60s));
  auto left = receive(*rx, 0.5);
  EXPECT_NEAR(ta::to_db(ta::peak(left)), -6.0, 1.0);
  EXPECT_NEAR(ta::zero_crossing_frequency(left, 48000), 440, 10);
  // Exactly one line each: the sender is removed at its first failed send, so later buffers do not
  // report it again.
  EXPECT_EQ(log.count("❌ Audio sender 1 disconnected"), 1u) << log.text();
  EXPECT_EQ(log.count("🗑️ Removing 1 disconnected audio senders: [1]"), 1u) << log.text();

  // Sends a switch request with its own reply channel and returns the answer, or none when the
  // feed takes no messages or does not reply within 60 seconds.
  auto ask = [&](const std::string& name) -> std::optional<SwitchReply> {
    auto [reply_tx, reply_rx] = make_channel<SwitchReply>(1);
    if (!control.send(SwitchDevice{name, std::move(reply_tx)})) return std::nullopt;
    SwitchReply reply;
    // Buffers keep coming meanwhile; drain them so the feed is never held.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reply_rx.recv_for(reply, 20ms) == RecvStatus::Received) return reply;
      AudioInputSamples s;
      while (rx->try_recv(s) == RecvStatus::Received) {
      }
    }
    return std::nullopt;
  };
  // Asking for the device in use returns its configuration and leaves the stream running.
  auto same = ask(mic.name());
  ASSERT_TRUE(same);
  EXPECT_EQ(std::get<InputConfig>(*same).sample_rate, 48000u);
  // Here the feed closes its stream before it finds that the name is unknown, so it has to reopen
  // the old device; the last check of this test shows that sound comes back.
  auto unknown = ask("No Such Mic");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<AudioInputError>(*unknown).display(), "Device unreachable: No Such Mic");
  EXPECT_GT(ta::peak(receive(*rx, 0.3)), 0.3);  // back on the old device
}

// A 6-channel microphone (at the 44.1 kHz of its server default) is forwarded as its first two
// channels, one third of the device's bytes; the others are left out, not mixed in.
TEST(AudioInputFeedTest, SixChannelMicrophoneForwardsItsFirstTwoChannels) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  // The process id keeps the names apart when several test processes share one sound server.
  const std::string sink = "sixfeed_" + std::to_string(getpid()),
                    name = "sixmic_" + std::to_string(getpid());
  // The player writes to a six-channel null sink, and the sink's monitor is remapped into a source
  // that the feed sees as a microphone.
  auto sink_module =
      ta::pactl({"load-module", "module-null-sink", "sink_name=" + sink, "channels=6", "rate=44100",
                 "sink_properties=device.description=" + sink});
  auto mic_module = ta::pactl({"load-module", "module-remap-source", "master=" + sink + ".monitor",
                               "source_name=" + name, "channels=6",
                               "source_properties=device.description=" + name});
  ASSERT_TRUE(sink_module && mic_module);
  const auto file = dir / "six.wav";
  // The first channel is 440 Hz, the second 1000 Hz and the other four 2000 Hz, so any 2000 Hz in
  // the result would come from a channel that should have been left out.
  ASSERT_EQ(brisko::testing::run({"sox",         "-n",    "-r",   "44100", "-c",
                                  "6",           "-b",    "16",   "-e",    "signed-integer",
                                  file.string(), "synth", "30",   "sine",  "440",
                                  "sine",        "1000",  "sine", "2000",  "sine",
                                  "2000",        "sine",  "2000", "sine",  "2000",
                                  "gain",        "-n",    "-6"})
                .exit_code,
            0);
  {
    ta::Player tone(file, sink);
    AudioInputFeed feed = open_feed(name);
    // The info describes what subscribers get, two channels, and not the six the device is opened
    // with.
    EXPECT_EQ(feed.audio_info().channels, 2u);
    EXPECT_EQ(feed.audio_info().sample_rate, 44100u);
    auto control = feed.clone_sender();
    auto rx = AudioInputFeed::subscribe(control);
    ASSERT_TRUE(rx);
    std::vector<float> left, right;
    ASSERT_TRUE(ta::wait_until(
        [&] {
          AudioInputSamples s;
          if (rx->recv_for(s, 100ms) != RecvStatus::Received) return false;
          // One stereo frame is two 4-byte floats, so each buffer must be a multiple of 8 bytes.
          EXPECT_EQ(s.data.size() % 8, 0u);
          for (std::size_t i = 0; i + 8 <= s.data.size(); i += 8) {
            float l, r;
            // Copied with memcpy because the buffer is a plain byte vector.
            std::memcpy(&l, s.data.data() + i, 4);
            std::memcpy(&r, s.data.data() + i + 4, 4);
            // Skips the silence before the tone. Once the first sound is in, zeros are kept too,
            // so both channels stay continuous and equally long.
            if (l != 0 || r != 0 || !left.empty()) {
              left.push_back(l);
              right.push_back(r);
            }
          }
          return left.size() > 44100;
        },
        60s));
    // The last half second, 22050 samples at 44100 Hz, away from the start of the tone. The wait
    // above ensures more than 44100 samples.
    const std::vector<float> l(left.end() - 22050, left.end()), r(right.end() - 22050, right.end());
    EXPECT_GT(ta::to_db(ta::amplitude_at(l, 440, 44100)), -12.0);
    EXPECT_GT(ta::to_db(ta::amplitude_at(r, 1000, 44100)), -12.0);
    // Even a faint share of the other four channels would lift 2000 Hz above -40 dB.
    for (const auto* ch : {&l, &r}) EXPECT_LT(ta::to_db(ta::amplitude_at(*ch, 2000, 44100)), -40.0);
  }
  // The microphone module goes first because it is built on the sink's monitor; player and feed
  // have already ended with the block above. The module number is the first line of the output of
  // the load command.
  ta::pactl({"unload-module", mic_module->substr(0, mic_module->find('\n'))});
  ta::pactl({"unload-module", sink_module->substr(0, sink_module->find('\n'))});
}

TEST(AudioInputFeedTest, DroppingEveryHandleEndsTheFeed) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  std::optional<Receiver<AudioInputSamples>> rx;
  {
    // Feed and control hold the two handles of the control channel. Both go at the end of this
    // block while the receiver lives on, and its closing shows that the feed thread has ended.
    AudioInputFeed feed = open_feed("VirtualMic");
    auto control = feed.clone_sender();
    rx = AudioInputFeed::subscribe(control);
    ASSERT_TRUE(rx);
  }
  EXPECT_TRUE(closes_within(*rx, 60s));
}

TEST(AudioInputFeedTest, LostDeviceStopsCaptureAfterRetries) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::LogFile log;
  ta::OwnMic mic("lostmic");
  AudioInputFeed feed = open_feed(mic.name());
  auto control = feed.clone_sender();
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  (void)receive(*rx, 0.05);
  // The buffers received above show that the stream was running, so the loss first appears as a
  // failed read and then as failed opens.
  mic.unload();
  // Five failed attempts a second apart, then the subscribers are let go.
  EXPECT_TRUE(closes_within(*rx, 60s));
  // Only the one failed read logs this; the attempts after it fail while opening and log the loss
  // warnings instead.
  EXPECT_EQ(log.count("❌ Failed to capture audio samples: "), 1u) << log.text();
  // The loss warnings once for the whole run of failures, then the two stop warnings.
  EXPECT_EQ(log.count("⚠️ 麦克风设备已断开"), 1u) << log.text();
  EXPECT_TRUE(log.has_in_order(
      "WARN", kFeedTarget,
      {"⚠️ 麦克风设备已断开", "   录制将继续，但不包含麦克风音频",
       "   如需恢复麦克风，请停止并重新开始录制",
       "⚠️ 麦克风设备持续断开（5次失败），停止麦克风捕获",
       "   视频录制将继续，但不包含麦克风音频"}))
      << log.text();

  // A stopped feed drops a switch request: the requester sees its reply channel close.
  auto [reply_tx, reply_rx] = make_channel<SwitchReply>(1);
  // The send still succeeds, since a stopped feed goes on emptying its control channel.
  ASSERT_TRUE(control.send(SwitchDevice{"VirtualMic", std::move(reply_tx)}));
  SwitchReply reply;
  RecvStatus status = RecvStatus::TimedOut;
  // Allows up to 200 waits of 100 ms, 20 seconds, and ends early on a reply or a closed channel.
  for (int i = 0; i < 200 && status == RecvStatus::TimedOut; ++i)
    status = reply_rx.recv_for(reply, 100ms);
  EXPECT_EQ(status, RecvStatus::Closed);
}

// Moves the default three times, to another microphone, to none and back, and follows the
// generation and the log lines at each step. The feed that was running must stop at the first
// change, and one started after the last must keep going.
TEST(AudioInputFeedTest, DefaultMicrophoneChangeStopsRunningFeedsOnly) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  brisko::testing::LogFile log;
  ta::OwnMic other("othermic");
  // Kept to the end of the test: even when stopped, its thread counts as a user of the watcher, so
  // the watcher stays alive for the later changes.
  AudioInputFeed feed = open_feed("VirtualMic");
  auto control = feed.clone_sender();
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  (void)receive(*rx, 0.05);
  const auto generation = default_mic_generation();
  // The feed records VirtualMic, not the new default; it must stop all the same.
  ASSERT_TRUE(ta::pactl({"set-default-source", other.name()}));
  const bool closed = closes_within(*rx, 60s);
  EXPECT_TRUE(closed);
  EXPECT_GT(default_mic_generation(), generation);
  // The watcher writes its last line after raising the flag.
  EXPECT_TRUE(ta::wait_until(
      [&] {
        return log.has_in_order("WARN", kFeedTarget,
                                {"✅ 麦克风设备监听器已启动（轮询模式），初始设备: virtmic",
                                 "🎤 检测到默认麦克风设备变更！", "   旧设备: virtmic",
                                 "   新设备: " + other.name(), "   ✅ 已设置设备变更标志"});
      },
      60s))
      << log.text();
  EXPECT_TRUE(log.has_in_order(
      "WARN", kFeedTarget,
      {"🎤 检测到麦克风设备变更", "   由于不同麦克风的参数（采样率、通道数等）可能不同",
       "   停止麦克风捕获，视频录制将继续", "   如需恢复麦克风，请停止并重新开始录制"}))
      << log.text();

  // A monitor made the default is no microphone: the watcher sees no default, the list keeps
  // the real microphones only.
  ASSERT_TRUE(ta::pactl({"set-default-source", other.feed() + ".monitor"}));
  // Exactly one line although the watcher keeps polling, because it reports a lasting absence
  // once.
  EXPECT_TRUE(ta::wait_until(
      [&] {
        return log.count(
                   "⚠️ 无法获取默认麦克风设备（可能所有设备都断开）") ==
               1;
      },
      60s))
      << log.text();
  for (const auto& name : list_input_devices().names())
    EXPECT_EQ(name.find("Monitor of"), std::string::npos) << name;
  // Coming back from no default is a change too, logged with an unknown old device.
  ta::pactl({"set-default-source", "virtmic"});
  EXPECT_TRUE(ta::wait_until(
      [&] { return log.text().find("   旧设备: 未知\n") != std::string::npos; }, 60s))
      << log.text();

  // A change seen before a feed started never stops it.
  ASSERT_TRUE(ta::wait_until([&] { return default_mic_generation() >= generation + 3; }, 60s));
  // Takes the present generation as its starting point, so the three changes above are old news to
  // it.
  AudioInputFeed later = open_feed("VirtualMic");
  auto later_control = later.clone_sender();
  auto later_rx = AudioInputFeed::subscribe(later_control);
  ASSERT_TRUE(later_rx);
  // Spans about three of the watcher's 500 ms polls, long enough for a wrongly noticed change to
  // close the channel.
  EXPECT_FALSE(closes_within(*later_rx, 1500ms));
  EXPECT_EQ(log.count("🎤 检测到麦克风设备变更\n"), 1u);
}

// The watcher ends with the last feed and starts again with the next one, which a later change
// of the default then stops.
TEST(AudioInputFeedTest, WatcherStartsAgainWithTheNextFeed) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  brisko::testing::LogFile log;
  ta::OwnMic other("againmic");
  {
    // This feed is the watcher's only user here, so the end of the block takes the count to zero
    // and stops the watcher.
    AudioInputFeed first = open_feed("VirtualMic");
    auto control = first.clone_sender();
    auto rx = AudioInputFeed::subscribe(control);
    ASSERT_TRUE(rx);
    (void)receive(*rx, 0.05);
  }
  // Waits for the watcher's last line, so that the second feed has to start a new one.
  ASSERT_TRUE(ta::wait_until([&] { return log.count("✅ 麦克风设备监听器已停止") == 1; }, 60s))
      << log.text();

  AudioInputFeed second = open_feed("VirtualMic");
  auto control = second.clone_sender();
  auto rx = AudioInputFeed::subscribe(control);
  ASSERT_TRUE(rx);
  (void)receive(*rx, 0.05);
  // The watcher writes this line after reading its baseline. Changing the default earlier could
  // make the new microphone the baseline, and no change would be seen.
  ASSERT_TRUE(ta::wait_until([&] { return log.count("✅ 麦克风设备监听器已启动") == 2; }, 60s))
      << log.text();
  ASSERT_TRUE(ta::pactl({"set-default-source", other.name()}));
  // Kept in a variable so that the default is put back before the result is checked.
  const bool closed = closes_within(*rx, 60s);
  ta::pactl({"set-default-source", "virtmic"});
  EXPECT_TRUE(closed);
  // One line, from the second feed; the first had ended before the default was changed.
  EXPECT_EQ(log.count("🎤 检测到麦克风设备变更\n"), 1u) << log.text();
}

}  // namespace
}  // namespace brisko::media
