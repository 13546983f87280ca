// The camera overlay in the real program under the test X server, with the test-pattern camera:
// the recorder's command opens the overlay window at its place, the frame service streams to a
// client of the application's origin (and to nobody else), the overlay page draws the picture,
// and unplugging the camera or closing the overlay closes the window and ends the feed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/camera/camera.h"
#include "platform/camera/generator.h"
#include "platform/window_system/window_system.h"
#include "src/camera/frame_processor.h"
#include "tests/e2e/driver_suite.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::window_system;
namespace cam = platform::camera;
namespace asio = boost::asio;
namespace beast = boost::beast;

// The name the program lists the test camera under; the tests send it both as `cameraName` and as
// `label`.
constexpr const char* kCamera = "Test Pattern Camera";
// The title by which overlay_windows finds the overlay of open_camera_legacy_window as well as the
// window of show_camera_window.
constexpr const char* kTitle = "摄像头预览";

// A WebSocket client of the frame service, as a page would be.
struct FrameClient {
  // Must stay declared before the stream: members are built in order and destroyed in reverse, and
  // the stream uses this context for its whole life.
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
  // Filled by the handshake even when the server refuses the upgrade, which is how a test can read
  // the 403.
  beast::websocket::response_type response;
  // The outcome of the latest step. Connecting, the handshake and each read overwrite it, so it
  // has to be checked before the next call.
  beast::error_code error;

  // Connects and shakes hands without throwing; the caller looks at `error` afterwards. If the
  // connection itself fails, no handshake is tried and `response` holds no answer from the server.
  FrameClient(int port, const std::string& origin, const std::string& host,
              const std::string& path) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, error);
    if (error) return;
    timeval tv{5, 0};
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The handshake call takes only a host and a path, so the Origin header is added by a
    // decorator that runs while the request is built. It has to be set before the handshake.
    ws.set_option(
        beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& r) {
          r.set(beast::http::field::origin, origin);
        }));
    ws.handshake(response, host, path, error);
  }
  // Waits for one whole message. The flat buffer keeps it in one contiguous piece, which the copy
  // by pointer range relies on. On failure `error` is set and the bytes returned mean nothing.
  std::vector<uint8_t> read() {
    beast::flat_buffer b;
    ws.read(b, error);
    auto* d = static_cast<const uint8_t*>(b.data().data());
    return {d, d + b.size()};
  }
};

// The program the driver started: the driver's child running brisko_ravo.
std::optional<pid_t> program_pid(pid_t driver) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), &closedir);
  while (dirent* e = readdir(proc.get())) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one. For "12 (brisko_ravo) S 7 ..." the rest starts at "S 7",
    // giving state S and parent 7. A process that ended meanwhile leaves the line empty and is
    // passed over.
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(brisko_ravo)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The name alone could match a program started by another run; the parent ties it to this
    // driver.
    if (ppid == driver) return pid;
  }
  return std::nullopt;
}

// Counts the threads of the process that carry exactly this name. The answer is -1 when the
// process is gone, so a program that crashed does not pass for one whose feed has ended.
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(
      opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), &closedir);
  if (!tasks) return -1;
  while (dirent* e = readdir(tasks.get())) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this read; its name then stays empty and is not
    // counted.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c == name) ++n;
  }
  return n;
}

