// Recordings and screenshots on a Wayland desktop, through brisko-invoke, inside the headless
// session of scripts/wayland-session: sway with one 1920x1080 output, the screen-cast portal,
// PipeWire, and a moving client (a bouncing ball, 640x480 at the top-left corner, on black)
// in front of the desktop's plain grey backdrop. The session's picker answers with the file
// picker-answer in $BRISKO_WAYLAND_DIR (an empty answer is a cancel).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/process.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kClientWidth = 640;
constexpr int kClientHeight = 480;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// The backdrop's grey as the recording shows it (0x3f-ish after the round trip through yuv420p).
constexpr int kBackdrop = 62;
constexpr auto kBound = 60s;

fs::path session_dir() {
  return std::getenv("BRISKO_WAYLAND_DIR");
}

// Sets what the picker answers while it lives; the default answer (the one output) after.
class PickerAnswer {
 public:
  explicit PickerAnswer(const std::string& answer) {
    std::ofstream(session_dir() / "picker-answer") << answer;
  }
  ~PickerAnswer() { fs::remove(session_dir() / "picker-answer"); }
};

// brisko-invoke fed one line at a time, with a settings folder of its own.
class Invoke {
 public:
  explicit Invoke(const fs::path& config) {
    brisko::process::SpawnOptions options;
    options.stdin_mode = brisko::process::StdinMode::Pipe;
    options.env_add = {{"XDG_CONFIG_HOME", config.string()}};
    auto child = brisko::process::Child::spawn(
        {(brisko::testing::build_dir() / "brisko-invoke").string()}, std::move(options));
    if (child) child_.emplace(std::move(*child));
  }
  ~Invoke() {
    if (!child_) return;
    child_->close_stdin();
    if (!child_->wait_for(kBound)) child_->kill(SIGKILL);
  }
  bool ok() const { return child_.has_value(); }

