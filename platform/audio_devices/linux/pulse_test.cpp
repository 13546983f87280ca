/*
 * Runs the audio device layer against a live PulseAudio server and checks listing, capture, error
 * reporting and process lookup. The sound tests create a sink or microphone of their own, have a
 * ta::Player send a generated tone into it, and measure what comes back, mostly through
 * capture_left, by peak, pitch or amplitude. Those tests and the listing test hold a shared
 * ta::DefaultsLock while they run. The umask test instead rewrites the process environment, so it
 * joins its threads and restores the variables before it checks anything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio_devices/audio_devices.h"
#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"

namespace brisko::platform::audio_devices {
namespace {

namespace ta = brisko::testing::audio;
using namespace std::chrono_literals;

// Reads float stereo from a stream until `seconds` of audio arrived, skipping `skip` seconds
// at the start (the player's first buffers).
std::vector<float> capture_left(CaptureStream& stream, double seconds, double skip = 0.2) {
  // Returns fewer samples than asked for when the deadline passes first, so callers judge the
  // content and not the length. With seconds = 1.0 and skip = 0.2 at 48000 Hz it waits for 57600
  // frames, or 460800 bytes.
  std::vector<unsigned char> bytes;
  // Two channels of 4-byte floats; the stream must have been opened in that layout.
  const std::size_t frame = 8;
  const auto want = static_cast<std::size_t>((seconds + skip) * stream.spec().rate) * frame;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Packet p;
  while (bytes.size() < want && std::chrono::steady_clock::now() < deadline) {
    // Any other status adds nothing and the loop goes round again until the deadline.
    if (stream.read(p, 100ms) == ReadStatus::Data)
      bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
  }
  auto left = ta::left_of_stereo(bytes);
  // The min keeps the erase inside the vector when the capture came up short of the skipped part.
  const auto drop = std::min(left.size(), static_cast<std::size_t>(skip * stream.spec().rate));
  left.erase(left.begin(), left.begin() + static_cast<long>(drop));
  return left;
}

TEST(AudioDevicesTest, ListsOutputsAndMicrophonesWithDefaults) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  auto outputs = list_output_devices();
  ASSERT_TRUE(outputs) << outputs.error();
  auto rec =
      std::find_if(outputs->begin(), outputs->end(), [](auto& d) { return d.id == "recsink"; });
  ASSERT_NE(rec, outputs->end());
  EXPECT_EQ(rec->name, "RecSink");
  EXPECT_TRUE(rec->is_default);
  // Exactly one: a second device flagged as default would otherwise slip past the check on
  // recsink.
  EXPECT_EQ(std::count_if(outputs->begin(), outputs->end(), [](auto& d) { return d.is_default; }),
            1);

  auto inputs = list_input_devices();
  ASSERT_TRUE(inputs) << inputs.error();
  // PulseAudio exposes each sink's monitor as a source too, and these must not show up as
  // microphones.
  for (const auto& d : *inputs) EXPECT_FALSE(d.id.ends_with(".monitor")) << d.id;
  auto mic =
      std::find_if(inputs->begin(), inputs->end(), [](auto& d) { return d.id == "virtmic"; });
  ASSERT_NE(mic, inputs->end());
  EXPECT_EQ(mic->name, "VirtualMic");
  EXPECT_TRUE(mic->is_default);
  EXPECT_EQ(default_input_id().value(), std::optional<std::string>("virtmic"));
  EXPECT_EQ(default_output_id().value(), std::optional<std::string>("recsink"));
  EXPECT_EQ(default_output_rate().value(), 48000u);
}

// The process's umask as the kernel reports it, read without changing it.
mode_t umask_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Dropping the 6 characters of the label leaves a tab and octal digits. stoul skips the tab,
    // and base 8 turns "0022" into 022 (18 decimal).
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // No real umask equals this, since the kernel keeps only the 0777 bits.
  return 07777;
}

// Connections opened at once on several threads, found the way a desktop session finds the
// server (its socket in the runtime folder, no PULSE_SERVER) and with no cookie yet: the
// process's umask stays as it was all along, so files other threads create meanwhile keep the
// user's mode.
TEST(AudioDevicesTest, ConnectionsOpenedAtOnceLeaveTheUmaskAlone) {
  BRISKO_REQUIRE_PULSE();
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || !std::string_view(server).starts_with("unix:")) {
    GTEST_SKIP() << "needs the test services' PulseAudio socket";
  }
  // Cuts the 5 characters of "unix:" to leave the bare socket path.
  const std::string socket = std::string(server).substr(5);
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::create_directories(dir / "config");
  // libpulse looks for a socket called "native" in its runtime folder, so the link leads it to the
  // test server once PULSE_SERVER is unset.
  std::filesystem::create_symlink(socket, dir / "runtime" / "native");
  // The values are copied because pointers from getenv may go stale once the environment is
  // changed. The raw pointers are later only compared with null.
  const std::string saved_server = server;
  const char* saved_runtime = std::getenv("PULSE_RUNTIME_PATH");
  const std::string saved_runtime_text = saved_runtime != nullptr ? saved_runtime : "";
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_config_text = saved_config != nullptr ? saved_config : "";
  ::unsetenv("PULSE_SERVER");
  ::setenv("PULSE_RUNTIME_PATH", (dir / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  const mode_t before = umask_now();
  std::atomic<bool> done{false};
  std::atomic<int> changed{-1};
  // Polls during the whole run to catch a change that is undone before the end, which comparing
  // before and after would miss. -1 in `changed` means no other value was seen.
  std::thread watcher([&] {
    while (!done) {
      const mode_t now = umask_now();
      if (now != before) changed = static_cast<int>(now);
    }
  });
  std::atomic<int> listed{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 6; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        if (list_input_devices()) ++listed;
        if (list_output_devices()) ++listed;
      }
    });
  }
  for (auto& t : openers) t.join();
  // Set only after every opener has joined, so the watcher covers all the connections.
  done = true;
  watcher.join();
  const mode_t after = umask_now();

  ::setenv("PULSE_SERVER", saved_server.c_str(), 1);
  // A variable that was not set before is removed again, not left as an empty string. No thread of
  // this test is running by now, so nothing here reads the environment while it changes.
  if (saved_runtime != nullptr)
    ::setenv("PULSE_RUNTIME_PATH", saved_runtime_text.c_str(), 1);
  else
    ::unsetenv("PULSE_RUNTIME_PATH");
  if (saved_config != nullptr)
    ::setenv("XDG_CONFIG_HOME", saved_config_text.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  // 6 threads x 8 rounds x 2 listings = 96. Without this check the umask could look untouched
  // simply because no connection was made.
  EXPECT_EQ(listed, 96) << "the connections did not reach the server";
  EXPECT_EQ(after, before) << std::oct << "umask 0" << after << " after, 0" << before << " before";
  EXPECT_EQ(changed, -1) << std::oct << "umask seen at 0" << changed;
  // What libpulse made in the meantime is still owner-only: it asks for those modes itself.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config" / "pulse" / "cookie").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "config" / "pulse").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AudioDevicesTest, MonitorOfAnOutputCapturesWhatPlays) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("monitored");
  ASSERT_TRUE(sink.ok());
  auto stream = open_output_monitor(sink.name(), std::nullopt);
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ((*stream)->spec().rate, 48000u);
  EXPECT_EQ((*stream)->spec().channels, 2);
  ta::Player player(ta::make_tone(dir.path(), 440, 20, -6), sink.name());
  // Wait for the tone, then measure one second of it.
  std::vector<float> left;
  // The player starts on its own time, so short 0.1 s captures repeat until one is loud. The 0.1
  // threshold is -20 dB, well under the tone's peak of about 0.5 (-6 dB).
  ASSERT_TRUE(ta::wait_until(
      [&] {
        left = capture_left(**stream, 0.1, 0);
        return ta::peak(left) > 0.1;
      },
      60s));
  left = capture_left(**stream, 1.0, 0);
  // One dB either way accepts peaks from about 0.45 to 0.56.
  EXPECT_NEAR(ta::to_db(ta::peak(left)), -6.0, 1.0);
  EXPECT_NEAR(ta::zero_crossing_frequency(left, 48000), 440, 10);
}

TEST(AudioDevicesTest, PlayingStreamCaptureHearsOnlyThatApplication) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnSink sink("apps");
  // Both players share one sink, so a capture of the sink's monitor would hold both tones; only a
  // capture of the single stream can pass.
  ta::Player wanted(ta::make_tone(dir.path(), 1000, 20, -6), sink.name());
  ta::Player other(ta::make_tone(dir.path(), 300, 20, -6), sink.name());
  std::optional<std::uint32_t> index;
  ASSERT_TRUE(ta::wait_until(
      [&] {
        auto streams = list_playing_streams();
        // A failed listing counts as not yet and is tried again, as is one where the player's
        // stream has not appeared.
        if (!streams) return false;
        for (const auto& s : *streams) {
          if (s.process_id == static_cast<std::uint32_t>(wanted.pid())) index = s.index;
        }
        return index.has_value();
      },
      60s));
  auto stream = open_playing_stream(*index, SampleSpec{SampleFormat::F32, 48000, 2});
  ASSERT_TRUE(stream) << stream.error().text;
  auto left = capture_left(**stream, 1.0);
  // The wanted tone peaks near 0.5, so 0.3 leaves room for loss, while 0.01 for the other tone is
  // -40 dB.
  EXPECT_GT(ta::amplitude_at(left, 1000, 48000), 0.3);
  EXPECT_LT(ta::amplitude_at(left, 300, 48000), 0.01);
}

TEST(AudioDevicesTest, CaptureFailsWithTheDeviceGoneTextWhenItsDeviceIsRemoved) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("gone_soon");
  ASSERT_TRUE(sink.ok());
  auto watch = watch_changes();
  ASSERT_TRUE(watch) << watch.error();
  auto stream = open_output_monitor(sink.name(), std::nullopt);
  ASSERT_TRUE(stream) << stream.error().text;
  (void)(*watch)->wait_for_change(0ms);
  sink.unload();
  Packet p;
  ReadStatus status = ReadStatus::TimedOut;
  // Reads may still deliver audio or time out before the removal is noticed, so they repeat until
  // one reports Failed.
  ASSERT_TRUE(ta::wait_until(
      [&] { return (status = (*stream)->read(p, 10ms)) == ReadStatus::Failed; }, 60s));
  EXPECT_NE((*stream)->error().find("no longer available"), std::string::npos)
      << (*stream)->error();
  EXPECT_EQ((*stream)->error_kind(), DeviceErrorKind::DeviceGone);
  EXPECT_TRUE((*watch)->wait_for_change(60s));
  // Opening by the name of a removed sink must give the same error kind as losing it during
  // capture.
  auto again = open_output_monitor(sink.name(), std::nullopt);
  EXPECT_FALSE(again);
  // EXPECT_FALSE does not end the test, so the error is read only when there is one.
  if (!again) {
    EXPECT_EQ(again.error().kind, DeviceErrorKind::DeviceGone) << again.error().text;
  }
}

// A remapped source passes its master's chunks on, down to single frames; readers still get
// whole 10 ms steps, which per-10-ms processing (noise suppression) relies on.
TEST(AudioDevicesTest, MicrophonePacketsAreWholeTenMillisecondSteps) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::TempDir dir;
  ta::OwnMic mic("steps");
  ASSERT_TRUE(mic.ok());
  ta::Player tone(ta::make_tone(dir.path(), 440, 30, -6), mic.feed());
  for (const std::uint32_t rate : {48000u, 44100u}) {
    auto stream = open_input(mic.name(), SampleSpec{SampleFormat::F32, rate, 2});
    ASSERT_TRUE(stream) << stream.error().text;
    // Bytes in 10 ms of float stereo: 480 frames or 3840 bytes at 48000 Hz, 441 frames or 3528
    // bytes at 44100 Hz.
    const std::size_t step = rate / 100 * 8;
    std::size_t bytes = 0;
    Packet p;
    // Half a second of audio, which is 50 steps at either rate.
    while (bytes < rate * 8 / 2) {
      ASSERT_NE((*stream)->read(p, 5s), ReadStatus::Failed) << (*stream)->error();
      ASSERT_EQ(p.bytes.size() % step, 0u) << p.bytes.size() << " bytes at " << rate << " Hz";
      bytes += p.bytes.size();
    }
    // Reading 440 Hz at both rates shows that the regrouped packets still carry the real signal at
    // the right pitch.
    auto left = capture_left(**stream, 0.3, 0);
    EXPECT_NEAR(ta::zero_crossing_frequency(left, rate), 440, 10) << rate;
  }
}

TEST(AudioDevicesTest, ProcessTreeFollowsChildren) {
  const auto self = own_process_id();
  auto snapshot = process_snapshot();
  auto me =
      std::find_if(snapshot.begin(), snapshot.end(), [&](auto& p) { return p.process_id == self; });
  ASSERT_NE(me, snapshot.end());
  EXPECT_FALSE(me->name.empty());
  brisko::testing::TempDir dir;
  ta::Player child(dir.path() / "missing.wav");  // a child of ours, whatever it plays
  auto tree = process_tree(self, true);
  EXPECT_NE(std::find(tree.begin(), tree.end(), static_cast<std::uint32_t>(child.pid())),
            tree.end());
  // Without descendants the answer is the process alone, even though a child was started above.
  EXPECT_EQ(process_tree(self, false), std::vector<std::uint32_t>{self});
}

}  // namespace
}  // namespace brisko::platform::audio_devices