// The tests see the program from two sides: wd_ runs scripts and commands in its page, while x_
// asks the window system which windows really exist and where. Comparing the two shows that a
// command did what it answered.
class CameraE2E : public DriverSuite<CameraE2E> {
 public:
  // The test-pattern camera, driven through files in dir/camera, and the frame service's port.
  static std::map<std::string, std::string> program_env(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "camera");
    // Kept in a static member because this function is static and the tests later compare the port
    // the program reports with it.
    ws_port_ = free_port();
    return {{"BRISKO_TEST_CAMERA", "1"},
            {"BRISKO_TEST_CAMERA_CONTROL", (dir / "camera").string()},
            {"BRISKO_CAMERA_WS_PORT", std::to_string(ws_port_)}};
  }

 protected:
  void SetUp() override {
    DriverSuite::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it must be
    // checked here before the page is used.
    if (IsSkipped() || HasFatalFailure()) return;
    open_page("brisko://localhost/screen-recorder");
    auto conn = ws::Connection::open();
    ASSERT_TRUE(conn) << conn.error();
    x_.emplace(std::move(*conn));
  }

  // Loads the address and waits until the document is complete and `window.__BRISKO__` is there,
  // which listening for events needs. A new page starts with a fresh `window`, so events recorded
  // before the call are lost: record_enabled_events has to come after it.
  static void open_page(const std::string& url) {
    std::string error;
    ASSERT_TRUE(wd_->go(url, &error)) << error;
    ASSERT_TRUE(wait_until(60s, [] {
      return wd_->execute("return document.readyState === 'complete' && !!window.__BRISKO__") ==
             true;
    }));
    std::this_thread::sleep_for(300ms);
  }

  static json invoke(const std::string& command, const json& args = json::object()) {
    return invoke_in_page(*wd_, command, args);
  }
  // The answer of a command that succeeded, for comparing whole answers. ok() is {"ok": null},
  // what a command without a result gives; a failed command answers {"err": text} instead.
  static json ok(const json& value = nullptr) { return json{{"ok", value}}; }

  // Records the page's camera-enabled-change events in window.__cameraEvents.
  static void record_enabled_events() {
    std::string error;
    // The script reports back only once the listener is registered, so a command sent after this
    // returns cannot fire its event unheard. Each call starts again with an empty list.
    wd_->execute_async(
        "const done = arguments[0]; window.__cameraEvents = [];"
        "window.__BRISKO__.listen('camera-enabled-change', (e) => window.__cameraEvents.push("
        "  e && e.payload !== undefined ? e.payload : e)).then(() => done(true));",
        json::array(), &error);
    ASSERT_TRUE(error.empty()) << error;
  }
  static json enabled_events() { return wd_->execute("return window.__cameraEvents || [];"); }

  // Lists visible windows only: after a null camera input this is empty although the window
  // `camera` still exists.
  std::vector<std::string> overlay_windows() { return windows_named(kTitle, true); }

  static inline int ws_port_ = 0;
  std::optional<ws::Connection> x_;
};

