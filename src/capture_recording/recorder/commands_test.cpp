/*
 * Tests the recording commands from the outside: command lines go to another process, and the
 * replies, the error output and the finished file are checked. The first test sends a whole script
 * at once and compares the replies by position; the other two send a start, wait for proof that it
 * took effect, and then take away the X server or send a signal. Each test ends by probing the
 * file, since a recording counts as finished only when it can be played. The files go into
 * temporary directories, and the tests need a running X server.
 */
#include "src/capture_recording/recorder/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/process.h"
#include "tests/support/invoke_session.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/two_monitor_x.h"

namespace rec = brisko::capture_recording::recorder;

namespace {

using brisko::testing::playback_streams;

}  // namespace

// One script covers the stops without a recording, a start, a stop with a wrong id, the right
// stop, the mute switch and a merge of nothing. Replies are matched by position, so adding or
// moving a command shifts the indexes below.
TEST(RecordingCommands, ARecordingStartedOnOneLineIsStoppedByALaterOne) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  brisko::testing::TempDir dir;
  const std::string out = (dir / "invoke.mp4").string();
  std::ostringstream lines;
  lines
      << "is_recording {}\n"
      << "stop_screen_recording {}\n"
      << "stop_window_recording {}\n"
      << R"(start_recording {"inputs": {"capture_target": {"variant": "screen", "id": 0}, )"
      << R"("mode": "instant", "recording_settings": {"video": {"frame_rate": 15, )"
      << R"("quality": "web", "preset": "ultrafast"}, "audio": {"sample_rate": 48000, )"
      << R"("bitrate": 128}}}, "outputPath": ")" << out << R"(", "recordingId": "r1"})"
      << "\n"
      << "is_recording {}\n"
      << "sleep 1.5\n"
      << R"(stop_recording_with_id {"recordingId": "other"})"
      << "\n"
      << "is_recording {}\n"
      << R"(stop_recording {"recordingId": "r1"})"
      << "\n"
      << "is_recording {}\n"
      << "play_start_recording_sound {}\n"
      << "stop_microphone_capture {}\n"
      << "is_microphone_muted {}\n"
      << "start_microphone_capture {}\n"
      << "is_microphone_muted {}\n"
      << "get_windows_version {}\n"
      << R"(merge_video_segments {"segments": [], "outputPath": "/tmp/x.mp4", "outputFormat": "mp4"})"
      << "\n"
      << "sleep 1\n";  // the sounds play on before the process ends
  // The start and stop sounds, seen as playback streams while the commands run.
  std::set<std::string> heard;
  // The listener thread is the sole user of the set until it is joined; this flag is the one thing
  // both threads touch meanwhile, hence the atomic.
  std::atomic<bool> done{false};
  std::thread listen([&] {
    while (!done) {
      heard.merge(playback_streams());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  auto r = brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string()},
                                lines.str());
  // The flag must be set before the join, or the listener would loop forever; the set is read only
  // after the join.
  done = true;
  listen.join();
  // The set keeps each stream name once, so a count of 1 means the sound was heard at least once,
  // not exactly once.
  EXPECT_EQ(heard.count("recording started"), 1u);
  EXPECT_EQ(heard.count("recording stopped"), 1u);
  std::vector<std::string> replies;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) replies.push_back(line);
  // The script has 18 lines, but the two sleeps give no reply, which leaves 16. The assertion
  // stops the test before a missing reply could be indexed.
  ASSERT_EQ(replies.size(), 16u) << r.out << r.err;
  EXPECT_EQ(replies[0], R"({"ok":false})");
  // With no recording running the quick stop is an error.
  EXPECT_EQ(replies[1], R"({"error":"没有正在进行的录制"})");
  EXPECT_EQ(replies[2], R"({"error":"没有找到录制状态"})");
  EXPECT_EQ(replies[3], R"({"ok":null})");
  EXPECT_EQ(replies[4], R"({"ok":true})");
  // A stop with an unknown id still answers ok; the is_recording reply after it shows that the
  // recording goes on.
  EXPECT_EQ(replies[5], R"({"ok":null})");
  EXPECT_EQ(replies[6], R"({"ok":true})") << "another id stops nothing";
  EXPECT_EQ(replies[7], R"({"ok":null})");
  EXPECT_EQ(replies[8], R"({"ok":false})");
  EXPECT_EQ(replies[9], R"({"ok":null})");
  EXPECT_EQ(replies[10], R"({"ok":null})");
  // The mute flag reads true after stop_microphone_capture and false again after
  // start_microphone_capture, although no recording is running by then.
  EXPECT_EQ(replies[11], R"({"ok":true})");
  EXPECT_EQ(replies[12], R"({"ok":null})");
  EXPECT_EQ(replies[13], R"({"ok":false})");
  const auto version = nlohmann::json::parse(replies[14]);
  EXPECT_EQ(version["ok"]["full_version"], "22631.4460") << "the default, which passes the gate";
  EXPECT_EQ(version["ok"].size(), 6u);
  EXPECT_EQ(replies[15], R"({"error":"没有视频片段需要合成"})");
  EXPECT_NE(r.err.find("event recording-stopped \"r1\""), std::string::npos);
  const auto probe = brisko::testing::ffprobe(out);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["width"], 1920);
}

