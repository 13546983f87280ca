// Click and keystroke show in the real program, driven through WebKitWebDriver on an X server of
// the test's own (openbox, and xcompmgr where the overlay must be see-through), so the clicks
// and keys the test injects with xdotool reach no other test.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/compositing.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The program under the driver on a private X server and D-Bus.
class ShowProgram {
 public:
  explicit ShowProgram(bool compositor) {
    if (!x_.ok()) {
      error_ = "private Xvfb did not start";
      return;
    }
    x_.start_helper({"openbox"});
    if (compositor) x_.start_helper({"xcompmgr"});
    // The test's own X tools (xdotool, xcb) talk to this server too, until the end.
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", x_.display().c_str(), 1);
    bus_ = std::make_unique<PrivateBus>(dir_.path());
    if (!bus_->ready()) {
      error_ = "private D-Bus did not start";
      return;
    }
    const auto config = dir_ / "config";
    mark_later_start(config);
    // The window manager and the compositor are up before the program looks for them.
    wait_until(60s, [&] {
      return x_.run_on({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
             std::string::npos;
    });
    if (compositor) {
      // xcompmgr takes the compositing selection within a moment of its start.
      wait_until(60s, [&] { return testing::compositing_manager_runs(x_.display()); });
    }
    const int port = free_port();
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
        std::map<std::string, std::string>{{"DISPLAY", x_.display()},
                                           {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                           {"XDG_CONFIG_HOME", config.string()},
                                           {"XDG_DATA_HOME", (dir_ / "data").string()}},
        dir_ / "driver.log");
    wd_ = std::make_unique<WebDriver>(port);
    if (!wait_until(60s, [&] { return wd_->ready(); })) {
      error_ = "WebKitWebDriver did not answer: " + output();
      return;
    }
    if (auto e = wd_->start((testing::build_dir() / "brisko_ravo").string(), {"--automation"})) {
      error_ = *e + "\n" + output();
      return;
    }
    std::string go_error;
    if (!wd_->go("brisko://localhost/screen-recorder", &go_error)) error_ = go_error;
  }
  ~ShowProgram() {
    if (wd_) wd_->quit();
    if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1);
    if (::testing::Test::HasFailure() || std::getenv("BRISKO_SHOW_OUTPUT") != nullptr) {
      std::fprintf(stderr, "---- driver and program output ----\n%s\n", output().c_str());
    }
  }

  const std::string& error() const { return error_; }
  std::string output() const { return read_file(dir_ / "driver.log"); }
  std::string log_file() const {
    return read_file(dir_ / "data" / "brisko-ravo" / "logs" / "brisko.log");
  }
  WebDriver& wd() { return *wd_; }
  testing::PrivateX& x() { return x_; }

  // Invokes a command in the main page: {ok: value} or {err: text}.
  json invoke(const std::string& command, const json& args = json::object()) {
    std::string error;
    json reply = wd_->execute_async(
        "const done = arguments[2];"
        "window.__BRISKO__.invoke(arguments[0], arguments[1])"
        "  .then((v) => done({ok: v}), (e) => done({err: String(e)}));",
        json::array({command, args}), &error);
    EXPECT_TRUE(error.empty()) << error;
    return reply;
  }
  // Starts recording an event in the main page (window.__seen[event]).
  void record(const std::string& event) {
    std::string error;
    wd_->execute_async(
        "const done = arguments[1]; window.__seen = window.__seen || {};"
        "window.__seen[arguments[0]] = [];"
        "window.__BRISKO__.listen(arguments[0], (e) => window.__seen[arguments[0]].push(e.payload))"
        "  .then(() => done(true));",
        json::array({event}), &error);
    EXPECT_TRUE(error.empty()) << error;
  }
  // Makes the window showing `href_or_path` (its location's pathname, or its href) the driver's
  // current window; false when the driver has no such window.
  bool switch_to(const std::string& where) {
    std::string error;
    const json handles = wd_->command("GET", "/window/handles", std::nullopt, &error);
    if (!handles.is_array()) return false;
    for (const auto& h : handles) {
      wd_->command("POST", "/window", json{{"handle", h}}, &error);
      const json at = wd_->execute("return [location.pathname, location.href];");
      if (at.is_array() && (at[0] == where || at[1] == where)) return true;
    }
    return false;
  }
  json seen(const std::string& event) {
    std::string error;
    json v = wd_->execute("return (window.__seen || {})[arguments[0]] || [];", json::array({event}),
                          &error);
    EXPECT_TRUE(error.empty()) << error;
    return v;
  }

 private:
  testing::TempDir dir_;
  testing::PrivateX x_{"1280x720x24"};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Child> driver_;
  std::unique_ptr<WebDriver> wd_;
  std::string error_;
  std::optional<std::string> saved_display_;
};

std::optional<int> input_rectangles(const std::string& window_id) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<int> count;
  if (xcb_connection_has_error(c) == 0) {
    auto* reply = xcb_shape_get_rectangles_reply(
        c,
        xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(std::stoul(window_id)),
                                 XCB_SHAPE_SK_INPUT),
        nullptr);
    if (reply != nullptr) count = xcb_shape_get_rectangles_rectangles_length(reply);
    free(reply);
  }
  xcb_disconnect(c);
  return count;
}