TEST_F(CameraE2E, TheOverlayOpensAtTheCornerStreamsToOurPagesOnlyAndClosesWithTheFeed) {
  EXPECT_EQ(invoke("list_cameras"), ok(json::array({kCamera})));
  // Has to come before the camera is opened, or the first event could be missed and the counts
  // below would be off by one.
  record_enabled_events();
  ASSERT_EQ(invoke("open_camera_legacy_window", {{"cameraName", kCamera}}), ok());
  ASSERT_TRUE(wait_until(60s, [] { return enabled_events().size() == 1; })) << enabled_events();
  EXPECT_EQ(enabled_events()[0], json({{"enabled", true}}));
  EXPECT_EQ(invoke("get_camera_ws_port"), ok(ws_port_));
  const json token = invoke("get_camera_ws_token");
  ASSERT_TRUE(token.contains("ok") && token["ok"].is_string()) << token;
  const std::string path = "/" + token["ok"].get<std::string>();

  // The window: 300 x 300 at the bottom right of the screen (no selection: the primary one).
  json screens = invoke("get_cached_screens")["ok"];
  // Stays null when no screen is marked primary, which the assertion after the loop catches.
  json primary;
  for (const auto& s : screens) {
    if (s["isPrimary"] == true) primary = s;
  }
  ASSERT_TRUE(primary.is_object()) << screens;
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return (ids = overlay_windows()).size() == 1; }));
  const uint32_t id = static_cast<uint32_t>(std::stoul(ids[0]));
  ws::Rect f{};
  // The window can be listed before it has its final size and place, so the frame is polled. The
  // 320 is the width of 300 plus a gap of 20: on a screen 1920 wide at x = 0 the window sits at
  // 1600. `f` lives outside the lambda so that a failure prints the last frame seen.
  ASSERT_TRUE(wait_until(60s,
                         [&] {
                           auto info = x_->window(id);
                           if (info) f = info->frame;
                           return info && f.width == 300 &&
                                  f.x ==
                                      primary["x"].get<int>() + primary["width"].get<int>() - 320;
                         }))
      << f.x << "," << f.y << " " << f.width << "x" << f.height;
  EXPECT_EQ(f.height, 300);
  EXPECT_EQ(f.y, primary["y"].get<int>() + primary["height"].get<int>() - 320);

  // A page of our origin gets the square frames with their trailer, byte for byte the picture
  // the test-pattern camera makes at that number.
  {
    FrameClient client(ws_port_, "brisko://localhost", "127.0.0.1:" + std::to_string(ws_port_),
                       path);
    ASSERT_FALSE(client.error) << client.error.message();
    const auto message = client.read();
    ASSERT_FALSE(client.error) << client.error.message();
    // 360 x 360 pixels of four bytes are 518400 bytes, and the trailer adds 12.
    ASSERT_EQ(message.size(), 360u * 360 * 4 + 12);
    EXPECT_EQ(std::vector<uint8_t>(message.end() - 12, message.end()),
              (std::vector<uint8_t>{0xA0, 0x05, 0, 0, 0x68, 0x01, 0, 0, 0x68, 0x01, 0, 0}));
    // The number is drawn into the picture itself, so the client need not know how many frames
    // went by before it connected.
    const auto number = cam::read_frame_number(message.data(), 360, 360);
    ASSERT_TRUE(number);
    // Sets up a second camera with the same pattern inside the test's own process, to build the
    // expected picture independently of the running program.
    cam::set_generator_cameras({{"Same Pattern", {{640, 360, cam::FrameFormat::Yuyv, 30}}}});
    auto list = cam::enumerate();
    auto same =
        std::find_if(list->begin(), list->end(), [](auto& c) { return c.name == "Same Pattern"; });
    ASSERT_NE(same, list->end());
    auto device =
        cam::open(*same, {cam::Request::Kind::Exact, {640, 360, cam::FrameFormat::Yuyv, 30}, {}});
    ASSERT_TRUE(device && (*device)->open_stream());
    std::optional<cam::RawFrame> raw;
    // Frames are numbered from 0 at the start of the stream, so number 3 takes four grabs and the
    // fourth is kept.
    for (uint32_t n = 0; n <= *number; ++n) {
      auto g = (*device)->grab(1s);
      ASSERT_TRUE(g);
      if (n == *number) raw = std::move(*g);
    }
    auto rgba = cam::decode_to_rgba(*raw);
    ASSERT_TRUE(rgba);
    auto square = camera::process_camera_frame(
        {std::make_shared<std::vector<uint8_t>>(rgba->pixels), rgba->width, rgba->height}, 1280);
    ASSERT_TRUE(square);
    // Compared as a plain truth value so that a failure prints the frame number and not two
    // messages of half a megabyte.
    EXPECT_TRUE(camera::frame_message(*square) == message) << "frame " << *number;
  }
  // Anyone else is refused, and so is a client that knows all but the token.
  const std::string our_host = "127.0.0.1:" + std::to_string(ws_port_);
  // Each case spoils one thing, the origin, the host or the path with the token, and keeps the
  // other two right. A check that was dropped would therefore let its own case through.
  for (const auto& [origin, host, asked] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"http://127.0.0.1:8080", our_host, path},
           {"brisko://localhost", "attacker.example:" + std::to_string(ws_port_), path},
           {"brisko://localhost", our_host, "/"}}) {
    FrameClient other(ws_port_, origin, host, asked);
    EXPECT_TRUE(other.error) << origin << " " << host << " " << asked;
    // The error alone could also come from a broken connection; the status shows that the server
    // answered and refused.
    EXPECT_EQ(other.response.result_int(), 403) << origin << " " << host << " " << asked;
  }

  // Closing: the window goes, the feed thread ends, the pages hear it.
  const auto pid = program_pid(driver_->pid());
  ASSERT_TRUE(pid);
  // Seeing one thread here gives the later 0 its meaning: the name is right and the feed was
  // running.
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 1);
  ASSERT_EQ(invoke("close_camera_legacy_window"), ok());
  // Checked without waiting, because the command may answer only after the feed thread has ended.
  // The window may go a little later, so that is polled.
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 0) << "the camera is released before the answer";
  EXPECT_TRUE(wait_until(60s, [&] { return overlay_windows().empty(); }));
  ASSERT_TRUE(wait_until(60s, [] { return enabled_events().size() == 2; })) << enabled_events();
  EXPECT_EQ(enabled_events()[1], json({{"enabled", false}}));
  EXPECT_EQ(invoke("get_camera_ws_port"), ok(ws_port_)) << "closing keeps the port";
}