  // Sends one command line and answers its reply ({"ok":..} or {"error":..}); null when none
  // came within the bound.
  json call(const std::string& line) {
    if (!child_ || !child_->write_stdin(line + "\n")) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      out_ += child_->take_stdout();
      err_ += child_->take_stderr();
      if (auto end = out_.find('\n'); end != std::string::npos) {
        json reply = json::parse(out_.substr(0, end), nullptr, false);
        out_.erase(0, end + 1);
        return reply;
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  // Waits until the standard error (log and events) holds `text`.
  bool wait_for_err(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_) err_ += child_->take_stderr();
      if (err_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string err() {
    if (child_) err_ += child_->take_stderr();
    return err_;
  }

 private:
  std::optional<brisko::process::Child> child_;
  std::string out_;
  std::string err_;
};

std::string start_line(const json& target, const fs::path& out, int fps = 30) {
  json args = {{"inputs",
                {{"capture_target", target},
                 {"mode", "instant"},
                 {"recording_settings",
                  {{"video", {{"frame_rate", fps}, {"quality", "web"}, {"preset", "ultrafast"}}},
                   {"audio", {{"sample_rate", 48000}, {"bitrate", 128}}}}}}},
               {"outputPath", out.string()}};
  return "start_recording " + args.dump();
}

const json kScreen = {{"variant", "screen"}, {"id", 0}};

// The id of the session's one screen, as the pages know it.
std::uint32_t screen_id(Invoke& invoke) {
  const json reply = invoke.call("get_screens {}");
  if (!reply.contains("ok") || !reply["ok"].is_array() || reply["ok"].empty()) return 0;
  return reply["ok"][0]["id"].get<std::uint32_t>();
}

// Grey levels (the mean of B, G and R) of the frame at `seconds`, decoded by ffmpeg.
std::vector<std::uint8_t> grey_frame(const fs::path& video, double seconds, const fs::path& raw) {
  auto r = brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds),
                                 "-i", video.string(), "-frames:v", "1", "-f", "rawvideo",
                                 "-pix_fmt", "gray", raw.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(raw, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int at(const std::vector<std::uint8_t>& f, int width, int x, int y) {
  const std::size_t i = static_cast<std::size_t>(y) * width + x;
  return i < f.size() ? f[i] : -1;
}

// Pixels of the region that differ by more than a little between two frames.
int changed_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                   int width, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += std::abs(at(a, width, x, y) - at(b, width, x, y)) > 40;
  }
  return n;
}

int frame_count(const json& probe) {
  return std::stoi(probe["streams"][0]["nb_frames"].get<std::string>());
}
double duration_of(const json& probe) {
  return std::stod(probe["format"]["duration"].get<std::string>());
}

class WaylandRecording : public ::testing::Test {
 protected:
  void SetUp() override { BRISKO_REQUIRE_WAYLAND(); }
  brisko::testing::TempDir dir_;
  fs::path config() const { return dir_ / "config"; }
};

// A screen recording shows the desktop's pictures: the whole screen, the client's ball moving
// from picture to picture, the backdrop still around it; and the program names its capture
// backend once.
TEST_F(WaylandRecording, AScreenRecordingShowsTheMovingClient) {
  const fs::path out = dir_ / "screen.mp4";
  double recorded = 0;  // seconds from the start's answer to the stop's sending
  {
    Invoke invoke(config());
    ASSERT_TRUE(invoke.ok());
    ASSERT_EQ(invoke.call(start_line(kScreen, out)), json({{"ok", nullptr}})) << invoke.err();
    const auto started = std::chrono::steady_clock::now();
    // Three seconds of recording: long enough for the ball to move far, on any machine.
    std::this_thread::sleep_for(3s);
    recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(invoke.call("stop_recording {}"), json({{"ok", nullptr}})) << invoke.err();
    const std::string err = invoke.err();
    const std::string backend = "屏幕捕获后端: Wayland";
    const auto first = err.find(backend);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(backend, first + 1), std::string::npos) << "named once\n" << err;
  }
  const json probe = brisko::testing::ffprobe(out.string());
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["width"], kScreenWidth);
  EXPECT_EQ(probe["streams"][0]["height"], kScreenHeight);
  const double seconds = duration_of(probe);
  EXPECT_GT(seconds, recorded - 1.0) << "recorded for " << recorded << " s";

  const auto early = grey_frame(out, 0.3, dir_ / "a.raw");
  const auto late = grey_frame(out, seconds - 0.5, dir_ / "b.raw");
  ASSERT_EQ(early.size(), std::size_t(kScreenWidth) * kScreenHeight);
  EXPECT_GT(changed_pixels(early, late, kScreenWidth, 0, 0, kClientWidth, kClientHeight), 200)
      << "the ball did not move";
  EXPECT_EQ(changed_pixels(early, late, kScreenWidth, kClientWidth, 0, kScreenWidth, kScreenHeight),
            0)
      << "the backdrop changed";
  EXPECT_NEAR(at(late, kScreenWidth, 1500, 900), kBackdrop, 6);
  EXPECT_LT(at(late, kScreenWidth, 5, 5), 20) << "the client's black corner";
}

// A screen that does not change sends no pictures, and the recording still has its frames: the
// last picture stands in each slot, and a stream that sends nothing is not an end.
TEST_F(WaylandRecording, AStillScreenStillFillsTheRecording) {
  const std::string pid = brisko::testing::read_text(session_dir() / "client.pid");
  ASSERT_FALSE(pid.empty());
  const fs::path out = dir_ / "still.mp4";
  Invoke invoke(config());
  ASSERT_TRUE(invoke.ok());
  ASSERT_EQ(invoke.call(start_line(kScreen, out)), json({{"ok", nullptr}})) << invoke.err();
  const auto started = std::chrono::steady_clock::now();
  // The start answers once the cast's first picture is in (or after its wait for one).
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  std::this_thread::sleep_for(3s);
  ::kill(std::stoi(pid), SIGCONT);
  ASSERT_EQ(invoke.call("is_recording {}"), json({{"ok", true}})) << invoke.err();
  const double recorded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(invoke.call("stop_recording {}"), json({{"ok", nullptr}})) << invoke.err();
  const json probe = brisko::testing::ffprobe(out.string());
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  const double seconds = duration_of(probe);
  EXPECT_GT(seconds, recorded - 0.5) << "recorded for " << recorded << " s";
  // Slots of 30 a second, less what a loaded machine may miss: far more than the few pictures
  // the still screen sent.
  EXPECT_GE(frame_count(probe), static_cast<int>(seconds * 30 / 2)) << probe.dump();
}