std::string geometry_of(const std::string& window_id) {
  auto r = testing::run({"xdotool", "getwindowgeometry", "--shell", window_id});
  std::string x, y, w, h;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("X=")) x = line.substr(2);
    if (line.starts_with("Y=")) y = line.substr(2);
    if (line.starts_with("WIDTH=")) w = line.substr(6);
    if (line.starts_with("HEIGHT=")) h = line.substr(7);
  }
  return x + "," + y + " " + w + "x" + h;
}

// The colour of the screen at (x, y) as 0xRRGGBB, grabbed from the X server (what the
// compositor put there, without the pointer); none when the grab failed.
std::optional<std::uint32_t> screen_pixel(const testing::PrivateX& x, int px, int py) {
  auto r = x.run_on({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                     "1x1", "-i", x.display() + "+" + std::to_string(px) + "," + std::to_string(py),
                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (r.exit_code != 0 || r.out.size() != 3) return std::nullopt;
  const auto b = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(r.out[i]));
  };
  return (b(0) << 16) | (b(1) << 8) | b(2);
}

// How many pixels of the screen's rectangle are not `rgb` (0xRRGGBB), grabbed as above; none
// when the grab failed.
std::optional<int> screen_pixels_other_than(const testing::PrivateX& x, int px, int py, int w,
                                            int h, std::uint32_t rgb) {
  auto r = x.run_on({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                     std::to_string(w) + "x" + std::to_string(h), "-i",
                     x.display() + "+" + std::to_string(px) + "," + std::to_string(py), "-frames:v",
                     "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (r.exit_code != 0 || r.out.size() != static_cast<std::size_t>(w) * h * 3) return std::nullopt;
  int other = 0;
  for (std::size_t i = 0; i < r.out.size(); i += 3) {
    const auto b = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(r.out[i + k]));
    };
    if (((b(0) << 16) | (b(1) << 8) | b(2)) != rgb) ++other;
  }
  return other;
}

// A plain window that counts the button presses it receives.
class ClickTarget {
 public:
  ClickTarget(int x, int y, int w, int h) {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    id_ = xcb_generate_id(conn_);
    // Not managed by the window manager, so it is exactly where asked; the overlay, mapped
    // later, lies above it.
    const uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const std::string title = "click target";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_map_window(conn_, id_);
    xcb_flush(conn_);
  }
  ~ClickTarget() { xcb_disconnect(conn_); }
  int presses() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      if ((e->response_type & 0x7F) == XCB_BUTTON_PRESS) ++presses_;
      free(e);
    }
    return presses_;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t id_ = 0;
  int presses_ = 0;
};

