#include "src/audio/commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "foundation/events.h"
#include "foundation/ipc/router.h"
#include "foundation/runtime.h"
#include "src/audio/audio.h"
#include "src/lib/typed_events/typed_events.h"
#include "tests/support/event_recorder.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/sound/audio_testing.h"
#include "tests/support/sound/log_file.h"

namespace brisko::audio {
namespace {

namespace ta = brisko::testing::audio;
using namespace std::chrono_literals;
using nlohmann::json;

// The events kept, with the levels of one kind read out.
class Recorder : public brisko::testing::EventRecorder {
 public:
  std::vector<double> levels(const std::string& name) const {
    std::vector<double> out;
    for (const auto& p : payloads(name)) out.push_back(p.get<double>());
    return out;
  }
};

class AudioCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime::start(2);
    lib::mount_events(lib::build_event_collection());
  }
  void SetUp() override {
    register_audio_commands(table);
    register_audio_states(states);
    previous = events::set_sink(recorder);
  }
  void TearDown() override { events::set_sink(previous); }

  ipc::Reply call(std::string_view name, json args = json::object()) {
    return ipc::call(table, states, app, name, std::move(args), 60s);
  }
  // The last level of `event` once `count` of them arrived.
  std::optional<double> settled_level(const std::string& event, std::size_t count = 30) {
    recorder->clear();
    if (!ta::wait_until([&] { return recorder->levels(event).size() >= count; }, 60s))
      return std::nullopt;
    return recorder->levels(event).back();
  }
  // Waits until `event` reports `expected` dB (within `tolerance`) for three events in a row.
  bool reaches_level(const std::string& event, double expected, double tolerance = 1.0) {
    recorder->clear();
    return ta::wait_until(
        [&] {
          auto l = recorder->levels(event);
          if (l.size() < 3) return false;
          for (std::size_t i = l.size() - 3; i < l.size(); ++i) {
            if (std::fabs(l[i] - expected) > tolerance) return false;
          }
          return true;
        },
        60s);
  }

  // A feed held on `mic` while `next` plays a tone; then `mic` goes away.
  void hold_then_unplug(ta::OwnMic& mic, const ta::OwnMic& next, std::optional<ta::Player>& tone) {
    ASSERT_TRUE(mic.ok());
    ASSERT_TRUE(next.ok());
    tone.emplace(ta::make_tone(dir.path(), 440, 60, -6), next.feed());
    ASSERT_TRUE(call("set_mic_input", {{"label", mic.name()}}).ok);
    ASSERT_TRUE(settled_level("audio-input-level-change", 5).has_value());
    mic.unload();
  }

  ipc::CommandTable table;
  ipc::StateStore states;
  std::shared_ptr<ipc::AppHandle> app = std::make_shared<ipc::AppHandle>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<events::Sink> previous;
  brisko::testing::TempDir dir;
};

TEST_F(AudioCommands, ListsMicrophonesOutputsAndRate) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  auto mics = call("list_audio_devices");
  ASSERT_TRUE(mics.ok) << mics.text;
  auto names = json::parse(mics.text);
  EXPECT_NE(std::find(names.begin(), names.end(), "VirtualMic"), names.end()) << mics.text;
  for (const auto& n : names)
    EXPECT_EQ(n.get<std::string>().find("Monitor of"), std::string::npos) << n;

  auto outputs = call("list_audio_output_devices");
  ASSERT_TRUE(outputs.ok) << outputs.text;
  auto list = json::parse(outputs.text);
  EXPECT_NE(std::find(list.begin(), list.end(),
                      json{{"id", "recsink"}, {"name", "RecSink"}, {"is_default", true}}),
            list.end())
      << outputs.text;
  EXPECT_EQ(outputs.text.find("{\"id\""), 1u);  // keys in order: id, name, is_default

  auto rate = call("get_default_output_sample_rate");
  ASSERT_TRUE(rate.ok) << rate.text;
  EXPECT_EQ(rate.text, "48000");
  EXPECT_EQ(call("get_mic_waveforms").text, "[]");
  EXPECT_EQ(call("get_system_audio_waveforms").text, "[]");
}