// An area is cut out of the monitor's pictures at its place: one straddling the client's right
// edge shows the client's black on its left and the backdrop on its right, at the right column.
TEST_F(WaylandRecording, AnAreaRecordingIsItsPartOfTheScreen) {
  const fs::path out = dir_ / "area.mp4";
  Invoke invoke(config());
  ASSERT_TRUE(invoke.ok());
  const std::uint32_t id = screen_id(invoke);
  // The area's frame is drawn one pixel inside the chosen bounds; the recording starts past it.
  const int x = 600, y = 400, w = 200, h = 160;
  const json area = {{"variant", "area"},
                     {"screen", id},
                     {"bounds", {{"x", x - 1}, {"y", y - 1}, {"width", w}, {"height", h}}}};
  ASSERT_EQ(invoke.call(start_line(area, out)), json({{"ok", nullptr}})) << invoke.err();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(invoke.call("stop_recording {}"), json({{"ok", nullptr}})) << invoke.err();

  const json probe = brisko::testing::ffprobe(out.string());
  ASSERT_TRUE(probe.is_object()) << "no playable file\n" << invoke.err();
  EXPECT_EQ(probe["streams"][0]["width"], w);
  EXPECT_EQ(probe["streams"][0]["height"], h);
  const auto f = grey_frame(out, duration_of(probe) / 2, dir_ / "f.raw");
  ASSERT_EQ(f.size(), std::size_t(w) * h);
  // The client's bouncing ball crosses its black now and then: a point of the client is black in
  // at least one of three pictures a while apart.
  std::vector<std::vector<std::uint8_t>> pictures{f};
  for (double part : {0.25, 0.75}) {
    pictures.push_back(grey_frame(out, duration_of(probe) * part, dir_ / "f.raw"));
    ASSERT_EQ(pictures.back().size(), std::size_t(w) * h);
  }
  const auto darkest = [&](int px, int py) {
    int least = 255;
    for (const auto& p : pictures) least = std::min(least, at(p, w, px, py));
    return least;
  };
  const int edge = kClientWidth - x;  // the client's last column, in the area
  for (int row : {10, 60}) {          // above the client's bottom edge (480 - 400 = 80 rows)
    EXPECT_LT(darkest(edge - 6, row), 20) << "row " << row;
    EXPECT_NEAR(at(f, w, edge + 6, row), kBackdrop, 6) << "row " << row;
  }
  EXPECT_NEAR(at(f, w, 10, 120), kBackdrop, 6) << "below the client";
}

// A cancelled picker is the start's answer, at once, with no recording left running and the
// toolbar told.
TEST_F(WaylandRecording, ACancelledPickerRefusesTheStart) {
  PickerAnswer cancel("");
  Invoke invoke(config());
  ASSERT_TRUE(invoke.ok());
  EXPECT_EQ(invoke.call(start_line(kScreen, dir_ / "never.mp4")),
            json({{"error", "已取消屏幕共享选择"}}))
      << invoke.err();
  EXPECT_EQ(invoke.call("is_recording {}"), json({{"ok", false}}));
  EXPECT_NE(invoke.err().find("event-to recording-toolbar recording-capture-init-failed"),
            std::string::npos)
      << invoke.err();
  EXPECT_FALSE(fs::exists(dir_ / "never.mp4"));
}