TEST(ClickShowE2E, OverlayDrawsOneEffectWhereTheClickFallsAndLetsTheClickThrough) {
  BRISKO_REQUIRE_X11();
  ShowProgram p(true);
  ASSERT_TRUE(p.error().empty()) << p.error();

  // The settings at start are the defaults.
  EXPECT_EQ(p.invoke("get_click_show_config"),
            (json{{"ok", json::parse(R"({"enabled":false,"effectType":"none","color":"#FF0000FF",)"
                                     R"("size":20,"durationMs":500,"followCursor":false,)"
                                     R"("sampleInterval":5,"fadeOutMs":300,)"
                                     R"("clickSoundEnabled":false})")}}));

  ClickTarget target(200, 150, 300, 200);
  p.record("click-show-state-changed");
  EXPECT_EQ(p.invoke("switch_click_show_effect", {{"effectNumber", 2}}), (json{{"ok", nullptr}}));
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return (ids = windows_named("点击特效", true)).size() == 1; }));
  EXPECT_TRUE(wait_until(60s, [&] { return geometry_of(ids[0]) == "0,0 1280x720"; }))
      << geometry_of(ids[0]);
  EXPECT_EQ(input_rectangles(ids[0]), std::optional<int>(0)) << "clicks pass through";
  EXPECT_EQ(p.invoke("is_click_show_window_created"), (json{{"ok", true}}));
  // The overlay page has both scripts; every effect it spawns is noted for the test.
  ASSERT_TRUE(p.switch_to("about:blank"));
  EXPECT_EQ(p.wd().execute("return [window.EFFECT_CONFIG.debug.scaleFactor > 0,"
                           " typeof window.renderEffect, typeof window.__addTrailPoint];"),
            json::array({true, "function", "function"}));
  // What the page draws reaches the screen, and the rest of the overlay shows what is beneath.
  p.wd().execute(
      "const c = document.querySelector('canvas').getContext('2d');"
      "c.fillStyle = '#ff0000'; c.fillRect(600, 300, 100, 100); return 0;");
  std::optional<std::uint32_t> drawn_pixel, beneath;
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           drawn_pixel = screen_pixel(p.x(), 650, 350);
                           beneath = screen_pixel(p.x(), 250, 170);
                           return drawn_pixel == 0xff0000u && beneath == 0xffffffu;
                         }))
      << std::hex << "drawn " << drawn_pixel.value_or(0x1000000) << ", beneath "
      << beneath.value_or(0x1000000);
  p.wd().execute(
      "document.querySelector('canvas').getContext('2d').clearRect(600, 300, 100, 100);"
      "return 0;");
  p.wd().execute(
      "window.__drawn = []; for (const name of Object.keys(window.__render)) {"
      "  const spawn = window.__render[name];"
      "  window.__render[name] = (x, y, c) => { window.__drawn.push([name, x, y]); spawn(x, y, c); "
      "};"
      "}");

  ASSERT_EQ(p.x().run_on({"xdotool", "mousemove", "300", "200", "click", "1"}).exit_code, 0);
  json drawn;
  EXPECT_TRUE(wait_until(
      60s, [&] { return (drawn = p.wd().execute("return window.__drawn;")).size() >= 1; }));
  EXPECT_TRUE(wait_until(60s, [&] { return target.presses() == 1; }))
      << "the click reached the window below";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.wd().execute("return window.__drawn;"),
            json::array({json::array({"ripple", 300, 200})}));
  // A ripple ends within its lifetime of 15 frames.
  EXPECT_TRUE(
      wait_until(60s, [&] { return p.wd().execute("return window.__drawn.length;") == 1; }));

  // The trail: each pointer move adds a point while it is on.
  ASSERT_TRUE(p.switch_to("/screen-recorder"));
  EXPECT_EQ(p.seen("click-show-state-changed"),
            json::array({{{"active", true}, {"effect", "ripple"}, {"trailEnabled", false}}}));
  EXPECT_EQ(p.invoke("set_trail_enabled", {{"enabled", true}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(p.switch_to("about:blank"));
  p.wd().execute(
      "window.__points = []; const add = window.__addTrailPoint;"
      "window.__addTrailPoint = (x, y) => { window.__points.push([x, y]); add(x, y); };");
  ASSERT_EQ(p.x().run_on({"xdotool", "mousemove", "400", "250"}).exit_code, 0);
  // The pointer's place before the move may come first, when the trail was switched on while the
  // earlier click's motion was still on its way; the move itself must follow.
  EXPECT_TRUE(wait_until(60s, [&] {
    const json points = p.wd().execute("return window.__points;");
    const json moved = json::array({json::array({400, 250})});
    const json after_click = json::array({json::array({300, 200}), json::array({400, 250})});
    return points == moved || points == after_click;
  })) << p.wd().execute("return window.__points;").dump();
  ASSERT_TRUE(p.switch_to("/screen-recorder"));
  EXPECT_EQ(p.invoke("set_trail_enabled", {{"enabled", false}}), (json{{"ok", nullptr}}));

  // Switching to "none" keeps the overlay but draws nothing; closing it ends the listening.
  EXPECT_EQ(p.invoke("switch_click_show_effect", {{"effectNumber", 0}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(p.x().run_on({"xdotool", "click", "1"}).exit_code, 0);
  EXPECT_EQ(p.invoke("switch_click_show_effect", {{"effectNumber", 5}}),
            (json{{"err", "无效的特效编号: 5"}}));
  ASSERT_TRUE(p.switch_to("about:blank"));
  EXPECT_EQ(p.wd().execute("return window.__drawn.length;"), 1);
  ASSERT_TRUE(p.switch_to("/screen-recorder"));
  EXPECT_EQ(p.invoke("close_click_show_window"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(wait_until(60s, [] { return windows_named("点击特效", false).empty(); }));
}

// What the overlay's canvas holds in the band x 140-1060, y 280-320: [pixels that are not fully
// transparent, the columns of row 300 that are, in page pixels].
json canvas_ink(WebDriver& wd) {
  return wd.execute(
      "const d = document.querySelector('canvas').getContext('2d')"
      "  .getImageData(140, 280, 920, 40).data;"
      "let inked = 0; const cols = [];"
      "for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) inked++;"
      "for (let c = 0; c < 920; c++) if (d[(20 * 920 + c) * 4 + 3] !== 0) cols.push(140 + c);"
      "return [inked, cols];");
}

// The pointer moved to the right along row 300 in steps of 4 pixels, with a pause between the
// steps so that the trail's sampling sees each place.
void sweep(testing::PrivateX& x, int from, int to) {
  for (int px = from; px <= to; px += 4) {
    x.run_on({"xdotool", "mousemove", std::to_string(px), "300"});
    std::this_thread::sleep_for(15ms);
  }
}

// How far the unbroken run of inked columns that ends at the pointer's column reaches back (the
// newest point may lag the pointer by a sample or two).
int tail_behind(const json& cols, int pointer_x) {
  std::vector<int> c = cols.get<std::vector<int>>();
  auto at = std::find_if(c.rbegin(), c.rend(), [&](int v) { return v <= pointer_x + 4; });
  if (at == c.rend() || *at < pointer_x - 12) return 0;
  int end = *at, start = end;
  for (auto it = std::next(at); it != c.rend() && *it == start - 1; ++it) start = *it;
  return end - start;
}

// The trail is one unbroken tail behind the moving pointer. It fades and leaves nothing, on the
// canvas and on the screen, once the pointer rests, and also when it is switched off while the
// pointer moves.
TEST(ClickShowE2E, TheTrailIsOneTailThatFadesToNothingWhenThePointerRestsOrTheTrailGoesOff) {
  BRISKO_REQUIRE_X11();
  ShowProgram p(true);
  ASSERT_TRUE(p.error().empty()) << p.error();
  ClickTarget white(100, 200, 1000, 200);  // the plain white the trail is drawn over
  EXPECT_EQ(p.invoke("create_or_show_click_show_window"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_until(60s, [&] { return windows_named("点击特效", true).size() == 1; }));
  EXPECT_EQ(p.invoke("set_trail_enabled", {{"enabled", true}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(p.switch_to("about:blank"));
  p.x().run_on({"xdotool", "mousemove", "150", "300"});
  // Nothing on the canvas, and the screen over the band is the white beneath.
  auto on_screen = [&] { return screen_pixels_other_than(p.x(), 140, 280, 920, 40, 0xffffff); };
  auto nothing_left = [&] { return canvas_ink(p.wd())[0] == 0 && on_screen() == 0; };

  // While the pointer moves, the trail reaches back from it without a gap, over most of its
  // length of 53 pixels at 1080p (35 on this smaller screen): of a few looks between short
  // sweeps, the longest.
  int longest = 0;
  json seen;
  for (int round = 0; round < 8; ++round) {
    const int end = 200 + round * 100;
    sweep(p.x(), end - 40, end);
    const json now = canvas_ink(p.wd());
    const int tail = tail_behind(now[1], end);
    if (tail >= longest) {
      longest = tail;
      seen = now;
    }
  }
  EXPECT_GE(longest, 20) << "a tail broken into dashes: " << seen.dump();

  // The pointer rests: the trail fades out and nothing of it is left.
  EXPECT_TRUE(wait_until(60s, nothing_left))
      << "canvas " << canvas_ink(p.wd()).dump() << ", screen " << on_screen().value_or(-1);

  // Switched off while the pointer moves, the trail stops growing and also leaves nothing.
  sweep(p.x(), 400, 700);
  ASSERT_TRUE(p.switch_to("/screen-recorder"));
  EXPECT_EQ(p.invoke("set_trail_enabled", {{"enabled", false}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(p.switch_to("about:blank"));
  sweep(p.x(), 700, 1000);
  EXPECT_TRUE(wait_until(60s, nothing_left))
      << "canvas " << canvas_ink(p.wd()).dump() << ", screen " << on_screen().value_or(-1);
}

TEST(ClickShowE2E, WithoutACompositorTheOverlayIsRefusedAndTheProgramGoesOn) {
  BRISKO_REQUIRE_X11();
  ShowProgram p(false);
  ASSERT_TRUE(p.error().empty()) << p.error();
  const json r = p.invoke("switch_click_show_effect", {{"effectNumber", 1}});
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_NE(r["err"].get<std::string>().find("合成管理器"), std::string::npos) << r.dump();
  EXPECT_TRUE(windows_named("点击特效", false).empty());
  EXPECT_EQ(p.invoke("get_click_sound_enabled"), (json{{"ok", false}}));
  EXPECT_EQ(p.invoke("is_click_show_window_created"), (json{{"ok", false}}));
}

TEST(KeyboardDisplayE2E, KeysReachBothDisplaysAndTheWholeKeyboardLightsThem) {
  BRISKO_REQUIRE_X11();
  ShowProgram p(true);
  ASSERT_TRUE(p.error().empty()) << p.error();
  // With no display open, keys go nowhere.
  ASSERT_EQ(p.x().run_on({"xdotool", "key", "q"}).exit_code, 0);

  EXPECT_EQ(p.invoke("create_keyboard_display_window"), (json{{"ok", nullptr}}));
  EXPECT_EQ(p.invoke("create_full_keyboard_display_window"), (json{{"ok", nullptr}}));
  std::vector<std::string> strip, full;
  ASSERT_TRUE(wait_until(60s, [&] {
    return (strip = windows_named("键盘按键实时显示", true)).size() == 1 &&
           (full = windows_named("全键盘实时显示", true)).size() == 1;
  }));
  // 20 pixels from the left, 50 above the bottom of the 1280 x 720 screen.
  EXPECT_TRUE(wait_until(60s, [&] { return geometry_of(strip[0]) == "20,600 400x70"; }))
      << geometry_of(strip[0]);
  EXPECT_TRUE(wait_until(60s, [&] { return geometry_of(full[0]) == "20,320 840x350"; }))
      << geometry_of(full[0]);

  // The driver reaches the display pages as windows of its session.
  std::string error;
  const json handles = p.wd().command("GET", "/window/handles", std::nullopt, &error);
  ASSERT_TRUE(error.empty()) << error;
  std::string main_handle =
      p.wd().command("GET", "/window", std::nullopt, &error).get<std::string>();
  std::map<std::string, std::string> by_path;
  for (const auto& h : handles) {
    p.wd().command("POST", "/window", json{{"handle", h}}, &error);
    by_path[p.wd().execute("return location.pathname;").get<std::string>()] = h.get<std::string>();
  }
  ASSERT_TRUE(by_path.contains("/keyboard-display")) << handles.dump();
  ASSERT_TRUE(by_path.contains("/full-keyboard-display")) << handles.dump();
  auto switch_to = [&](const std::string& path) {
    p.wd().command("POST", "/window", json{{"handle", by_path[path]}}, &error);
  };
  for (const std::string path : {"/keyboard-display", "/full-keyboard-display"}) {
    switch_to(path);
    p.wd().execute_async(
        "const done = arguments[0]; window.__keys = [];"
        "window.__BRISKO__.listen('keyboard-event', (e) => window.__keys.push(e.payload))"
        "  .then(() => done(true));");
  }

  ASSERT_EQ(p.x().run_on({"xdotool", "keydown", "Control_L", "keydown", "a"}).exit_code, 0);
  switch_to("/full-keyboard-display");
  EXPECT_TRUE(wait_until(60s, [&] {
    return p.wd().execute(
               "const k = document.querySelector('[data-code=\"KeyA\"]');"
               "return !!k && k.classList.contains('lit');") == true;
  }));
  ASSERT_EQ(p.x().run_on({"xdotool", "keyup", "a", "keyup", "Control_L"}).exit_code, 0);
  EXPECT_TRUE(wait_until(60s, [&] {
    return p.wd().execute("return document.querySelectorAll('.kbd-key.lit').length;") == 0;
  }));
  for (const std::string path : {"/keyboard-display", "/full-keyboard-display"}) {
    switch_to(path);
    json keys;
    ASSERT_TRUE(wait_until(60s, [&] {
      keys = p.wd().execute("return window.__keys;");
      return keys.size() >= 4;
    })) << keys.dump();
    ASSERT_EQ(keys.size(), 4u) << path << ": " << keys.dump();
    EXPECT_EQ(keys[0]["code"], "ControlLeft");
    EXPECT_EQ(keys[1]["code"], "KeyA");
    EXPECT_EQ(keys[1]["type"], "keydown");
    EXPECT_EQ(keys[1]["display_text"], "Ctrl+A");
    EXPECT_EQ(keys[2]["type"], "keyup");
    EXPECT_EQ(keys[3]["code"], "ControlLeft");
    EXPECT_EQ(keys[3]["display_text"], nullptr);
  }
  switch_to("/keyboard-display");
  EXPECT_EQ(p.wd().execute("return document.querySelector('.kbd-strip-text').textContent;"),
            "Ctrl+A");

  // Closing both displays stops the events; no key ever reaches the log.
  p.wd().command("POST", "/window", json{{"handle", main_handle}}, &error);
  EXPECT_EQ(p.invoke("close_keyboard_display_window"), (json{{"ok", nullptr}}));
  EXPECT_EQ(p.invoke("close_full_keyboard_display_window"), (json{{"ok", nullptr}}));
  ASSERT_EQ(p.x().run_on({"xdotool", "key", "z"}).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  const std::string out = p.output() + p.log_file();
  for (const char* leak : {"KeyA", "KeyQ", "KeyZ", "Ctrl+A", "\"key\":"}) {
    EXPECT_EQ(out.find(leak), std::string::npos) << leak << " in\n" << out;
  }
}

}  // namespace
}  // namespace brisko::e2e