TEST_F(AudioCommands, AudioProcessesNamesThePlayerAndNotThisProgram) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("listed");
  ta::Player player(ta::make_tone(dir.path(), 440, 30, -20), sink.name());
  json list;
  ASSERT_TRUE(ta::wait_until(
      [&] {
        auto r = call("get_audio_processes");
        if (!r.ok) return false;
        list = json::parse(r.text);
        return std::any_of(list.begin(), list.end(),
                           [&](const json& p) { return p["process_id"] == player.pid(); });
      },
      60s))
      << list.dump();
  for (const auto& p : list) {
    EXPECT_NE(p["process_id"], getpid());
    EXPECT_GT(p["process_id"].get<std::uint32_t>(), 1u);
    if (p["process_id"] == player.pid()) {
      EXPECT_EQ(p, (json{{"process_id", player.pid()},
                         {"process_name", "paplay"},
                         {"display_name", "paplay"},
                         {"has_audio", true}}));
    }
  }
}

// Processes start and end all the time (a loop of short children and short sound streams):
// every call answers, and every call made while the player plays lists it. LeakSanitizer checks
// that no folder handle of /proc is left open by a reading that met a vanished process.
TEST_F(AudioCommands, AudioProcessesUnderProcessChurnNeverFail) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("churn");
  const auto blip = ta::make_tone(dir.path(), 880, 0.05, -30);
  brisko::testing::ProcessChurn churn([&] {
    ta::Player short_stream(blip, sink.name());
    std::this_thread::sleep_for(30ms);
  });
  ASSERT_TRUE(churn.wait_for(100)) << "the processes did not come and go";
  ta::Player player(ta::make_tone(dir.path(), 440, 30, -20), sink.name());
  auto lists_player = [&](const ipc::Reply& r) {
    if (!r.ok) return false;
    const auto list = json::parse(r.text);
    return std::any_of(list.begin(), list.end(),
                       [&](const json& p) { return p["process_id"] == player.pid(); });
  };
  ASSERT_TRUE(ta::wait_until([&] { return lists_player(call("get_audio_processes")); }, 60s));
  // The player's 30 s of sound outlast the calls made in the 20 s after it was first listed,
  // however few of them a busy machine makes.
  const auto listed_at = std::chrono::steady_clock::now();
  int calls = 0;
  for (; calls < 60 && std::chrono::steady_clock::now() < listed_at + 20s; ++calls) {
    auto r = call("get_audio_processes");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(lists_player(r)) << "call " << calls << ": " << r.text;
  }
  EXPECT_GT(calls, 0);
}

TEST(AudioProcessesRule, SortsDeduplicatesAndExcludes) {
  const auto list = audio_processes_from(
      {10, 11, 12, 1, 99}, {{12, "b.exe"}, {10, "a"}, {11, "A.EXE"}, {1, "init"}, {99, "me"}}, 99);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.EXE", "a", "b"}));
}

