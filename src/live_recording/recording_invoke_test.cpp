// Live recording end to end through brisko-invoke (the program's router, with the ffmpeg beside
// it): a local fake of Bilibili's play-info API names a local FLV stream, which the recorder
// records, picks up again when it ends and comes back, and remuxes to MP4.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "foundation/process.h"
#include "src/live_recording/recorder.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/invoke_session.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"

namespace {

using brisko::live_recording::testing::FakeAnswer;
using brisko::live_recording::testing::FakeHttpServer;
using brisko::live_recording::testing::SeenRequest;
using nlohmann::json;
namespace fs = std::filesystem;

// The masking check in the first test searches the output for "very-secret", a part of this value.
// A new value must keep that part, or the check would pass whatever is printed.
constexpr const char* kSecretCookie = "SESSDATA=very-secret-7f3a";

// Reads in binary mode so that the FLV bytes arrive unchanged. A file that cannot be opened gives
// an empty string, not an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json play_info(const std::string& stream_base) {
  // The pairs inside become one object, since each is a string with a value; json::array keeps the
  // braces around them a list of one element.
  json url_info = json::array({{{"host", stream_base}, {"extra", "?token=1"}}});
  json codec = json::array({{{"base_url", "/live.flv"}, {"url_info", url_info}}});
  json format = json::array({{{"format_name", "ts"}, {"codec", codec}}});
  return {{"code", 0},
          {"data",
           {{"playurl_info", {{"playurl", {{"stream", json::array({{{"format", format}}})}}}}}}}};
}

// Gives each test its own configuration home, output folder and broadcast. The program is started
// as a child process and inherits the changed environment, so what point_at writes under the
// temporary folder is what it finds.
class LiveRecordingInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset and empty are both kept as "", and TearDown unsets the variable for either.
    old_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    fs::create_directories(dir_ / "out");
    // A 3-second FLV of moving picture and sound, the "broadcast".
    auto made = brisko::testing::run({"ffmpeg",
                                      "-v",
                                      "error",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=s=320x240:r=25:d=3",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=f=440:d=3",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-g",
                                      "25",
                                      "-c:a",
                                      "aac",
                                      "-shortest",
                                      "-f",
                                      "flv",
                                      (dir_ / "source.flv").string()});
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on with an
    // empty broadcast when FFmpeg cannot make one.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    source_ = read(dir_ / "source.flv");
  }
  void TearDown() override {
    if (old_config_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
    }
  }
  // Has to run before the program under test is started, so that the file is there to be read. The
  // stream is a temporary and closes at the end of the statement, which leaves the file complete
  // on return.
  void point_at(const FakeHttpServer& api) {
    fs::create_directories(dir_ / "config" / "brisko-ravo");
    std::ofstream(dir_ / "config" / "brisko-ravo" / "live_recording.json")
        << json{{"bilibiliApiBase", api.base()}}.dump();
  }
  // The settings the tests vary. The id "room-1" is what the stop and get commands name. An
  // interval of 1 second is the shortest one accepted and keeps the wait between two checks small.
  // The date and time in the file name give two recordings of the same task different files.
  json config(bool convert) const {
    return {{"id", "room-1"},
            {"title", "show"},
            {"roomUrl", "https://live.bilibili.com/4242"},
            {"filename", "{title}_{date}_{time}"},
            {"directory", (dir_ / "out").string()},
            {"interval", 1},
            {"line", 5},
            {"status", "not_started"},
            {"cookie", kSecretCookie},
            {"convertToMP4", convert}};
  }
  // Feeds the lines to the program as its standard input and returns once it has ended. A command
  // gives one reply line on the standard output, in order, and a "sleep" line gives none; the
  // tests index the replies by that count. Events and progress lines are found in err.
  brisko::testing::RunOutput invoke(const std::string& lines) {
    return brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string()}, lines);
  }
  // Lists the PIDs in the order their start was printed, including those of processes that have
  // ended since. It depends on the wording of the recorder's line: if that changes, the list is
  // empty and the tests that wait for a PID fail.
  static std::vector<int> started_pids(const std::string& err) {
    std::vector<int> pids;
    std::regex re("FFmpeg 进程已启动，PID: ([0-9]+)");
    for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it)
      pids.push_back(std::stoi((*it)[1]));
    return pids;
  }
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not yet reaped still counts as existing.
  static bool alive(int pid) { return ::kill(pid, 0) == 0; }
  // The broadcast, sent over `spread` as a stream, and the play-info API that names it (answering
  // after `lookup`); the recorder is pointed at that API.
  void serve_broadcast(std::chrono::milliseconds spread,
                       std::chrono::milliseconds lookup = std::chrono::milliseconds(0)) {
    // Every request gets the whole source again from its start. That is how a broadcast that has
    // ended "comes back" when the recorder connects a second time.
    stream_.emplace([this, spread](const SeenRequest&) {
      return FakeAnswer{200, "video/x-flv", source_, std::chrono::milliseconds(0), spread};
    });
    // The stream server must exist first, because this handler asks it for its address on each
    // lookup.
    api_.emplace([this, lookup](const SeenRequest&) {
      return FakeAnswer{200, "application/json", play_info(stream_->base()).dump(), lookup};
    });
    point_at(*api_);
  }

  brisko::testing::TempDir dir_;
  std::string old_config_;
  std::string source_;
  // The order of these members matters: they are destroyed from the last to the first, so the API
  // server goes before the stream server its handler reads, and both go before source_ and dir_.
  std::optional<FakeHttpServer> stream_;
  std::optional<FakeHttpServer> api_;
};