// The picker's choice is remembered beside the settings, owner-only, and answers the next
// start's picker: the second recording starts although the picker would now cancel.
TEST_F(WaylandRecording, TheChoiceIsRememberedForTheNextRecording) {
  const fs::path tokens = config() / "brisko-ravo" / "screencast_restore_tokens";
  {
    Invoke invoke(config());
    ASSERT_TRUE(invoke.ok());
    ASSERT_EQ(invoke.call(start_line(kScreen, dir_ / "first.mp4")), json({{"ok", nullptr}}))
        << invoke.err();
    ASSERT_EQ(invoke.call("stop_recording {}"), json({{"ok", nullptr}}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(tokens.c_str(), &st), 0) << "no remembered choice";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(brisko::testing::read_text(tokens).rfind("monitor ", 0), 0u)
      << brisko::testing::read_text(tokens);

  PickerAnswer cancel("");
  Invoke invoke(config());
  ASSERT_TRUE(invoke.ok());
  ASSERT_EQ(invoke.call(start_line(kScreen, dir_ / "second.mp4")), json({{"ok", nullptr}}))
      << invoke.err();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(invoke.call("stop_recording {}"), json({{"ok", nullptr}}));
  const json probe = brisko::testing::ffprobe((dir_ / "second.mp4").string());
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["width"], kScreenWidth);
}

// The desktop ending the screen cast (here: its portal backend goes away, as when the user
// stops sharing) ends the recording as a lost X server does: a finished file, the pages told,
// no recording left running. The backend is started again for the tests after.
TEST_F(WaylandRecording, TheDesktopEndingTheCastFinishesTheFile) {
  const fs::path out = dir_ / "ended.mp4";
  double recorded = 0;  // seconds from the start's answer to the cast's end
  {
    Invoke invoke(config());
    ASSERT_TRUE(invoke.ok());
    ASSERT_EQ(invoke.call(start_line(kScreen, out)), json({{"ok", nullptr}})) << invoke.err();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // some recording before the end
    const std::string pid = brisko::testing::read_text(session_dir() / "portal-backend.pid");
    ASSERT_FALSE(pid.empty());
    recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    EXPECT_TRUE(invoke.wait_for_err("event recording-capture-fatal-error")) << invoke.err();
    const auto restarted =
        brisko::testing::run({(session_dir() / "start-portal-backend").string()});
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(invoke.call("is_recording {}"), json({{"ok", false}})) << invoke.err();
  }
  const json probe = brisko::testing::ffprobe(out.string());
  ASSERT_TRUE(probe.is_object()) << "no playable file";
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_GT(duration_of(probe), recorded - 0.5) << "recorded for " << recorded << " s";
}

// A screenshot on Wayland is one picture of a screen cast: the whole screen, the backdrop and
// the client where they are.
TEST_F(WaylandRecording, AScreenshotIsOnePictureOfTheScreenCast) {
  Invoke invoke(config());
  ASSERT_TRUE(invoke.ok());
  const json args = {{"captureTarget", kScreen},
                     {"outputDir", dir_.path().string()},
                     {"format", "png"},
                     {"playSound", false}};
  const json reply = invoke.call("capture_screenshot " + args.dump());
  ASSERT_TRUE(reply.contains("ok")) << reply.dump() << invoke.err();
  const std::string png = reply["ok"].get<std::string>();
  const fs::path raw = dir_ / "shot.raw";
  auto r = brisko::testing::run({"ffmpeg", "-v", "error", "-y", "-i", png, "-f", "rawvideo",
                                 "-pix_fmt", "gray", raw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string pixels = brisko::testing::read_text(raw);
  ASSERT_EQ(pixels.size(), std::size_t(kScreenWidth) * kScreenHeight);
  const std::vector<std::uint8_t> f(pixels.begin(), pixels.end());
  EXPECT_LT(at(f, kScreenWidth, 5, 5), 20);
  EXPECT_NEAR(at(f, kScreenWidth, 1500, 900), 64, 6);
}

}  // namespace