TEST_F(AudioCommands, MicrophoneInputDrivesTheLevelMeter) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnMic mic("metermic");
  ASSERT_TRUE(mic.ok());
  ta::Player tone(ta::make_tone(dir.path(), 440, 30, -6), mic.feed());
  auto started = call("set_mic_input", {{"label", mic.name()}});
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_TRUE(reaches_level("audio-input-level-change", -6.0));

  // Switching to the same device answers with its configuration; an unknown one is refused
  // and the old feed stays.
  EXPECT_TRUE(call("set_mic_input", {{"label", mic.name()}}).ok);
  auto unknown = call("set_mic_input", {{"label", "No Such Mic"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "Device unreachable: No Such Mic");
  EXPECT_TRUE(settled_level("audio-input-level-change").has_value());

  EXPECT_TRUE(call("set_mic_input", {{"label", nullptr}}).ok);
  auto none = call("set_mic_input", {{"label", "No Such Mic"}});
  EXPECT_EQ(none.text, "Device unreachable: No Such Mic");
  EXPECT_TRUE(call("set_mic_input").ok);  // no label, nothing held
}

// A held feed whose microphone went away answers no switch: the command says so instead of
// waiting, the state stays usable, and dropping the feed lets a new one start.
TEST_F(AudioCommands, SwitchOfAStoppedFeedIsAnErrorAndTheStateStaysUsable) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::LogFile log;
  ta::OwnMic mic("stoppedmic");
  ta::OwnMic next("nextmic");
  std::optional<ta::Player> tone;
  ASSERT_NO_FATAL_FAILURE(hold_then_unplug(mic, next, tone));
  ASSERT_TRUE(ta::wait_until([&] { return log.count("停止麦克风捕获") > 0; }, 60s)) << log.text();

  auto refused = call("set_mic_input", {{"label", next.name()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Any error: Failed to receive switch response");
  // The state lock was let go: another command that takes it runs.
  EXPECT_TRUE(call("set_system_audio_preview").ok);

  EXPECT_TRUE(call("set_mic_input", {{"label", nullptr}}).ok);
  ASSERT_TRUE(call("set_mic_input", {{"label", next.name()}}).ok);
  EXPECT_TRUE(reaches_level("audio-input-level-change", -6.0));
  EXPECT_TRUE(call("set_mic_input", {{"label", nullptr}}).ok);
}

// While the feed retries a microphone that went away it still takes a switch: the command is
// answered at once and the meter follows the new microphone.
TEST_F(AudioCommands, SwitchWhileTheLostMicrophoneIsRetriedMovesToTheNewOne) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  brisko::testing::LogFile log;
  ta::OwnMic mic("retriedmic");
  ta::OwnMic next("takenmic");
  std::optional<ta::Player> tone;
  ASSERT_NO_FATAL_FAILURE(hold_then_unplug(mic, next, tone));
  ASSERT_TRUE(ta::wait_until([&] { return log.count("⚠️ 麦克风设备已断开") > 0; }, 60s))
      << log.text();
  auto moved = call("set_mic_input", {{"label", next.name()}});
  EXPECT_TRUE(moved.ok) << moved.text;
  EXPECT_TRUE(reaches_level("audio-input-level-change", -6.0));
  EXPECT_TRUE(call("set_mic_input", {{"label", nullptr}}).ok);
}

TEST_F(AudioCommands, SystemAndApplicationPreviewsSendTheirLevels) {
  BRISKO_REQUIRE_PULSE();
  ta::DefaultsLock defaults(ta::DefaultsLock::Mode::Shared);
  ta::OwnSink sink("preview");
  ta::Player wanted(ta::make_tone(dir.path(), 1000, 30, -6), sink.name());
  ASSERT_TRUE(call("set_system_audio_preview", {{"deviceId", sink.name()}}).ok);
  EXPECT_TRUE(reaches_level("audio-system-level-change", -9.0));  // RMS of a -6 dBFS sine
  ASSERT_TRUE(call("set_system_audio_preview", {{"deviceId", nullptr}}).ok);

  ta::Player other(ta::make_tone(dir.path(), 300, 30, -20), sink.name());
  ASSERT_TRUE(call("set_app_audio_preview", {{"processId", other.pid()}}).ok);
  // That application only, not the louder one.
  EXPECT_TRUE(reaches_level("audio-app-level-change", -23.0, 1.5));
  EXPECT_LT(recorder->levels("audio-app-level-change").back(), -20.0);
  ASSERT_TRUE(call("set_app_audio_preview", {{"processId", nullptr}}).ok);

  // A device that does not exist: null, and no events.
  ASSERT_TRUE(call("set_system_audio_preview", {{"deviceId", "no_such_sink"}}).ok);
  recorder->clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(recorder->levels("audio-system-level-change").empty());
  ASSERT_TRUE(call("set_system_audio_preview").ok);
}

}  // namespace
}  // namespace brisko::audio