// The overlay page itself draws the camera's picture: its frame number moves.
TEST_F(CameraE2E, TheOverlayPageDrawsTheMovingPicture) {
  ASSERT_EQ(invoke("open_camera_legacy_window", {{"cameraName", kCamera}}), ok());
  // Loads the overlay's page in the driven window, where scripts can read its canvas.
  open_page("brisko://localhost/camera-legacy");
  // Reads the frame number back from the canvas: 32 cells of 8 pixels, centred, highest bit first,
  // each sampled at its middle in row 16. On a canvas 360 wide x0 is 52, so the first sample is at
  // x = 56 and the last at 304. A bright cell is 1 and a dark one 0; a grey in between gives null,
  // as does a missing or narrow canvas, and the caller tries again. Doubling instead of shifting
  // keeps a number with the top bit set positive.
  const std::string read_number =
      "const c = document.querySelector('canvas');"
      "if (!c || c.width < 256) return null;"
      "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
      "const x0 = (c.width - 256) / 2; let n = 0;"
      "for (let bit = 0; bit < 32; bit++) {"
      "  const i = (16 * c.width + x0 + bit * 8 + 4) * 4;"
      "  const g = (d[i] + d[i + 1] + d[i + 2]) / 3;"
      "  if (g > 64 && g < 192) return null;"
      "  n = n * 2 + (g >= 192 ? 1 : 0);"
      "}"
      "return n;";
  json first;
  ASSERT_TRUE(wait_until(60s, [&] { return (first = wd_->execute(read_number)).is_number(); }))
      << wd_->execute("return document.body.innerText");
  json later;
  // One number shows only that a picture was drawn; a larger one later shows that frames keep
  // arriving.
  ASSERT_TRUE(wait_until(60s,
                         [&] {
                           later = wd_->execute(read_number);
                           return later.is_number() && later.get<int64_t>() > first.get<int64_t>();
                         }))
      << first << " then " << later;
  open_page("brisko://localhost/screen-recorder");
  ASSERT_EQ(invoke("close_camera_legacy_window"), ok());
}

// A camera unplugged while the overlay runs: the program goes on, the window closes, the feed
// ends and the pages hear that the camera is off.
TEST_F(CameraE2E, UnpluggingTheCameraClosesTheOverlay) {
  record_enabled_events();
  ASSERT_EQ(invoke("open_camera_legacy_window", {{"cameraName", kCamera}}), ok());
  // The overlay must be seen first, or the empty list awaited after the unplugging would prove
  // nothing.
  ASSERT_TRUE(wait_until(60s, [&] { return overlay_windows().size() == 1; }));
  // The stream is a temporary, so the file is written and closed by the end of this statement. Its
  // presence is what unplugs the camera.
  std::ofstream(*dir_ / "camera" / "unplugged") << "1";
  EXPECT_TRUE(wait_until(60s, [&] { return overlay_windows().empty(); }));
  ASSERT_TRUE(wait_until(60s, [] { return enabled_events().size() == 2; })) << enabled_events();
  EXPECT_EQ(enabled_events()[1], json({{"enabled", false}}));
  const auto pid = program_pid(driver_->pid());
  ASSERT_TRUE(pid);
  // Not polled: once the pages have heard that the camera is off, the feed thread must already be
  // gone.
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 0);
  EXPECT_EQ(invoke("get_camera_status")["ok"]["enabled"], false);
  EXPECT_EQ(invoke("list_cameras"), ok(json::array()));
  auto reopened = invoke("open_camera_legacy_window", {{"cameraName", kCamera}});
  EXPECT_EQ(reopened, json({{"err", "Camera 'Test Pattern Camera' not found"}}));
  // Plugs the camera back in; the running program lists it again without a restart.
  std::filesystem::remove(*dir_ / "camera" / "unplugged");
  EXPECT_EQ(invoke("list_cameras"), ok(json::array({kCamera})));
}

