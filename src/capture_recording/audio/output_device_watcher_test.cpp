#include "src/capture_recording/audio/output_device_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"

namespace brisko::capture_recording {
namespace {

namespace ta = brisko::testing::audio;
using namespace std::chrono_literals;

std::string default_sink() {
  auto out = ta::pactl({"get-default-sink"});
  return out ? out->substr(0, out->find('\n')) : std::string();
}

TEST(OutputDeviceWatcherTest, CallsBackOnceForEachNewDefaultOutput) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Exclusive);
  const std::string original = default_sink();
  ta::OwnSink first("watch_first"), second("watch_second");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(ta::pactl({"set-default-sink", first.name()}));

  std::atomic<int> calls{0};
  OutputDeviceWatcher watcher;
  watcher.start([&] { ++calls; });
  // Changes that leave the default where it was are not changes of the default.
  ta::OwnSink unrelated("watch_unrelated");
  ASSERT_TRUE(ta::pactl({"set-default-sink", first.name()}));

  ASSERT_TRUE(ta::pactl({"set-default-sink", second.name()}));
  EXPECT_TRUE(ta::wait_until([&] { return calls.load() == 1; }, 60s));
  // Unloading the default output makes the server pick another one: that is a change too.
  second.unload();
  EXPECT_TRUE(ta::wait_until([&] { return calls.load() == 2; }, 60s)) << calls.load();
  EXPECT_NE(default_sink(), second.name());

  watcher.stop();
  ASSERT_TRUE(ta::pactl({"set-default-sink", first.name()}));
  (void)ta::pactl({"set-default-sink", original.empty() ? "recsink" : original});
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace brisko::capture_recording