TEST_F(LiveRecordingInvoke, RecordsPicksUpAgainAndRemuxesWithTheTasksHeaders) {
  // The 3 seconds of material are sent within 2.5 seconds and the connection then ends, so the
  // first recording finishes by itself and the loop has to look the room up again.
  serve_broadcast(std::chrono::milliseconds(2500));
  brisko::testing::RunOutput r;
  {
    // A session that stays open lets the test act on what it sees, where a fixed sleep would
    // depend on the speed of the machine.
    brisko::testing::InvokeSession invoke;
    ASSERT_TRUE(invoke.started()) << invoke.error();
    EXPECT_EQ(invoke.call("start_live_recording_task", {{"config", config(true)}}),
              json({{"ok", nullptr}}));
    // The broadcast ends once and the recorder picks it up again: the first recording is
    // remuxed, and the second FFmpeg has written pictures before it is stopped.
    EXPECT_TRUE(invoke.wait_until([&] {
      if (started_pids(invoke.err()).size() < 2) return false;
      bool remuxed = false, recording = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_ / "out", ec)) {
        remuxed = remuxed || e.path().extension() == ".mp4";
        // The remux deletes FLV files while this loop looks at them. A failed file_size returns
        // the largest possible number, which is above 20000, so without the test of ec a vanished
        // file would count as a running recording.
        recording = recording ||
                    (e.path().extension() == ".flv" && fs::file_size(e.path(), ec) > 20000 && !ec);
      }
      return remuxed && recording;
    })) << invoke.err();
    EXPECT_EQ(invoke.call("stop_live_recording_task", {{"taskId", "room-1"}}),
              json({{"ok", nullptr}}));
    // Without an exit code the value becomes -1 and fails the check below. The error output is
    // read after finish, so that it includes the lines printed while the stopped recording is
    // completed.
    r.exit_code = invoke.finish().value_or(-1);
    r.err = invoke.err();
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The event is compared as text, so the order of its keys counts: status comes before taskId.
  EXPECT_NE(
      r.err.find(
          "event live-recording-status-change {\"status\":\"recording\",\"taskId\":\"room-1\"}"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("event live-recording-progress"), std::string::npos);
  EXPECT_EQ(r.err.find("very-secret"), std::string::npos) << "the cookie is never printed";
  // Shows that the headers were printed at all; otherwise the search for the secret above would
  // succeed on output that never mentions a cookie.
  EXPECT_NE(r.err.find("Cookie: ******"), std::string::npos);

  // The stream ended once and came back: two recordings, each remuxed, no FLV left.
  auto seen = stream_->requests();
  ASSERT_GE(seen.size(), 2u) << r.err;
  for (const auto& req : seen) {
    EXPECT_EQ(req.target, "/live.flv?token=1") << "a line beyond the list takes the last address";
    // Looking up a missing key with at() would throw, so a header that was not sent is turned into
    // "" and reported as an ordinary mismatch.
    EXPECT_EQ(req.headers.count("cookie") ? req.headers.at("cookie") : "", kSecretCookie);
    EXPECT_EQ(req.headers.count("referer") ? req.headers.at("referer") : "",
              "https://live.bilibili.com/4242");
    EXPECT_TRUE(req.headers.count("user-agent") &&
                req.headers.at("user-agent").find("Android 5.0") != std::string::npos);
  }
  std::vector<fs::path> mp4, flv;
  // Whatever is not an MP4 goes into the second list, so a leftover with another extension fails
  // the check for remaining files too.
  for (const auto& e : fs::directory_iterator(dir_ / "out")) {
    (e.path().extension() == ".mp4" ? mp4 : flv).push_back(e.path());
  }
  EXPECT_TRUE(flv.empty()) << flv.size() << " FLV files left";
  ASSERT_EQ(mp4.size(), 2u) << r.err;
  // A directory is listed in no particular order. Sorting the names, which differ only in date and
  // time, puts the first recording in front, and the duration check below needs that one: the
  // second was stopped partway.
  std::sort(mp4.begin(), mp4.end());
  EXPECT_TRUE(mp4[0].filename().string().starts_with("show_")) << mp4[0];
  auto probe = brisko::testing::ffprobe(mp4[0].string());
  ASSERT_FALSE(probe.is_null());
  // ffprobe reports the duration as a string. With the tolerance of 1 second, 2.0 to 4.0 seconds
  // pass.
  double duration = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 3.0, 1.0) << "the whole first broadcast";
  EXPECT_EQ(probe["streams"].size(), 2u);
  auto second = brisko::testing::ffprobe(mp4[1].string());
  ASSERT_FALSE(second.is_null()) << "the stopped recording is finished and remuxed";
}