// The camera window: built by show_camera_window at the same corner, hidden by a null input
// (and not shown again by show_camera_window), closed by stop_camera together with its feed.
TEST_F(CameraE2E, TheCameraWindowIsShownHiddenAndStoppedWithItsFeed) {
  ASSERT_EQ(invoke("set_camera_input", {{"label", "Nobody"}}),
            json({{"err", "Camera 'Nobody' not found"}}));
  ASSERT_EQ(invoke("set_camera_input", {{"label", kCamera}}), ok());
  const auto pid = program_pid(driver_->pid());
  ASSERT_TRUE(pid);
  // Choosing the input starts the feed by itself, before any window is shown.
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 1);
  ASSERT_EQ(invoke("show_camera_window"), ok());
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return (ids = overlay_windows()).size() == 1; }));
  const uint32_t id = static_cast<uint32_t>(std::stoul(ids[0]));
  ws::Rect f{};
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           auto info = x_->window(id);
                           if (info) f = info->frame;
                           return info && f.width == 300 && f.height == 300;
                         }))
      << f.width << "x" << f.height;
  // A null label hides the window but does not destroy it, as the `exists` check further down
  // confirms.
  ASSERT_EQ(invoke("set_camera_input", {{"label", nullptr}}), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return overlay_windows().empty(); })) << "hidden";
  ASSERT_EQ(invoke("show_camera_window"), ok());
  // A fixed pause, since the list is already empty and polling for that would succeed at once. It
  // gives a window shown by mistake the time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(overlay_windows().empty()) << "focused, not shown";
  EXPECT_EQ(invoke("plugin:window|exists", {{"label", "camera"}}), ok(true));
  ASSERT_EQ(invoke("stop_camera"), ok());
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 0);
  EXPECT_TRUE(wait_until(60s, [] {
    return invoke("plugin:window|exists", {{"label", "camera"}}) == ok(false);
  }));
  // Stopping twice is allowed: with no feed and no window left the command still answers ok.
  EXPECT_EQ(invoke("stop_camera"), ok()) << "nothing running";
}

// Closing the catalogue's window `main` stops the camera and closes its window; the close
// itself goes through.
TEST_F(CameraE2E, ClosingTheMainWindowStopsTheCamera) {
  ASSERT_EQ(invoke("set_camera_input", {{"label", kCamera}}), ok());
  const auto pid = program_pid(driver_->pid());
  ASSERT_TRUE(pid);
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 1);
  ASSERT_EQ(invoke("show_camera_window"), ok());
  ASSERT_TRUE(wait_until(60s, [&] { return overlay_windows().size() == 1; }));
  // The command takes the catalogue's name `Main`, while the window is afterwards found under its
  // label `main`.
  ASSERT_EQ(invoke("show_window", {{"window", "Main"}}), ok());
  ASSERT_TRUE(wait_until(60s, [] {
    return invoke("plugin:window|exists", {{"label", "main"}}) == ok(true);
  }));
  // Rules out that opening the window ended the feed, so the 0 awaited below can be put down to
  // closing it.
  EXPECT_EQ(threads_named(*pid, "camera-feed"), 1) << "opening it changes nothing";
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "main"}}), ok());
  EXPECT_TRUE(wait_until(60s, [] {
    return invoke("plugin:window|exists", {{"label", "main"}}) == ok(false);
  })) << "the close is not held back";
  // Polled here, unlike after stop_camera: the feed is stopped as a consequence of the close, and
  // no command's answer marks the moment it has ended.
  EXPECT_TRUE(wait_until(60s, [&] { return threads_named(*pid, "camera-feed") == 0; }));
  EXPECT_TRUE(wait_until(60s, [] {
    return invoke("plugin:window|exists", {{"label", "camera"}}) == ok(false);
  }));
  EXPECT_EQ(invoke("get_camera_status")["ok"]["enabled"], false);
}

}  // namespace
}  // namespace brisko::e2e