// The X server goes away during a recording: the file is finished and plays, the recording's
// state says it is over, the pages get the capture's fatal-error event, and a stop answers
// without error.
TEST(RecordingCommands, ALostXServerEndsTheRecordingAndTellsThePages) {
  BRISKO_REQUIRE_X11();
  brisko::testing::TwoMonitorX x;
  ASSERT_TRUE(x.ok());
  // Switched before the session starts, so that the recording runs on the server this test kills
  // and not on the one the tests were started under.
  x.use_as_display();
  brisko::testing::TempDir dir;
  const std::string out = (dir / "lost.mp4").string();
  brisko::testing::InvokeSession invoke;
  ASSERT_TRUE(invoke.started()) << invoke.error();
  std::ostringstream start;
  start << R"(start_recording {"inputs": {"capture_target": {"variant": "screen", "id": 0}, )"
        << R"("mode": "instant", "recording_settings": {"video": {"frame_rate": 15, )"
        << R"("quality": "web", "preset": "ultrafast"}, "audio": {"sample_rate": 48000, )"
        << R"("bitrate": 128}}}, "outputPath": ")" << out << R"("})";
  ASSERT_EQ(invoke.line(start.str()), (nlohmann::json{{"ok", nullptr}})) << invoke.err();
  // The server goes once the recording writes its file (the encoder has its first picture).
  ASSERT_TRUE(invoke.wait_for_err("✅ 编码器初始化成功")) << invoke.err();
  x.kill_server();
  EXPECT_TRUE(invoke.wait_for_err("event recording-capture-fatal-error null")) << invoke.err();
  // The recording ends on its own some time after the event, so the state is polled rather than
  // read once.
  EXPECT_TRUE(invoke.wait_until([&] {
    return invoke.call("is_recording") == nlohmann::json{{"ok", false}};
  })) << "the recording is over\n"
      << invoke.err();
  // No recording is running any more, yet the stop answers ok, unlike stop_screen_recording in the
  // first test, which had no recording before it.
  EXPECT_EQ(invoke.call("stop_recording"), (nlohmann::json{{"ok", nullptr}})) << invoke.err();
  EXPECT_EQ(invoke.call("is_recording"), (nlohmann::json{{"ok", false}}));
  EXPECT_EQ(invoke.finish(), 0) << invoke.err();
  // What was recorded before the loss is kept in a file that plays.
  const auto probe = brisko::testing::ffprobe(out);
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
}

// SIGTERM, SIGINT or SIGHUP while brisko-invoke records: the recording is stopped with the
// waiting stop and its file is finished before the process ends, with the signal's exit code.
TEST(RecordingCommands, ATerminationSignalFinishesTheRecordingsFile) {
  BRISKO_REQUIRE_X11();
  BRISKO_REQUIRE_PULSE();
  // Each signal gets its own directory and process, so a file left by one round cannot satisfy the
  // next.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    brisko::testing::TempDir dir;
    const std::string out = (dir / "signal.mp4").string();
    brisko::process::SpawnOptions options;
    options.stdin_mode = brisko::process::StdinMode::Pipe;
    auto child = brisko::process::Child::spawn(
        {(brisko::testing::build_dir() / "brisko-invoke").string()}, std::move(options));
    ASSERT_TRUE(child) << child.error();
    std::ostringstream lines;
    lines << R"(start_recording {"inputs": {"capture_target": {"variant": "screen", "id": 0}, )"
          << R"("mode": "instant", "recording_settings": {"video": {"frame_rate": 15, )"
          << R"("quality": "web", "preset": "ultrafast"}, "audio": {"sample_rate": 48000, )"
          << R"("bitrate": 128}}}, "outputPath": ")" << out << R"("})"
          << "\n";
    // No stop command follows the start, so the signal is what has to end the recording.
    ASSERT_TRUE(child->write_stdin(lines.str()));
    // The reply to the start, then two seconds of recording.
    std::string replies;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reply may arrive in pieces, so they are collected up to the line break. After 30 seconds
    // without one the loop ends and the comparison below fails with the error output.
    while (replies.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      replies += child->take_stdout();
    }
    ASSERT_EQ(replies, "{\"ok\":null}\n") << child->take_stderr();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    child->kill(signal);
    const auto status = child->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running after the signal";
    // The shell's convention for a process ended by a signal: 143 for SIGTERM, 130 for SIGINT and
    // 129 for SIGHUP.
    EXPECT_EQ(status->code, 128 + signal) << strsignal(signal);
    const auto probe = brisko::testing::ffprobe(out);
    ASSERT_TRUE(probe.is_object()) << strsignal(signal) << ": no playable file\n"
                                   << child->take_stderr();
    EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
    // ffprobe gives the duration as text. Two seconds were recorded after the reply; half a second
    // is allowed for what is lost at either end.
    EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 1.5) << strsignal(signal);
  }
}