TEST_F(LiveRecordingInvoke, AStopDuringTheLookupLeavesNoFfmpegAndANewStartKeepsItsOwn) {
  // The stream lasts longer than the commands take, so no FFmpeg ends because its input ran out.
  // The lookup takes 2 seconds, so a stop after half a second falls in the middle of it.
  serve_broadcast(std::chrono::milliseconds(20000), std::chrono::milliseconds(2000));
  const std::string start =
      "start_live_recording_task " + json{{"config", config(false)}}.dump() + "\n";
  // Two loops of the same task overlap here. The first starts at 0 s, is stopped at 0.5 s and gets
  // its answer at about 2 s. The second starts at 0.5 s, gets its answer at about 2.5 s and is
  // stopped at about 5 s.
  auto r = invoke(start + "sleep 0.5\nstop_live_recording_task {\"taskId\":\"room-1\"}\n" + start +
                  "sleep 4.5\nstop_live_recording_task {\"taskId\":\"room-1\"}\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Comes from the first stop: the lookup is still waiting, so there is no FFmpeg to end yet.
  EXPECT_NE(r.err.find("ℹ️ 当前没有正在运行的录制进程"), std::string::npos);
  auto pids = started_pids(r.err);
  // The loops get their answers about half a second apart, so pids[0] belongs to the stopped loop
  // and pids[1] to the new one.
  ASSERT_EQ(pids.size(), 2u) << r.err;
  // The old loop's FFmpeg started after its stop; it was ended by that loop, and the stop of the
  // new start ended the new loop's own.
  EXPECT_NE(r.err.find("🔪 终止 FFmpeg 进程，PID: " + std::to_string(pids[1])), std::string::npos)
      << r.err;
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << "FFmpeg " << pid << " still runs";
}

// The lines end while the task's first lookup is starting or waits for its answer: the tool
// ends by itself and cleanly every time (the lookup gives up; no thread of it meets the exit).
TEST_F(LiveRecordingInvoke, AnEndDuringTheFirstLookupEndsTheToolCleanly) {
  // An answer after 120 seconds lies far beyond the longest sleep below, so the input always ends
  // with the lookup unanswered.
  serve_broadcast(std::chrono::milliseconds(1000), std::chrono::milliseconds(120000));
  const std::string start =
      "start_live_recording_task " + json{{"config", config(false)}}.dump() + "\n";
  // The empty wait is repeated because the exit then races with the start of the lookup, and one
  // run shows only one outcome of that race. The short sleeps move the end to later points of the
  // lookup.
  for (const char* wait : {"", "", "", "", "sleep 0.01\n", "sleep 0.05\n", "sleep 0.3\n"}) {
    auto r = invoke(start + wait);
    EXPECT_EQ(r.exit_code, 0) << "after \"" << wait << "\"\n" << r.out << r.err;
    // A build with sanitizers prints its findings here. The undefined behaviour sanitizer by
    // default reports a "runtime error" and carries on, so the exit code alone would not show it.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(api_->requests().empty()) << "no lookup reached the room's server";
}

// What the page shows for an address no platform answers and for a folder that cannot hold the
// recording: the text itself, not a task waiting for ever or an FFmpeg exit code.
TEST_F(LiveRecordingInvoke, BadAddressesAreRefusedAndAnUnusableFolderIsNamed) {
  json youtube = config(false);
  youtube["roomUrl"] = "https://www.youtube.com/live/abc";
  json no_room = config(false);
  no_room["roomUrl"] = "https://live.bilibili.com/";
  // Adding and starting each check the address themselves: the same YouTube address is given to
  // both, and both must refuse it. The list at the end shows that a refused task leaves nothing
  // behind.
  auto refused = invoke("add_live_recording_task " + json{{"config", youtube}}.dump() + "\n" +
                        "add_live_recording_task " + json{{"config", no_room}}.dump() + "\n" +
                        "start_live_recording_task " + json{{"config", youtube}}.dump() + "\n" +
                        "get_all_live_recording_tasks {}\n");
  auto replies = brisko::testing::reply_lines(refused.out);
  ASSERT_EQ(replies.size(), 4u) << refused.out << refused.err;
  EXPECT_EQ(replies[0], json({{"error", "暂不支持该平台: www.youtube.com"}}));
  EXPECT_EQ(replies[1], json({{"error", "无法从URL中提取房间号"}}));
  EXPECT_EQ(replies[2], json({{"error", "暂不支持该平台: www.youtube.com"}}));
  EXPECT_EQ(replies[3], json({{"ok", json::array()}})) << "nothing was stored";
  EXPECT_EQ(refused.err.find("开始监控循环"), std::string::npos) << "no loop was started";

  // An interval of 0 looked at the room again at once, hundreds of times a minute.
  std::string lines;
  // The values just below and just above the accepted range of 1 to 86400, and the largest number
  // 32 bits can hold.
  for (std::uint64_t seconds : {0u, 86401u, 4294967295u}) {
    json c = config(false);
    c["interval"] = seconds;
    lines += "add_live_recording_task " + json{{"config", c}}.dump() + "\n";
    lines += "start_live_recording_task " + json{{"config", c}}.dump() + "\n";
  }
  auto intervals = invoke(lines + "get_all_live_recording_tasks {}\n");
  replies = brisko::testing::reply_lines(intervals.out);
  // Three intervals with an add and a start each make six refusals; the list is the seventh reply.
  ASSERT_EQ(replies.size(), 7u) << intervals.out << intervals.err;
  int i = 0;
  for (const char* seconds : {"0", "86401", "4294967295"}) {
    const json refusal = {
        {"error", "检查间隔 interval 无效: " + std::string(seconds) + "（应为 1 到 86400 秒）"}};
    EXPECT_EQ(replies[i++], refusal);
    EXPECT_EQ(replies[i++], refusal);
  }
  EXPECT_EQ(replies[6], json({{"ok", json::array()}}));
  EXPECT_EQ(intervals.err.find("开始监控循环"), std::string::npos);

  // A live room whose folder lies under a plain file; and one whose folder is still missing.
  serve_broadcast(std::chrono::milliseconds(1500));
  // A folder cannot be created below a plain file, whoever runs the test; a folder without write
  // permission would not stop root.
  std::ofstream(dir_ / "plain-file") << "x";
  json blocked = config(false);
  blocked["directory"] = (dir_ / "plain-file" / "videos").string();
  json fresh = config(false);
  // Tasks are told apart by their id, so the second room needs its own to run beside the first.
  fresh["id"] = "room-2";
  fresh["directory"] = (dir_ / "new" / "videos").string();
  auto r = invoke("add_live_recording_task " + json{{"config", blocked}}.dump() + "\n" +
                  "start_live_recording_task " + json{{"config", blocked}}.dump() + "\n" +
                  "start_live_recording_task " + json{{"config", fresh}}.dump() + "\n" +
                  "sleep 1\nget_live_recording_task {\"taskId\":\"room-1\"}\nsleep 1.5\n" +
                  "stop_live_recording_task {\"taskId\":\"room-1\"}\n" +
                  "stop_live_recording_task {\"taskId\":\"room-2\"}\n");
  replies = brisko::testing::reply_lines(r.out);
  ASSERT_EQ(replies.size(), 6u) << r.out << r.err;
  const json task = replies[3]["ok"];
  EXPECT_EQ(task["status"], "error") << task;
  const std::string message = task["errorMessage"].is_string() ? task["errorMessage"] : "";
  // Only the beginning is compared, which leaves open the reason that may follow the folder's
  // name.
  EXPECT_TRUE(message.starts_with("无法创建保存目录: " + (dir_ / "plain-file" / "videos").string()))
      << message;
  EXPECT_NE(r.err.find("event live-recording-error"), std::string::npos) << r.err;
  bool recorded = false;
  for (const auto& e : fs::directory_iterator(dir_ / "new" / "videos"))
    recorded = recorded || e.path().extension() == ".flv";
  EXPECT_TRUE(recorded) << "a missing folder is made for the recording";
}

// A title made of separators and "..", or the room's address (the page's default title), still
// names one file in the task's folder; a folder that is an address is refused, and nothing is
// sent there.
TEST_F(LiveRecordingInvoke, TitlesStayInTheFolderAndAFolderIsNeverAnAddress) {
  // A real server stands behind the address because FFmpeg can write its output to an HTTP
  // address; an attempt would show up in its requests.
  FakeHttpServer upload([](const SeenRequest&) { return FakeAnswer{200, "text/plain", "ok"}; });
  json remote = config(false);
  remote["directory"] = upload.base() + "/upload";
  serve_broadcast(std::chrono::milliseconds(3000));
  // This task has the same id as the remote one, which works because the start of the remote one
  // is refused and never runs.
  json escaping = config(false);
  escaping["title"] = "../../ESCAPED";
  escaping["filename"] = "{title}";
  json address = config(false);
  address["id"] = "room-2";
  address["title"] = "https://live.bilibili.com/4242";
  address["filename"] = "{title}";
  auto r = invoke("add_live_recording_task " + json{{"config", remote}}.dump() + "\n" +
                  "start_live_recording_task " + json{{"config", remote}}.dump() + "\n" +
                  "start_live_recording_task " + json{{"config", escaping}}.dump() + "\n" +
                  "start_live_recording_task " + json{{"config", address}}.dump() + "\n" +
                  "sleep 2\nstop_live_recording_task {\"taskId\":\"room-1\"}\n" +
                  "stop_live_recording_task {\"taskId\":\"room-2\"}\n");
  auto replies = brisko::testing::reply_lines(r.out);
  ASSERT_EQ(replies.size(), 6u) << r.out << r.err;
  const json refused = {{"error", "保存目录必须是本地绝对路径: " + upload.base() + "/upload"}};
  EXPECT_EQ(replies[0], refused);
  EXPECT_EQ(replies[1], refused);
  EXPECT_TRUE(upload.requests().empty()) << "nothing was sent to the address";
  // The whole folder is compared, so an extra file fails as well. "../../ESCAPED" first becomes
  // ".._.._ESCAPED" when the slashes are replaced, then "____ESCAPED" when each ".." is. In the
  // room's address only the slashes change; single dots and the colon stay.
  EXPECT_EQ(brisko::testing::names_in(dir_ / "out"),
            (std::vector<std::string>{"____ESCAPED.flv", "https:__live.bilibili.com_4242.flv"}));
  for (const std::string name : {"____ESCAPED.flv", "https:__live.bilibili.com_4242.flv"}) {
    EXPECT_GT(fs::file_size(dir_ / "out" / name), 0u) << name;
  }
  // The two places an unchanged title could reach from the output folder: one level up and two
  // levels up. The last check is for an address taken as a relative path, which would leave a
  // folder named "http:" in the working directory.
  EXPECT_FALSE(fs::exists(dir_ / "ESCAPED.flv"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "ESCAPED.flv"));
  EXPECT_FALSE(fs::exists("http:"));
}

// However the program ends while it records a room (its commands end, a termination signal, or
// it is killed), the recording's FFmpeg ends with it and leaves a file that plays.
TEST_F(LiveRecordingInvoke, FfmpegEndsWithTheProgramAndLeavesAFileThatPlays) {
  serve_broadcast(std::chrono::milliseconds(30000));
  enum class End { LinesEnd, Terminated, Killed };
  for (End end : {End::LinesEnd, End::Terminated, End::Killed}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Each way of ending gets its own folder. The file name is the same every time, so in a shared
    // folder the wait below would be satisfied by the file of the previous round.
    const fs::path out = dir_ / ("end-" + std::to_string(static_cast<int>(end)));
    json cfg = config(false);
    cfg["directory"] = out.string();
    cfg["filename"] = "room";
    // The mutex guards err, which the line callback fills while the test polls it. Both are
    // declared before the program, so they outlive the child whose callback refers to them.
    std::mutex mutex;
    std::string err;
    brisko::process::SpawnOptions options;
    // The program runs as long as it can expect more commands, so the open pipe keeps it recording
    // until this test decides how it ends.
    options.stdin_mode = brisko::process::StdinMode::Pipe;
    options.stdout_to = brisko::process::Null{};
    options.stderr_to = brisko::process::Lines{[&](std::string_view line) {
      std::lock_guard lock(mutex);
      err.append(line).push_back('\n');
    }};
    auto program = brisko::process::Child::spawn(
        {(brisko::testing::build_dir() / "brisko-invoke").string()}, std::move(options));
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(
        program->write_stdin("start_live_recording_task " + json{{"config", cfg}}.dump() + "\n"));
    // Recording: FFmpeg runs and has written pictures.
    std::vector<int> pids;
    ASSERT_TRUE(brisko::testing::wait_until(std::chrono::seconds(60), [&] {
      std::lock_guard lock(mutex);
      pids = started_pids(err);
      std::error_code ec;
      return !pids.empty() && fs::file_size(out / "room.flv", ec) > 20000 && !ec;
    })) << err;
    const int ffmpeg = pids.front();
    switch (end) {
      case End::LinesEnd:
        program->close_stdin();
        break;
      case End::Terminated:
        program->kill(SIGTERM);
        break;
      case End::Killed:
        // SIGKILL cannot be caught, so none of the program's own code runs any more; ending FFmpeg
        // must not depend on it.
        program->kill(SIGKILL);
        break;
    }
    ASSERT_TRUE(program->wait_for(std::chrono::seconds(60))) << err;
    // FFmpeg is a child of the program and not of the test, so the test cannot wait for it
    // directly and polls instead.
    EXPECT_TRUE(brisko::testing::wait_until(std::chrono::seconds(60),
                                            [&] { return brisko::testing::process_ended(ffmpeg); }))
        << "FFmpeg " << ffmpeg << " runs on";
    auto probe = brisko::testing::ffprobe((out / "room.flv").string());
    ASSERT_TRUE(probe.is_object()) << err;
    EXPECT_EQ(probe["streams"].size(), 2u);
    // Probing looks mainly at the headers and the stream descriptions. Decoding everything into
    // the null output also goes through the pictures and sound up to the end of the file.
    auto decode = brisko::testing::run(
        {"ffmpeg", "-v", "error", "-i", (out / "room.flv").string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0) << decode.err;
    // Keeps a failed round from leaving an FFmpeg behind that would run on into the next tests.
    if (!brisko::testing::process_ended(ffmpeg)) ::kill(ffmpeg, SIGKILL);
  }
}

TEST(LiveRecordingRoom, FfmpegsWordsForAFileThatTakesNoMoreAreRecognised) {
  using brisko::live_recording::file_room_failure;
  // The text ends with ": " because the path of the recording is put after it, as the errors
  // expected in the next test show. Comparing the optional with a string also fails when it is
  // empty.
  EXPECT_EQ(file_room_failure("av_interleaved_write_frame(): No space left on device"),
            "磁盘空间不足，录制已中断: ");
  EXPECT_EQ(file_room_failure("Error writing trailer of /v/a.flv: File too large"),
            "录制文件超出文件系统允许的大小，录制已中断: ");
  EXPECT_FALSE(file_room_failure("Error in the pull function."));
  EXPECT_FALSE(file_room_failure("frame=   65 fps=0.0 q=-1.0 size=  60kB"));
}

// A file that can take no more (here: a file-size limit, as a small file system gives) ends the
// recording with that said; what was written stays on the disk.
TEST_F(LiveRecordingInvoke, AFileThatCanTakeNoMoreIsAnErrorAndKeepsWhatWasWritten) {
  serve_broadcast(std::chrono::milliseconds(1500));
  // The program's own log goes elsewhere, so that only the recording meets the limit.
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string old_data = data ? data : "";
  setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  // The recording runs until the error comes, however long the broadcast takes to fill the room.
  auto record_until = [&](const json& cfg, const std::string& error) {
    // The program is started inside the helper, so it inherits the environment and the file-size
    // limit in force at the time of the call.
    brisko::testing::InvokeSession invoke;
    ASSERT_TRUE(invoke.started()) << invoke.error();
    EXPECT_EQ(invoke.call("start_live_recording_task", {{"config", cfg}}), json({{"ok", nullptr}}))
        << invoke.err();
    // The expected text has no closing quote, so it matches as the beginning of the error; for the
    // first recording only the folder is given, since the file name holds the time.
    EXPECT_TRUE(invoke.wait_for_err("event live-recording-error {\"error\":\"" + error))
        << invoke.err();
    EXPECT_EQ(invoke.call("stop_live_recording_task", {{"taskId", "room-1"}}),
              json({{"ok", nullptr}}))
        << invoke.err();
    EXPECT_EQ(invoke.finish(), 0) << invoke.err();
  };
  {
    // The limit of 102400 bytes holds only within this block. The second recording, after it, must
    // fail because of the device and not because of the limit.
    brisko::testing::FileSizeLimit limit(100 * 1024);
    record_until(config(true),
                 "录制文件超出文件系统允许的大小，录制已中断: " + (dir_ / "out").string());
  }
  if (old_data.empty()) {
    unsetenv("XDG_DATA_HOME");
  } else {
    setenv("XDG_DATA_HOME", old_data.c_str(), 1);
  }
  // Adds up whatever is left, FLV or MP4. This has to come before the link to the device is made,
  // as a device has no file size to count.
  std::uintmax_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) kept += fs::file_size(e.path());
  EXPECT_GT(kept, 50u * 1024) << "what was recorded is kept";

  // A full disk: the recording's file is the device that answers every write with ENOSPC.
  json full = config(false);
  // A fixed name makes the output path known beforehand, so that the link can wait where FFmpeg
  // will write.
  full["filename"] = "full";
  fs::create_symlink("/dev/full", dir_ / "out" / "full.flv");
  record_until(full, "磁盘空间不足，录制已中断: " + (dir_ / "out" / "full.flv").string());
}

// A room the platform refuses is the task's error; a room that is only offline keeps the task
// waiting for it, with no error.
TEST_F(LiveRecordingInvoke, APlatformsRefusalIsTheTasksErrorAndAnOfflineRoomIsNot) {
  // One server plays both rooms, told apart by the room number in the request: 4242 gets an error
  // code, any other room gets a successful answer without play information, which stands for a
  // room that is not broadcasting.
  FakeHttpServer api([](const SeenRequest& req) {
    if (req.target.find("room_id=4242") != std::string::npos)
      return FakeAnswer{200, "application/json", R"({"code":19002000,"message":"x"})"};
    return FakeAnswer{200, "application/json", R"({"code":0,"data":{"playurl_info":null}})"};
  });
  point_at(api);
  // Checked again only after 5 s: the status read at 1.5 s is the first check's.
  json refused = config(false);
  refused["interval"] = 5;
  json offline = refused;
  offline["id"] = "room-2";
  offline["roomUrl"] = "https://live.bilibili.com/77";
  std::string lines;
  for (const json& c : {refused, offline}) {
    lines += "add_live_recording_task " + json{{"config", c}}.dump() + "\n";
    lines += "start_live_recording_task " + json{{"config", c}}.dump() + "\n";
  }
  auto r = invoke(lines + "sleep 1.5\n" +
                  "get_live_recording_task {\"taskId\":\"room-1\"}\n"
                  "get_live_recording_task {\"taskId\":\"room-2\"}\n"
                  "stop_live_recording_task {\"taskId\":\"room-1\"}\n"
                  "stop_live_recording_task {\"taskId\":\"room-2\"}\n");
  auto replies = brisko::testing::reply_lines(r.out);
  // Two adds and two starts give replies 0 to 3, the two status queries give 4 and 5, and the
  // stops give the last two.
  ASSERT_EQ(replies.size(), 8u) << r.out << r.err;
  EXPECT_EQ(replies[4]["ok"]["status"], "error") << replies[4];
  EXPECT_EQ(replies[4]["ok"]["errorMessage"], "API返回错误: code=19002000");
  EXPECT_NE(r.err.find("event live-recording-error {\"error\":\"API返回错误: code=19002000\","
                       "\"taskId\":\"room-1\"}"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(replies[5]["ok"]["status"], "monitoring") << replies[5];
  EXPECT_EQ(replies[5]["ok"]["errorMessage"], nullptr);
  std::istringstream lines_seen(r.err);
  // Both conditions must hold for the same line, because the refused room does send error events
  // of its own.
  for (std::string line; std::getline(lines_seen, line);) {
    EXPECT_FALSE(line.starts_with("event live-recording-error") &&
                 line.find("\"room-2\"") != std::string::npos)
        << "no error for the offline room: " << line;
  }
}

TEST_F(LiveRecordingInvoke, ListCommandsAndErrors) {
  // The replies follow the life of one task: an empty list, added, read back, removed, and an
  // error for removing it again. Then come a stop of an unknown id and a configuration that has
  // nothing but an id, whose error must name the missing title.
  auto list = invoke(
      "get_all_live_recording_tasks {}\n"
      "add_live_recording_task " +
      json{{"config", config(false)}}.dump() +
      "\n"
      "get_live_recording_task {\"taskId\":\"room-1\"}\n"
      "remove_live_recording_task {\"taskId\":\"room-1\"}\n"
      "remove_live_recording_task {\"taskId\":\"room-1\"}\n"
      "stop_live_recording_task {\"taskId\":\"nope\"}\n"
      "add_live_recording_task {\"config\":{\"id\":\"x\"}}\n");
  const auto replies = brisko::testing::reply_lines(list.out);
  ASSERT_EQ(replies.size(), 7u) << list.out << list.err;
  EXPECT_EQ(replies[0], json({{"ok", json::array()}}));
  EXPECT_EQ(replies[1], json({{"ok", nullptr}}));
  EXPECT_EQ(replies[2]["ok"]["status"], "not_started");
  // The configuration sent has no proxy; the stored task still shows the key, with null as its
  // value.
  EXPECT_EQ(replies[2]["ok"]["proxy"], nullptr);
  EXPECT_EQ(replies[3], json({{"ok", nullptr}}));
  EXPECT_EQ(replies[4], json({{"error", "任务不存在: room-1"}}));
  EXPECT_EQ(replies[5], json({{"error", "任务不存在: nope"}}));
  EXPECT_NE(replies[6]["error"].get<std::string>().find("title"), std::string::npos) << replies[6];

  auto names = invoke("");
  auto listed =
      brisko::testing::run({(brisko::testing::build_dir() / "brisko-invoke").string(), "--list"});
  for (const char* name :
       {"add_live_recording_task", "remove_live_recording_task", "get_live_recording_task",
        "get_all_live_recording_tasks", "get_live_stream_urls", "start_live_recording_task",
        "stop_live_recording_task", "get_default_save_directory"}) {
    // The newline keeps a name from being found as the mere beginning of a longer one.
    EXPECT_NE(listed.out.find(std::string(name) + "\n"), std::string::npos) << name;
  }
}

}  // namespace
