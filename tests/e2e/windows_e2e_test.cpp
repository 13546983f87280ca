// The window catalogue and the desktop commands, driven through the real program under the test
// X server with openbox: each window is checked where the window manager put it, with the
// styles the server holds for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/window_system/window_system.h"
#include "tests/e2e/driver_suite.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/private_x.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/test_window.h"
#include "tests/support/two_monitor_x.h"
#include "tests/support/x_test_window.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ws = platform::window_system;
using testing::TestWindow;

// Opens the recorder page and lets it settle (its start-up calls, a redirect of the route)
// before a test invokes.
void open_recorder_page(WebDriver& wd) {
  std::string error;
  ASSERT_TRUE(wd.go("brisko://localhost/screen-recorder", &error)) << error;
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd.execute("return document.readyState === 'complete' && !!window.__BRISKO__") == true;
  }));
  std::this_thread::sleep_for(500ms);
}

// What the program's log (in the suite's folder `dir`) has had written to it since the object
// was made; all of it once the log has been rotated and begun afresh.
class LogSince {
 public:
  explicit LogSince(const std::filesystem::path& dir)
      : file_(dir / "data" / "brisko-ravo" / "logs" / "brisko.log"),
        from_(read_file(file_).size()) {}
  std::string text() const {
    const std::string log = read_file(file_);
    return log.size() >= from_ ? log.substr(from_) : log;
  }

 private:
  std::filesystem::path file_;
  std::size_t from_;
};

// Waits (a minute at most) until a recording started since `log` was made has its first picture
// at the encoder, which is opened with it: from then on the file has something to play.
bool encoder_has_picture(const LogSince& log) {
  return wait_until(60s, [&] { return log.text().find("编码器初始化成功") != std::string::npos; });
}

// The settings of a quick recording: 30 frames a second at the captured size.
json quick_recording_settings() {
  return {{"video",
           {{"frame_rate", 30},
            {"quality", "web"},
            {"preset", "ultrafast"},
            {"resolution", "captured"},
            {"format", "mp4"}}},
          {"audio",
           {{"sample_rate", 48000},
            {"bitrate", 128},
            {"mic_noise_reduction", false},
            {"microphone_volume_db", 0},
            {"system_audio_volume_db", 0}}}};
}

// The parameters the recording toolbar's page counts down from (without them it shows a larger
// failure panel): the screen `screen_id`, recorded to `output`, without sound.
json toolbar_recording_params(const json& screen_id, const std::filesystem::path& output) {
  return {{"captureTarget", {{"variant", "screen"}, {"id", screen_id}}},
          {"captureSystemAudio", false},
          {"captureMicrophone", false},
          {"microphoneDevice", nullptr},
          {"systemAudioDevice", nullptr},
          {"appProcessId", nullptr},
          {"appIncludeTree", true},
          {"recordingSettings", quick_recording_settings()},
          {"outputPath", output.string()},
          {"recordingMode", "screen"},
          {"isTimerRecordingEnabled", false},
          {"timerRecordingDuration", nullptr},
          {"recordingId", nullptr},
          {"screenshotFormat", "png"},
          {"hideDesktopIcons", false},
          {"hideTaskbar", false},
          {"yellowBorder", false},
          {"isAudioOnly", false},
          {"isTriggeredByShortcut", false},
          {"isGameMode", false}};
}

// The X window that has the keyboard focus (0 when none could be read).
uint32_t focused_window() {
  const auto r = testing::run({"xdotool", "getwindowfocus"});
  try {
    return static_cast<uint32_t>(std::stoul(r.out));
  } catch (...) {
    return 0;
  }
}

// Success when the rectangle `got` is `want`; otherwise a failure that shows both.
::testing::AssertionResult same_rect(const ws::Rect& got, const ws::Rect& want) {
  auto text = [](const ws::Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
  };
  if (got.x == want.x && got.y == want.y && got.width == want.width && got.height == want.height) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << text(got) << " instead of " << text(want);
}

// Runs xdotool with `args` and gives the desktop a moment to take the input in, as a user's
// hand would.
void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  testing::run(args);
  std::this_thread::sleep_for(100ms);
}

// Every text of the page's element `root` that is hard to read: its colour against what lies
// beneath it (the backgrounds of its ancestors laid over black and over white: a see-through
// window shows the screen there) gives less than 4.5 : 1. An empty list when all read well.
json hard_to_read(WebDriver& wd, const std::string& root) {
  return wd.execute(R"JS(
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c || '');
      if (!m) return [0, 0, 0, 0];
      const p = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (t, u) => [0, 1, 2].map((i) => t[i] * t[3] + u[i] * (1 - t[3])).concat([1]);
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const ratio = (a, b) => {
      const x = lum(a), y = lum(b);
      return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
    };
    const root = document.querySelector(arguments[0]);
    if (!root) return ['no ' + arguments[0]];
    const bad = [];
    for (const el of [root, ...root.querySelectorAll('*')]) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      const st = getComputedStyle(el);
      if (!own || st.visibility === 'hidden' || el.getClientRects().length === 0) continue;
      const chain = [];
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) {
        chain.push(parse(getComputedStyle(e).backgroundColor));
        opacity *= Number(getComputedStyle(e).opacity);
      }
      for (const base of [[0, 0, 0, 1], [255, 255, 255, 1]]) {
        let bg = base;
        for (let i = chain.length - 1; i >= 0; i--) bg = over(chain[i], bg);
        const fg = parse(st.color);
        fg[3] *= opacity;
        const r = ratio(over(fg, bg), bg);
        if (r < 4.5) bad.push(el.textContent.trim().slice(0, 24) + ': ' + r.toFixed(2));
      }
    }
    return [...new Set(bad)];
  )JS",
                    json::array({root}));
}

// Sets the page's theme as the settings do.
void set_theme(WebDriver& wd, const std::string& theme) {
  wd.execute("document.documentElement.dataset.theme = arguments[0]; return 0;",
             json::array({theme}));
}

// Every text of the page's element `root` reads well in the light theme and in the dark one.
void expect_readable_in_both_themes(WebDriver& wd, const std::string& root) {
  for (const char* theme : {"light", "dark"}) {
    set_theme(wd, theme);
    EXPECT_EQ(hard_to_read(wd, root), json::array()) << root << " in the " << theme << " theme";
  }
}

// Where BRISKO_E2E_SHOTS names a folder: a picture of the rectangle `r` of the screen, saved there
// as `name`, to look at.
void save_shot(const ws::Rect& r, const std::string& name) {
  const char* shots = std::getenv("BRISKO_E2E_SHOTS");
  if (shots == nullptr) return;
  testing::run(
      {"ffmpeg", "-y", "-v", "error", "-f", "x11grab", "-video_size",
       std::to_string(r.width) + "x" + std::to_string(r.height), "-i",
       std::string(std::getenv("DISPLAY")) + "+" + std::to_string(r.x) + "," + std::to_string(r.y),
       "-frames:v", "1", std::string(shots) + "/" + name});
}

class WindowsE2E : public DriverSuite<WindowsE2E> {
 public:
  // The program's own temporary folder, so its files there are this suite's alone.
  static std::map<std::string, std::string> program_env(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "tmp");
    return {{"TMPDIR", (dir / "tmp").string()}};
  }

 protected:
  void SetUp() override {
    DriverSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(open_recorder_page(*wd_));
    auto conn = ws::Connection::open();
    ASSERT_TRUE(conn) << conn.error();
    x_.emplace(std::move(*conn));
  }

  // {"ok": value} or {"err": text}.
  static json invoke(const std::string& command, const json& args = json::object()) {
    return invoke_in_page(*wd_, command, args);
  }
  static json ok(const json& value = nullptr) { return json{{"ok", value}}; }
  static uint32_t primary_screen_id() {
    json screens = invoke("refresh_screens");
    for (const auto& s : screens["ok"]["screens"]) {
      if (s.value("isPrimary", false)) return s["id"].get<uint32_t>();
    }
    return 0;
  }

  // The single X window with this title, once it exists (and is viewable when asked).
  std::optional<uint32_t> window_titled(const std::string& title, bool viewable) {
    std::optional<uint32_t> found;
    wait_until(60s, [&] {
      auto ids = windows_named(title, viewable);
      if (ids.size() != 1) return false;
      found = static_cast<uint32_t>(std::stoul(ids[0]));
      return true;
    });
    return found;
  }

  // Client rectangle in root coordinates, once it stops changing.
  ws::Rect settled_frame(uint32_t id) {
    ws::Rect last{-1, -1, -1, -1};
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(50ms);
      auto info = x_->window(id);
      if (!info) continue;
      const ws::Rect f = info->frame;
      if (f.x == last.x && f.y == last.y && f.width == last.width && f.height == last.height &&
          info->viewable) {
        return f;
      }
      last = f;
    }
    return last;
  }

  // Opens the pen (surface and bar) and waits until the surface has settled; its X window in
  // `surface` when asked.
  void open_pen(std::optional<uint32_t>* surface = nullptr) {
    ASSERT_EQ(invoke("create_or_show_pen_window"), ok());
    auto pen = window_titled("画笔工具", true);
    ASSERT_TRUE(pen);
    settled_frame(*pen);
    if (surface != nullptr) *surface = pen;
  }

  // Goes back to the driver's window `page`, closes the pen and waits until its surface is gone.
  void close_pen_from(const json& page) {
    std::string error;
    wd_->command("POST", "/window", json{{"handle", page}}, &error);
    ASSERT_EQ(invoke("hide_or_close_pen_window"), ok());
    EXPECT_TRUE(wait_until(60s, [&] { return windows_named("画笔工具", false).empty(); }));
  }

  std::optional<ws::Connection> x_;
};

struct KindRow {
  json window;
  std::string label, title;
  int width, height;
  // nullopt: centred on the 1920 x 1080 screen.
  std::optional<std::pair<int, int>> place;
  ws::WindowStyles styles;
  bool on_top;
};

TEST_F(WindowsE2E, EachCatalogueKindOpensOnceAtItsSizeAndPlaceWithItsStyles) {
  const ws::WindowStyles none{};
  const ws::WindowStyles sticky{.all_workspaces = true};
  const ws::WindowStyles sheet{.all_workspaces = true, .exclude_from_capture = true};
  const ws::WindowStyles occluder{
      .click_through = true, .all_workspaces = true, .exclude_from_capture = true};
  const KindRow rows[] = {
      {"Setup", "setup", "Ravo Setup", 600, 600, std::nullopt, none, false},
      {"Main", "main", "Ravo", 300, 360, std::nullopt, sticky, true},
      {json{{"Settings", {{"page", "audio"}}}}, "settings", "Ravo Settings", 600, 450, std::nullopt,
       none, false},
      {"ModeSelect", "mode-select", "Ravo Mode Selection", 900, 500, std::nullopt, none, false},
      // Asked for (100, 520); the window manager keeps the 920 pixels tall window on the screen.
      {"Camera", "camera", "Ravo Camera", 460, 920, std::pair(100, 160), sticky, true},
      {json{{"InProgressRecording", {{"countdown", 3}}}}, "in-progress-recording",
       "Ravo In Progress Recording", 212, 40, std::pair(854, 920), sheet, true},
      {"RecordingsOverlay", "recordings-overlay", "Ravo Recordings Overlay", 1920, 1080,
       std::pair(0, 0), sheet, true},
      {json{{"WindowCaptureOccluder", {{"screen_id", 2}}}}, "window-capture-occluder-2",
       "Ravo Window Capture Occluder", 1920, 1080, std::pair(0, 0), occluder, true},
      // Asked for 1240 wide with a minimum of 1275: the minimum holds.
      {json{{"Editor", {{"project_path", "/tmp/x"}}}}, "editor-1", "Ravo Editor", 1275, 800,
       std::nullopt, none, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(invoke("show_window", {{"window", row.window}}), ok());
    // Built hidden: it exists but is not shown.
    EXPECT_EQ(invoke("plugin:window|exists", {{"label", row.label}}), ok(true));
    EXPECT_EQ(invoke("plugin:window|geometry", {{"label", row.label}})["ok"]["visible"], false);
    EXPECT_TRUE(windows_named(row.title, true).empty());
    ASSERT_EQ(invoke("plugin:window|show", {{"label", row.label}}), ok());
    auto id = window_titled(row.title, true);
    ASSERT_TRUE(id);
    const ws::Rect f = settled_frame(*id);
    EXPECT_EQ(f.width, row.width);
    EXPECT_EQ(f.height, row.height);
    const auto place =
        row.place.value_or(std::pair((1920 - row.width) / 2, (1080 - row.height) / 2));
    EXPECT_NEAR(f.x, place.first, row.place ? 0 : 1);
    EXPECT_NEAR(f.y, place.second, row.place ? 0 : 1);
    auto styles = x_->read_styles(*id);
    ASSERT_TRUE(styles);
    EXPECT_EQ(styles->top_most, row.on_top);
    EXPECT_EQ(styles->all_workspaces, row.styles.all_workspaces);
    EXPECT_EQ(styles->click_through, row.styles.click_through);
    EXPECT_EQ(styles->exclude_from_capture, row.styles.exclude_from_capture);

    // A second call only focuses the open window.
    ASSERT_EQ(invoke("show_window", {{"window", row.window}}), ok());
    EXPECT_EQ(windows_named(row.title, false).size(), 1u);
    ASSERT_EQ(invoke("plugin:window|close", {{"label", row.label}}), ok());
    EXPECT_TRUE(wait_until(60s, [&] { return windows_named(row.title, false).empty(); }));
  }
}

TEST_F(WindowsE2E, ShowWindowRefusesBadKindsAndHidesTheMainKindFirst) {
  EXPECT_EQ(invoke("show_window", {{"window", "Nope"}})["err"].get<std::string>().substr(0, 60),
            std::string("invalid args `window` for command `show_window`: unknown variant `Nope`, "
                        "expected one of")
                .substr(0, 60));
  EXPECT_EQ(invoke("show_window", {{"window", {{"CaptureArea", {{"screen_id", -1}}}}}}),
            (json{{"err",
                   "invalid args `window` for command `show_window`: invalid value: integer `-1`, "
                   "expected u32"}}));
  EXPECT_TRUE(windows_named("选择录制区域", false).empty()) << "no half-made window";

  ASSERT_EQ(invoke("show_window", {{"window", "Main"}}), ok());
  ASSERT_EQ(invoke("plugin:window|show", {{"label", "main"}}), ok());
  ASSERT_TRUE(window_titled("Ravo", true));
  ASSERT_EQ(invoke("show_window", {{"window", {{"Settings", json::object()}}}}), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("Ravo", true).empty(); }))
      << "Settings hides the window main";
  EXPECT_EQ(windows_named("Ravo", false).size(), 1u);
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "settings"}}), ok());
  ASSERT_EQ(invoke("show_window", {{"window", {{"Editor", {{"project_path", "p"}}}}}}), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("Ravo", false).empty(); }))
      << "Editor closes the window main";
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "editor-1"}}), ok());
}

TEST_F(WindowsE2E, RecordingToolbarSitsNearTheBottomOfTheScreenAndIsReusedAndMoved) {
  // The toolbar page counts down from the parameters it is handed (without them it shows a
  // larger failure panel), so the bar keeps its size while it is looked at.
  const json params = toolbar_recording_params(primary_screen_id(), *dir_ / "toolbar.mp4");
  ASSERT_EQ(invoke("set_recording_params_cmd", {{"params", params}}), ok());
  ASSERT_EQ(invoke("show_recording_toolbar_window", {{"windowWidth", 280}}), ok());
  auto id = window_titled("录制工具栏", true);
  ASSERT_TRUE(id);
  ws::Rect f = settled_frame(*id);
  EXPECT_TRUE(same_rect(f, {(1920 - 280) / 2, 1080 - 40 - 80, 280, 40}));
  auto styles = x_->read_styles(*id);
  ASSERT_TRUE(styles);
  EXPECT_TRUE(styles->top_most);

  // Again with another width: the same window, resized and moved.
  ASSERT_EQ(
      invoke("show_recording_toolbar_window", {{"windowWidth", 260}, {"shouldMinimize", nullptr}}),
      ok());
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           auto w = x_->window(*id);
                           return w && w->frame.width == 260 && w->frame.x == (1920 - 260) / 2;
                         }))
      << x_->window(*id)->frame.width << " " << x_->window(*id)->frame.x;
  EXPECT_EQ(windows_named("录制工具栏", false).size(), 1u);
  ASSERT_EQ(invoke("show_recording_toolbar_window", {{"shouldMinimize", true}}), ok());
  EXPECT_TRUE(wait_until(60s, [&] {
    auto w = x_->window(*id);
    return w && w->minimized;
  }));
  EXPECT_EQ(invoke("show_recording_toolbar_window", {{"windowWidth", "wide"}})["err"],
            "invalid args `windowWidth` for command `show_recording_toolbar_window`: invalid type: "
            "string \"wide\", expected f64");
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "recording-toolbar"}}), ok());
  (void)invoke("stop_recording");
}

TEST_F(WindowsE2E, TextAndImageDisplaysOpenOncePerIdAndReadTheirStoredEntry) {
  wd_->execute(
      "localStorage.setItem('textWatermarkConfig_17', JSON.stringify({text: '机密', width: 400,"
      " height: 300})); localStorage.setItem('selectedImageInfo_18', JSON.stringify({dataUrl:"
      " 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
      "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==', name: 'p.png', width: 40, height: 300}));");
  ASSERT_EQ(invoke("show_text_display_window", {{"id", "17"}}), ok());
  auto text = window_titled("文字水印显示 - 17", true);
  ASSERT_TRUE(text);
  ws::Rect f = settled_frame(*text);
  EXPECT_TRUE(same_rect(f, {100, 100, 400, 300}));
  auto styles = x_->read_styles(*text);
  ASSERT_TRUE(styles);
  EXPECT_TRUE(styles->top_most);
  // The page read its entry and removed it from the store all pages share.
  EXPECT_TRUE(wait_until(60s, [] {
    return wd_->execute("return localStorage.getItem('textWatermarkConfig_17') === null;") == true;
  }));

  // Again with the same id: the same window, its size kept.
  ASSERT_EQ(invoke("show_text_display_window", {{"id", "17"}, {"width", 900}, {"height", nullptr}}),
            ok());
  EXPECT_EQ(windows_named("文字水印显示 - 17", false).size(), 1u);
  EXPECT_EQ(settled_frame(*text).width, 400);

  // An image display with a width under its minimum is built at the minimum.
  ASSERT_EQ(invoke("show_image_display_window", {{"id", "18"}, {"width", 5}, {"height", 300}}),
            ok());
  auto image = window_titled("图片水印显示 - 18", true);
  ASSERT_TRUE(image);
  f = settled_frame(*image);
  EXPECT_EQ(f.width, 10);
  EXPECT_EQ(f.height, 300);
  EXPECT_TRUE(wait_until(60s, [] {
    return wd_->execute("return localStorage.getItem('selectedImageInfo_18') === null;") == true;
  }));

  // Ids that would change the label or the address are refused; nothing is built.
  for (const char* bad : {"1&x=2", "", "a/b"}) {
    const json r = invoke("show_text_display_window", {{"id", bad}});
    EXPECT_TRUE(r.contains("err")) << bad << " " << r.dump();
  }
  EXPECT_EQ(invoke("show_image_display_window", {{"id", 18}})["err"],
            "invalid args `id` for command `show_image_display_window`: invalid type: integer "
            "`18`, expected a string");

  for (const char* label : {"text-display-17", "image-display-18"}) {
    ASSERT_EQ(invoke("plugin:window|close", {{"label", label}}), ok());
  }
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("文字水印显示 - 17", false).empty(); }));
  EXPECT_TRUE(wait_until(60s, [&] {
    return read_file(*dir_ / "driver.log")
               .find("🗑️ 图片显示窗口被销毁 (ID: 18), 清理资源") !=
           std::string::npos;
  })) << read_file(*dir_ / "driver.log");
  // Closed, the same id builds a new window.
  ASSERT_EQ(invoke("show_text_display_window", {{"id", "17"}}), ok());
  EXPECT_TRUE(window_titled("文字水印显示 - 17", true));
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "text-display-17"}}), ok());
}

TEST_F(WindowsE2E, EachWatermarkWindowIsSingleAndKeepsTheIdItWasBuiltWith) {
  ASSERT_EQ(invoke("show_text_watermark_window", {{"id", "17"}}), ok());
  auto text = window_titled("文字水印 - 17", true);
  ASSERT_TRUE(text);
  ws::Rect f = settled_frame(*text);
  EXPECT_EQ(f.width, 400);
  EXPECT_EQ(f.height, 400);
  EXPECT_NEAR(f.x, (1920 - 400) / 2, 1);
  EXPECT_NEAR(f.y, (1080 - 400) / 2, 1);
  ASSERT_EQ(invoke("show_text_watermark_window", {{"id", "18"}}), ok());
  EXPECT_EQ(windows_named("文字水印 - 17", false).size(), 1u);
  EXPECT_TRUE(windows_named("文字水印 - 18", false).empty());

  ASSERT_EQ(invoke("show_image_watermark_window", {{"id", "19"}}), ok());
  auto image = window_titled("图片水印 - 19", true);
  ASSERT_TRUE(image);
  // Its limits hold: no smaller than 400 x 400, no larger than 800 x 600.
  ASSERT_EQ(invoke("plugin:window|set_size",
                   {{"label", "image-watermark"}, {"width", 1000}, {"height", 1000}}),
            ok());
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           auto w = x_->window(*image);
                           return w && w->frame.width == 800 && w->frame.height == 600;
                         }))
      << x_->window(*image)->frame.width << "x" << x_->window(*image)->frame.height;
  ASSERT_EQ(invoke("plugin:window|set_size",
                   {{"label", "image-watermark"}, {"width", 100}, {"height", 100}}),
            ok());
  EXPECT_TRUE(wait_until(60s, [&] {
    auto w = x_->window(*image);
    return w && w->frame.width == 400 && w->frame.height == 400;
  }));

  for (const char* label : {"text-watermark", "image-watermark"}) {
    ASSERT_EQ(invoke("plugin:window|close", {{"label", label}}), ok());
  }
  EXPECT_TRUE(wait_until(60s, [&] {
    return read_file(*dir_ / "driver.log")
               .find("🗑️ 文字水印选择窗口被销毁 (ID: 17), 清理资源") !=
           std::string::npos;
  }));
  // Closed, the next call builds a window of its own id.
  ASSERT_EQ(invoke("show_text_watermark_window", {{"id", "18"}}), ok());
  EXPECT_TRUE(window_titled("文字水印 - 18", true));
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "text-watermark"}}), ok());
}

TEST_F(WindowsE2E, HelpAndSettingsWindowsOpenCentredAtLeastAtTheirSizeAndOnce) {
  struct Row {
    const char* command;
    const char* label;
    const char* title;
    int width, height;
    const char* closed_event;
  };
  std::string error;
  // The recorder page (the window `screen`) counts the closing events it is sent.
  wd_->execute(
      "window.__closed = {};"
      "for (const e of ['help-window-closed', 'settings-window-closed'])"
      "  window.__BRISKO__.listen(e, (m) => {"
      "    window.__closed[e] = (window.__closed[e] || []).concat([m.payload]); });",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(invoke("show_main_window"), json({{"err", "Main window not found"}}));
  for (const Row& row :
       {Row{"show_help_window", "help-window", "帮助", 1080, 720, "help-window-closed"},
        Row{"show_settings_window", "settings", "录制设置", 700, 540, "settings-window-closed"}}) {
    SCOPED_TRACE(row.command);
    ASSERT_EQ(invoke(row.command), ok());
    auto id = window_titled(row.title, true);
    ASSERT_TRUE(id);
    const ws::Rect f = settled_frame(*id);
    EXPECT_GE(f.width, row.width);
    EXPECT_GE(f.height, row.height);
    // Placed centred at the asked size (a page may make it grow a little after).
    EXPECT_NEAR(f.x, (1920 - row.width) / 2, 1);
    EXPECT_NEAR(f.y, (1080 - row.height) / 2, 1);
    // A second call shows the open window.
    ASSERT_EQ(invoke(row.command), ok());
    EXPECT_EQ(windows_named(row.title, false).size(), 1u);
    ASSERT_EQ(invoke("plugin:window|close", {{"label", row.label}}), ok());
    EXPECT_TRUE(wait_until(60s, [&] { return windows_named(row.title, false).empty(); }));
    // Its going is told once, with no payload.
    json closed;
    EXPECT_TRUE(wait_until(60s, [&] {
      closed = wd_->execute("return window.__closed[arguments[0]] || null;",
                            json::array({row.closed_event}));
      return closed == json::array({nullptr});
    })) << closed.dump();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wd_->execute("return window.__closed;"),
            json({{"help-window-closed", {nullptr}}, {"settings-window-closed", {nullptr}}}));
}

// A window of our own beneath the border, which reports the clicks it receives.
class ClickTarget {
 public:
  ClickTarget(int16_t x, int16_t y, uint16_t w, uint16_t h) {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    id_ = xcb_generate_id(conn_);
    uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string title = "brisko click target";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    xcb_map_window(conn_, id_);
    xcb_flush(conn_);
  }
  ~ClickTarget() {
    xcb_destroy_window(conn_, id_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  // The press at root coordinates (x, y), if one came within the time.
  std::optional<std::pair<int, int>> next_press(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        std::optional<std::pair<int, int>> at;
        if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          at = std::pair(static_cast<int>(b->root_x), static_cast<int>(b->root_y));
        }
        std::free(e);
        if (at) return at;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t id_ = 0;
};

TEST_F(WindowsE2E, AreaBorderFramesTheAreaAndLetsClicksThroughToTheWindowBeneath) {
  ClickTarget target(0, 0, 900, 700);
  ASSERT_TRUE(window_titled("brisko click target", true));
  std::this_thread::sleep_for(300ms);
  const uint32_t screen = primary_screen_id();
  const json area = {{"x", 100}, {"y", 50}, {"width", 600}, {"height", 400}, {"screenId", screen}};
  ASSERT_EQ(invoke("show_recording_area_border", area), ok());
  auto id = window_titled("录制区域边框", true);
  ASSERT_TRUE(id);
  const ws::Rect f = settled_frame(*id);
  EXPECT_TRUE(same_rect(f, {98, 48, 608, 408}));
  auto styles = x_->read_styles(*id);
  ASSERT_TRUE(styles);
  EXPECT_TRUE(styles->click_through);
  EXPECT_TRUE(styles->top_most);
  EXPECT_TRUE(styles->no_activate);

  // A click on the frame's dashed line and one inside it both reach the window beneath, as
  // does one beside the frame.
  for (auto [x, y] : {std::pair(800, 650), std::pair(99, 200), std::pair(400, 250)}) {
    testing::run(
        {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    auto press = target.next_press(3s);
    ASSERT_TRUE(press) << x << "," << y;
    EXPECT_EQ(*press, std::pair(x, y));
  }

  // A second show replaces the frame; hiding leaves none, and hiding again is no error.
  ASSERT_EQ(invoke("show_recording_area_border",
                   {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 100}, {"screenId", screen}}),
            ok());
  EXPECT_TRUE(wait_until(60s, [&] {
    auto ids = windows_named("录制区域边框", true);
    if (ids.size() != 1) return false;
    auto w = x_->window(static_cast<uint32_t>(std::stoul(ids[0])));
    return w && w->frame.x == 8 && w->frame.width == 108;
  }));
  EXPECT_EQ(invoke("hide_recording_area_border"), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("录制区域边框", false).empty(); }));
  EXPECT_EQ(invoke("hide_recording_area_border"), ok());
}

TEST_F(WindowsE2E, PenSurfaceCoversTheScreenUnderItsBarAndLetsClicksThroughOnRequest) {
  for (const char* cmd : {"show_pen_window", "hide_pen_window", "focus_pen_window"}) {
    EXPECT_EQ(invoke(cmd), (json{{"err", "画笔窗口不存在"}})) << cmd;
  }
  EXPECT_EQ(invoke("ensure_pen_toolbar_on_top"), (json{{"err", "画笔工具栏窗口不存在"}}));
  EXPECT_EQ(invoke("hide_or_close_pen_window"), ok());

  ClickTarget target(0, 0, 900, 700);
  ASSERT_TRUE(window_titled("brisko click target", true));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(invoke("create_or_show_pen_window"), ok());
  auto pen = window_titled("画笔工具", true);
  ASSERT_TRUE(pen);
  ws::Rect f = settled_frame(*pen);
  EXPECT_TRUE(same_rect(f, {0, 0, 1920, 1080}));
  auto bar = window_titled("画笔工具栏", true);
  ASSERT_TRUE(bar);
  f = settled_frame(*bar);
  EXPECT_TRUE(same_rect(f, {685, 10, 550, 50}));
  auto styles = x_->read_styles(*bar);
  ASSERT_TRUE(styles);
  EXPECT_TRUE(styles->top_most);
  styles = x_->read_styles(*pen);
  ASSERT_TRUE(styles);
  EXPECT_TRUE(styles->no_activate);

  // Drawing takes the clicks; with click-through on they reach the window beneath.
  testing::run({"xdotool", "mousemove", "--sync", "400", "400", "click", "1"});
  EXPECT_FALSE(target.next_press(1s));
  ASSERT_EQ(invoke("set_pen_window_click_through", {{"enable", true}}), ok());
  testing::run({"xdotool", "mousemove", "--sync", "410", "400", "click", "1"});
  auto press = target.next_press(3s);
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, std::pair(410, 400));
  ASSERT_EQ(invoke("set_pen_window_click_through", {{"enable", false}}), ok());
  testing::run({"xdotool", "mousemove", "--sync", "420", "400", "click", "1"});
  EXPECT_FALSE(target.next_press(1s));
  EXPECT_EQ(invoke("ensure_pen_toolbar_on_top"), ok());

  const json bad =
      invoke("emit_to_pen_window", {{"event", "pen-window://clear-canvas"}, {"payload", "{"}});
  EXPECT_EQ(bad["err"].get<std::string>().rfind("解析 payload 失败: ", 0), 0u) << bad.dump();
  EXPECT_EQ(
      invoke("emit_to_pen_window", {{"event", "pen-window://clear-canvas"}, {"payload", "null"}}),
      ok());
  EXPECT_TRUE(
      invoke("emit_to_pen_window", {{"event", "bad name!"}, {"payload", "1"}}).contains("err"));

  ASSERT_EQ(invoke("hide_pen_window"), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("画笔工具", true).empty(); }));
  ASSERT_EQ(invoke("show_pen_window"), ok());
  EXPECT_TRUE(window_titled("画笔工具", true));
  // Shown again while open: the same windows.
  ASSERT_EQ(invoke("create_or_show_pen_window"), ok());
  EXPECT_EQ(windows_named("画笔工具栏", false).size(), 1u);
  ASSERT_EQ(invoke("hide_or_close_pen_window"), ok());
  EXPECT_TRUE(wait_until(60s, [&] {
    return windows_named("画笔工具", false).empty() && windows_named("画笔工具栏", false).empty();
  }));
}

// Switches the driver to the window whose page has this path.
bool switch_to_page(WebDriver& wd, const std::string& path) {
  std::string error;
  return wait_until(60s, [&] {
    const json hs = wd.command("GET", "/window/handles", std::nullopt, &error);
    for (const auto& h : hs) {
      wd.command("POST", "/window", json{{"handle", h}}, &error);
      // The page once it has drawn: its address comes before its first render.
      if (wd.execute("return location.pathname;") == path &&
          wd.execute("return (document.getElementById('root')?.childElementCount ?? 0) > 0;") ==
              true) {
        return true;
      }
    }
    return false;
  });
}

// The colour of one pixel of the drawing surface's canvas, read in its own page.
json pen_pixel(WebDriver& wd, int x, int y) {
  return wd.execute(
      "const c = document.querySelector('canvas.pen-surface');"
      "return c ? Array.from(c.getContext('2d').getImageData(" +
      std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data) : null;");
}

TEST_F(WindowsE2E, AStrokeDrawnWithThePenShowsItsColourAndUndoRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(open_pen());
  std::string error;
  // The driver talks to the surface's page, and then to the main page again.
  const json current = wd_->command("GET", "/window", std::nullopt, &error);
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-window"));
  ASSERT_TRUE(wait_until(60s, [&] { return pen_pixel(*wd_, 400, 300).is_array(); }));
  EXPECT_EQ(pen_pixel(*wd_, 400, 300), json::array({0, 0, 0, 0}));
  testing::run({"xdotool",   "mousemove", "--sync", "300", "300",       "mousedown", "1",
                "mousemove", "--sync",    "350",    "300", "mousemove", "--sync",    "450",
                "300",       "mousemove", "--sync", "500", "300",       "mouseup",   "1"});
  // The pen's first colour, fully drawn, under the middle of the stroke.
  EXPECT_TRUE(wait_until(60s, [&] {
    return pen_pixel(*wd_, 400, 300) == json::array({255, 59, 48, 255});
  })) << pen_pixel(*wd_, 400, 300).dump();
  ASSERT_EQ(invoke("emit_to_pen_window",
                   {{"event", "pen-window://undo-last-stroke"}, {"payload", "null"}}),
            ok());
  EXPECT_TRUE(wait_until(60s, [&] {
    return pen_pixel(*wd_, 400, 300) == json::array({0, 0, 0, 0});
  })) << pen_pixel(*wd_, 400, 300).dump();
  close_pen_from(current);
}

TEST_F(WindowsE2E, APenShortcutChangedInTheSurfacesListWithRealKeysIsStoredAndObeyedByTheBar) {
  wd_->execute("localStorage.removeItem('pen-shortcut-config'); return null;");
  ASSERT_NO_FATAL_FAILURE(open_pen());
  std::string error;
  const json main_page = wd_->command("GET", "/window", std::nullopt, &error);
  // The bar's page is up (it listens for the surface's news) before the list is used.
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-toolbar"));
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('[aria-label=\"快捷键设置\"]');") == true;
  }));
  // So is the surface's, which listens for the bar's request: one sent before it listens is lost.
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-window"));
  ASSERT_TRUE(wait_until(60s, [&] { return pen_pixel(*wd_, 400, 300).is_array(); }));
  wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
  // The bar's request, carried by the native forwarder.
  ASSERT_EQ(invoke("emit_to_pen_window",
                   {{"event", "pen-toolbar://open-shortcut-modal"}, {"payload", "null"}}),
            ok());
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-window"));
  const std::string pen_key = "return document.querySelector('[aria-label=\"画笔快捷键\"]');";
  ASSERT_TRUE(wait_until(60s, [&] { return !wd_->execute(pen_key).is_null(); }));
  // A real click on the pen's key in the list, then a real key press: the surface, which
  // never takes the keyboard by a click, has it while its list is open.
  const json at = wd_->execute(
      "const r = document.querySelector('[aria-label=\"画笔快捷键\"]').getBoundingClientRect();"
      "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  ASSERT_TRUE(at.is_array()) << at.dump();
  testing::run({"xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()),
                std::to_string(at[1].get<int>()), "click", "1"});
  const std::string text =
      "return document.querySelector('[aria-label=\"画笔快捷键\"]').textContent;";
  ASSERT_TRUE(wait_until(60s, [&] { return wd_->execute(text) == "请按下快捷键…"; }))
      << wd_->execute(text).dump();
  testing::run({"xdotool", "key", "q"});
  EXPECT_TRUE(wait_until(60s, [&] { return wd_->execute(text) == "Q"; }))
      << wd_->execute(text).dump();
  const json saved =
      json::parse(wd_->execute("return localStorage.getItem('pen-shortcut-config') || 'null';")
                      .get<std::string>());
  ASSERT_TRUE(saved.is_array()) << saved.dump();
  EXPECT_EQ(saved[0], (json{{"action", "pen"}, {"key", "Q"}}));
  // Escape (a real key again) closes the list.
  testing::run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return document.querySelector('[role=dialog]') === null;") == true;
  }));
  // The bar was told: it shows the new key; it is above the surface that had the keyboard (a
  // real click reaches its tool), and the old key does nothing there, the new one picks the pen.
  auto bar = window_titled("画笔工具栏", true);
  ASSERT_TRUE(bar);
  const ws::Rect bf = settled_frame(*bar);
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-toolbar"));
  const std::string pen_title =
      "return [...document.querySelectorAll('button')].find((b) => b.textContent === "
      "'画笔').title;";
  EXPECT_TRUE(wait_until(60s, [&] { return wd_->execute(pen_title) == "画笔 (Q)"; }))
      << wd_->execute(pen_title).dump()
      << wd_->execute("return localStorage.getItem('pen-shortcut-config');").dump();
  const json line = wd_->execute(
      "const r = [...document.querySelectorAll('button')].find((b) => b.textContent === '直线')"
      ".getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height "
      "/ 2)];");
  ASSERT_TRUE(line.is_array()) << line.dump();
  testing::run({"xdotool", "mousemove", "--sync", std::to_string(bf.x + line[0].get<int>()),
                std::to_string(bf.y + line[1].get<int>()), "click", "1"});
  const std::string pressed =
      "return [...document.querySelectorAll('button[aria-pressed=true]')].map((b) => "
      "b.textContent);";
  EXPECT_TRUE(wait_until(60s, [&] { return wd_->execute(pressed) == json::array({"直线"}); }))
      << wd_->execute(pressed).dump()
      << " focus: " << testing::run({"xdotool", "getwindowfocus", "getwindowname"}).out;
  testing::run({"xdotool", "key", "p"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wd_->execute(pressed), json::array({"直线"}));
  testing::run({"xdotool", "key", "q"});
  EXPECT_TRUE(wait_until(60s, [&] { return wd_->execute(pressed) == json::array({"画笔"}); }))
      << wd_->execute(pressed).dump();
  wd_->execute("localStorage.removeItem('pen-shortcut-config'); return null;");
  close_pen_from(main_page);
}

TEST_F(WindowsE2E, WindowsOfOtherProgramsAreListedAndActivatedOursAreNot) {
  testing::OwnerProcess owner;
  testing::XTestWindow helper({.title = "brisko helper window", .pid = owner.pid()});
  ASSERT_TRUE(helper.ok());
  ASSERT_TRUE(helper.wait_managed());
  const json list = invoke("list_application_windows");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  std::optional<json> found;
  for (const auto& w : list["ok"]) {
    EXPECT_NE(w["title"], "brisko") << "our own main window is not offered";
    if (w["handle"] == helper.id()) found = w;
  }
  ASSERT_TRUE(found) << list.dump();
  EXPECT_EQ((*found)["process_id"], owner.pid());
  EXPECT_EQ((*found)["app_name"], "sleep");
  EXPECT_EQ(invoke("get_window_by_handle", {{"handle", helper.id()}})["ok"]["title"],
            "brisko helper window");
  EXPECT_EQ(invoke("get_windows_by_process_id", {{"processId", owner.pid()}})["ok"].size(), 1u);
  EXPECT_EQ(invoke("get_windows_by_process_id", {{"processId", 1}}), ok(json::array()));
  const json capturable = invoke("list_capturable_windows");
  ASSERT_TRUE(capturable.contains("ok"));

  // Our own window: it has a handle, but is neither listed nor activated.
  const json own = invoke("get_window_hwnd", {{"label", "screen"}});
  ASSERT_TRUE(own["ok"].is_number()) << own.dump();
  const uint64_t own_id = own["ok"].get<uint64_t>();
  EXPECT_EQ(invoke("get_window_by_handle", {{"handle", own_id}}),
            (json{{"err", "未找到句柄为 " + std::to_string(own_id) + " 的窗口"}}));
  EXPECT_EQ(invoke("get_window_hwnd", {{"label", "nope"}}), (json{{"err", "窗口 nope 不存在"}}));

  auto active = [] {
    auto r = testing::run({"xdotool", "getactivewindow"});
    return r.out.empty() ? 0ul : std::stoul(r.out);
  };
  // Minimised all the way: marked hidden and unmapped by the window manager.
  helper.minimize();
  EXPECT_TRUE(wait_until(60s, [&] {
    auto w = x_->window(helper.id());
    return w && w->minimized && !w->viewable;
  }));
  EXPECT_EQ(invoke("activate_window", {{"handle", helper.id()}}), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return active() == helper.id(); })) << active();
  EXPECT_FALSE(x_->window(helper.id())->minimized) << "activation restores it";
  // An own window and a handle that is no window change nothing.
  EXPECT_EQ(invoke("activate_window", {{"handle", own_id}}), ok());
  EXPECT_EQ(invoke("activate_window", {{"handle", 12345}}), ok());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(active(), helper.id());
}

TEST_F(WindowsE2E, HiddenDesktopIconsAndTaskbarComeBackWhenTheProgramEnds) {
  testing::OwnerProcess owner;
  testing::XTestWindow desktop({.title = "stand-in desktop",
                                .pid = owner.pid(),
                                .x = 0,
                                .y = 0,
                                .width = 1920,
                                .height = 1080,
                                .window_type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  testing::XTestWindow dock({.title = "stand-in dock",
                             .pid = owner.pid(),
                             .x = 0,
                             .y = 1040,
                             .width = 1920,
                             .height = 40,
                             .window_type = "_NET_WM_WINDOW_TYPE_DOCK"});
  ASSERT_TRUE(desktop.ok() && dock.ok());
  auto viewable = [&](uint32_t id) {
    auto w = x_->window(id);
    return w && w->viewable;
  };
  ASSERT_TRUE(wait_until(60s, [&] { return viewable(desktop.id()) && viewable(dock.id()); }));

  EXPECT_EQ(invoke("hide_desktop_icons"), ok());
  EXPECT_EQ(invoke("hide_desktop_icons"), ok()) << "twice in a row";
  EXPECT_EQ(invoke("hide_taskbar"), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return !viewable(desktop.id()) && !viewable(dock.id()); }));
  EXPECT_EQ(invoke("show_desktop_icons"), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return viewable(desktop.id()); }));
  EXPECT_FALSE(viewable(dock.id()));
  EXPECT_EQ(invoke("show_taskbar"), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return viewable(dock.id()); }));

  // Hidden again, then the program is ended by a signal: both come back.
  EXPECT_EQ(invoke("hide_desktop_icons"), ok());
  EXPECT_EQ(invoke("hide_taskbar"), ok());
  ASSERT_TRUE(wait_until(60s, [&] { return !viewable(desktop.id()) && !viewable(dock.id()); }));
  const json own = invoke("get_window_hwnd", {{"label", "screen"}});
  auto info = x_->window(own["ok"].get<uint32_t>());
  ASSERT_TRUE(info && info->pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*info->pid), SIGTERM), 0);
  EXPECT_TRUE(wait_until(60s, [&] { return viewable(desktop.id()) && viewable(dock.id()); }));
}

TEST_F(WindowsE2E, WithoutADesktopOrDockWindowTheCommandsSaySo) {
  EXPECT_EQ(invoke("hide_desktop_icons"),
            (json{{"err",
                   "无法找到桌面窗口 (Progman): no desktop icon window "
                   "(_NET_WM_WINDOW_TYPE_DESKTOP) on this desktop"}}));
  EXPECT_EQ(invoke("show_taskbar"),
            (json{{"err",
                   "无法找到任务栏窗口: no taskbar or dock window (_NET_WM_WINDOW_TYPE_DOCK) on "
                   "this desktop"}}));
}

TEST_F(WindowsE2E, PermissionsAreNotNeededAndTheirTextsAreChecked) {
  const json all = {{"screenRecording", "notNeeded"},
                    {"microphone", "notNeeded"},
                    {"camera", "notNeeded"},
                    {"accessibility", "notNeeded"}};
  EXPECT_EQ(invoke("do_permissions_check", {{"initialCheck", false}}), ok(all));
  EXPECT_EQ(invoke("do_permissions_check", {{"initialCheck", true}}), ok(all));
  EXPECT_EQ(invoke("request_permission", {{"permission", "accessibility"}}), ok());
  EXPECT_TRUE(invoke("request_permission", {{"permission", "Camera"}})["err"]
                  .get<std::string>()
                  .starts_with("invalid args `permission` for command `request_permission`"));
}

TEST_F(WindowsE2E, CaptureAreaWindowSendsTheDrawnAreaWhichRecordsAtItsSize) {
  std::string error;
  wd_->execute(
      "window.__picked = null; window.__BRISKO__.listen('ravo-window://capture-area/selected',"
      " (e) => { window.__picked = e && e.payload !== undefined ? e.payload : e; });"
      "window.__pending = 0; window.__BRISKO__.listen('ravo-window://capture-area/state/pending',"
      " () => { window.__pending++; });",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  const uint32_t screen = primary_screen_id();
  EXPECT_EQ(invoke("close_capture_area_window"), ok()) << "nothing to close is no error";
  ASSERT_EQ(invoke("show_capture_area_window", {{"screenId", 4242}}), ok())
      << "unknown id: primary";
  auto id = window_titled("选择录制区域", true);
  ASSERT_TRUE(id);
  const ws::Rect f = settled_frame(*id);
  EXPECT_TRUE(same_rect(f, {0, 0, 1920, 1080}));
  auto styles = x_->read_styles(*id);
  ASSERT_TRUE(styles);
  EXPECT_TRUE(styles->tool_window);
  EXPECT_FALSE(x_->window(*id)->types.empty());
  EXPECT_TRUE(wait_until(60s, [&] { return focused_window() == *id; }))
      << "the picker has the keyboard";

  // Drawn with the real pointer once the page is there to take it (a loaded machine may take a
  // while to load it), then confirmed with a double click inside.
  const json main_page = wd_->command("GET", "/window", std::nullopt, &error);
  ASSERT_TRUE(switch_to_page(*wd_, "/capture-area"));
  EXPECT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('[data-testid=capture-area]')") == true;
  }));
  wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
  xdo({"mousemove", "190", "140"});
  xdo({"mousemove", "200", "150"});
  xdo({"mousedown", "1"});
  xdo({"mousemove", "400", "300"});
  xdo({"mousemove", "600", "450"});
  xdo({"mouseup", "1"});
  xdo({"mousemove", "400", "300"});
  xdo({"click", "--repeat", "2", "--delay", "80", "1"});
  json picked;
  EXPECT_TRUE(wait_until(60s, [&] {
    picked = wd_->execute("return window.__picked");
    return !picked.is_null();
  }));
  ASSERT_FALSE(picked.is_null());
  EXPECT_EQ(picked, (json{{"variant", "area"},
                          {"screen", screen},
                          {"bounds", {{"x", 200}, {"y", 150}, {"width", 400}, {"height", 300}}}}));
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("选择录制区域", false).empty(); }))
      << "the page closes its window";

  const auto out = *dir_ / "area.mp4";
  const json inputs = {{"capture_target", picked},
                       {"capture_system_audio", false},
                       {"capture_microphone", false},
                       {"microphone_device", nullptr},
                       {"system_audio_device", nullptr},
                       {"app_process_id", nullptr},
                       {"app_include_tree", true},
                       {"mode", "instant"},
                       {"recording_settings", quick_recording_settings()}};
  const LogSince log(dir_->path());
  ASSERT_EQ(invoke("start_recording", {{"inputs", inputs}, {"outputPath", out.string()}}), ok());
  ASSERT_TRUE(encoder_has_picture(log)) << log.text();
  (void)invoke("stop_recording");
  ASSERT_TRUE(wait_until(60s, [&] {
    std::error_code ec;
    return std::filesystem::file_size(out, ec) > 0 && !ec &&
           testing::run({"ffprobe", "-v", "error", out.string()}).exit_code == 0;
  }));
  auto probe = testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0", out.string()});
  EXPECT_EQ(probe.out.substr(0, probe.out.find_last_not_of("\n") + 1), "400,300");
}

// The picker is worked with the keyboard and the mouse's other ways out: it has the keyboard
// while it is shown, so Enter confirms the drawn area (and does not reach the recorder, whose
// focused button would open a second picker), and Escape, a right click and its 取消 button
// each close it without an area.
TEST_F(WindowsE2E, CaptureAreaWindowTakesTheKeyboardEnterConfirmsAndEscapeRightClickOrCancelClose) {
  std::string error;
  const json main_page = wd_->command("GET", "/window", std::nullopt, &error);
  const uint32_t screen = primary_screen_id();
  wd_->execute(
      "window.__picked = []; window.__BRISKO__.listen('ravo-window://capture-area/selected',"
      " (e) => { window.__picked.push(e && e.payload !== undefined ? e.payload : e); });",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  // Opens the picker from the recorder and waits until it has the keyboard and its page runs.
  auto open_picker = [&]() -> std::optional<uint32_t> {
    wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
    EXPECT_EQ(invoke("show_capture_area_window", {{"screenId", screen}}), ok());
    auto id = window_titled("选择录制区域", true);
    if (!id) return std::nullopt;
    settled_frame(*id);
    EXPECT_TRUE(wait_until(60s, [&] { return focused_window() == *id; }))
        << "focus on " << focused_window() << ", picker " << *id;
    EXPECT_TRUE(switch_to_page(*wd_, "/capture-area"));
    EXPECT_TRUE(wait_until(60s, [&] {
      return wd_->execute("return !!document.querySelector('.capture-controls');") == true;
    }));
    return id;
  };
  auto closed = [&] {
    return wait_until(60s, [&] { return windows_named("选择录制区域", false).empty(); });
  };
  auto picked = [&] {
    wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
    return wd_->execute("return window.__picked;");
  };

  // Enter confirms the drawn area, once, and opens no second picker.
  ASSERT_TRUE(open_picker());
  xdo({"mousemove", "300", "200"});
  xdo({"mousedown", "1"});
  xdo({"mousemove", "500", "350"});
  xdo({"mousemove", "700", "500"});
  xdo({"mouseup", "1"});
  xdo({"key", "Return"});
  EXPECT_TRUE(closed());
  EXPECT_EQ(picked(),
            json::array({{{"variant", "area"},
                          {"screen", screen},
                          {"bounds", {{"x", 300}, {"y", 200}, {"width", 400}, {"height", 300}}}}}));

  // Escape closes it without an area.
  ASSERT_TRUE(open_picker());
  xdo({"key", "Escape"});
  EXPECT_TRUE(closed()) << "Escape did not close the picker";

  // So does a right click, also over a drawn rectangle.
  ASSERT_TRUE(open_picker());
  xdo({"mousemove", "300", "200"});
  xdo({"mousedown", "1"});
  xdo({"mousemove", "600", "400"});
  xdo({"mouseup", "1"});
  xdo({"mousemove", "400", "300"});
  xdo({"click", "3"});
  EXPECT_TRUE(closed()) << "a right click did not close the picker";

  // And its 取消 button, where the page shows it.
  ASSERT_TRUE(open_picker());
  const json at = wd_->execute(
      "const b = [...document.querySelectorAll('.capture-controls button')]"
      "  .find((e) => e.textContent === '取消');"
      "if (!b) return null; const r = b.getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  ASSERT_TRUE(at.is_array()) << at.dump();
  xdo({"mousemove", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>())});
  xdo({"click", "1"});
  EXPECT_TRUE(closed()) << "取消 did not close the picker";
  EXPECT_EQ(picked().size(), 1u) << "only the area confirmed with Enter was sent";
}

// A window recorded from the toolbar is closed while it records: the recording ends there with
// its file, and the one outcome the user is shown says what happened, on the toolbar (the file
// is offered as finished); the recorder shows no failure of the capture.
TEST_F(WindowsE2E, ClosingTheRecordedWindowEndsTheRecordingWithItsFileAndSaysSo) {
  std::string error;
  const json main_page = wd_->command("GET", "/window", std::nullopt, &error);
  testing::XTestWindow::Options o;
  o.title = "recorded and then closed";
  o.pid = static_cast<uint32_t>(getpid());
  o.x = 300;
  o.y = 200;
  o.width = 320;
  o.height = 240;
  o.background = 0x40a0a0;
  auto recorded = std::make_unique<testing::XTestWindow>(o);
  ASSERT_TRUE(recorded->ok());
  ASSERT_TRUE(recorded->wait_managed());
  // The window as the recorder lists it.
  json id;
  ASSERT_TRUE(wait_until(60s, [&] {
    const json list = invoke("list_capture_windows_engine");
    for (const auto& w : list.value("ok", json::array())) {
      if (w.value("name", "") == o.title) id = w["id"];
    }
    return !id.is_null();
  })) << invoke("list_capture_windows_engine").dump();
  const auto out = *dir_ / "closed.mp4";
  json params = toolbar_recording_params(primary_screen_id(), out);
  params["captureTarget"] = {{"variant", "window"}, {"id", id}};
  params["recordingMode"] = "window";
  const LogSince log(dir_->path());
  ASSERT_EQ(invoke("set_recording_params_cmd", {{"params", params}}), ok());
  ASSERT_EQ(invoke("show_recording_toolbar_window", {{"windowWidth", 260}}), ok());
  ASSERT_TRUE(switch_to_page(*wd_, "/recording-toolbar"));
  // The countdown, then the recording's bar with its time.
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('.session-bar .elapsed');") == true;
  })) << wd_->execute("return document.body.innerText;");
  ASSERT_TRUE(encoder_has_picture(log))
      << "nothing recorded before the window goes: " << log.text();
  recorded.reset();

  auto toolbar_text = [&] { return wd_->execute("return document.body.innerText;"); };
  json text;
  EXPECT_TRUE(wait_until(60s, [&] {
    text = toolbar_text();
    return text.is_string() && text.get<std::string>().find("录制完成") != std::string::npos;
  })) << text.dump();
  const std::string shown = text.is_string() ? text.get<std::string>() : "";
  EXPECT_NE(shown.find("录制的窗口已关闭"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("录制失败"), std::string::npos) << shown;
  // The file is kept and plays.
  EXPECT_TRUE(wait_until(60s, [&] {
    return testing::run({"ffprobe", "-v", "error", out.string()}).exit_code == 0;
  }));

  wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
  const json recorder = wd_->execute("return document.body.innerText;");
  ASSERT_TRUE(recorder.is_string());
  EXPECT_EQ(recorder.get<std::string>().find("严重错误"), std::string::npos)
      << recorder.get<std::string>();
  EXPECT_EQ(recorder.get<std::string>().find("显示器断开"), std::string::npos);
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "recording-toolbar"}}), ok());
}

// The recording toolbar at scale 1 shows all of its bar (the time, its limit and every button)
// and of its finished panel, and its texts read well in both themes; so do the pen's bar and its
// shortcut list.
TEST_F(WindowsE2E, TheToolbarAndThePenShowEveryTextReadablyInBothThemes) {
  std::string error;
  const json main_page = wd_->command("GET", "/window", std::nullopt, &error);
  json params = toolbar_recording_params(primary_screen_id(), *dir_ / "bar.mp4");
  // The fullest bar: the time with its limit, and the microphone's switch beside the four other
  // buttons, in the 280 pixels the recorder asks for with a microphone.
  params["isTimerRecordingEnabled"] = true;
  params["timerRecordingDuration"] = 30;
  params["captureMicrophone"] = true;
  ASSERT_EQ(invoke("set_recording_params_cmd", {{"params", params}}), ok());
  ASSERT_EQ(invoke("show_recording_toolbar_window", {{"windowWidth", 280}}), ok());
  auto bar = window_titled("录制工具栏", true);
  ASSERT_TRUE(bar);
  ASSERT_TRUE(switch_to_page(*wd_, "/recording-toolbar"));
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('.session-bar .elapsed');") == true;
  }));
  // Nothing of the bar lies outside the window or is cut short, once the window has grown.
  const std::string cut_in_bar =
      "const bar = document.querySelector('.session-bar'); if (!bar) return ['no bar'];"
      "const out = [];"
      "for (const e of bar.children) {"
      "  if (e.classList.contains('spacer') || e.classList.contains('params')) continue;"
      "  const r = e.getBoundingClientRect();"
      "  if (r.right > window.innerWidth + 0.5 || e.scrollWidth > e.clientWidth + 1)"
      "    out.push(e.textContent + ' ' + Math.round(r.right) + '/' + window.innerWidth);"
      "}"
      "return out;";
  json cut;
  EXPECT_TRUE(wait_until(60s, [&] { return (cut = wd_->execute(cut_in_bar)) == json::array(); }))
      << cut.dump();
  EXPECT_EQ(wd_->execute("return document.querySelector('.limit').textContent;"), "/ 30:00");
  const ws::Rect f = settled_frame(*bar);
  EXPECT_NEAR(f.x + f.width / 2, 960, 1) << "still centred: " << f.x << " + " << f.width;
  EXPECT_EQ(f.y + f.height, 1080 - 80) << "its bottom edge where it was";
  expect_readable_in_both_themes(*wd_, ".toolbar-page");
  save_shot(f, "toolbar-bar.png");

  // The finished panel fits its window as well.
  wd_->execute(
      "[...document.querySelectorAll('button')].find((b) => b.textContent === '停止').click();"
      "return 0;");
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('.export-panel');") == true;
  }));
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           return wd_->execute(
                                      "const d = document.documentElement;"
                                      "return d.scrollWidth <= window.innerWidth && d.scrollHeight "
                                      "<= window.innerHeight;") == true;
                         }))
      << wd_->execute(
             "const d = document.documentElement;"
             "return [d.scrollWidth, d.scrollHeight, window.innerWidth, window.innerHeight];");
  expect_readable_in_both_themes(*wd_, ".toolbar-page");
  if (std::getenv("BRISKO_E2E_SHOTS") != nullptr)
    save_shot(settled_frame(*bar), "toolbar-panel.png");
  wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
  ASSERT_EQ(invoke("plugin:window|close", {{"label", "recording-toolbar"}}), ok());

  // The pen's bar, and its shortcut list on the surface.
  ASSERT_NO_FATAL_FAILURE(open_pen());
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-toolbar"));
  expect_readable_in_both_themes(*wd_, ".pen-toolbar");
  wd_->execute("document.querySelector('[aria-label=\"快捷键设置\"]').click(); return 0;");
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-window"));
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('.pen-shortcut-modal');") == true;
  }));
  expect_readable_in_both_themes(*wd_, ".pen-shortcut-modal");
  if (std::getenv("BRISKO_E2E_SHOTS") != nullptr) {
    set_theme(*wd_, "light");
    std::this_thread::sleep_for(300ms);
    save_shot({0, 0, 1920, 1080}, "pen-shortcuts.png");
  }
  wd_->execute(
      "[...document.querySelectorAll('.pen-shortcut-modal button')]"
      "  .find((b) => b.textContent === '关闭').click(); return 0;");
  close_pen_from(main_page);
}

// A picture of the whole screen as a recording saw it: the program records the primary screen
// for a moment and one frame of the file is decoded to RGB.
struct ScreenFrame {
  int width = 0, height = 0;
  std::string rgb;
  // Pixels of the rectangle whose colour is near (r, g, b).
  int count(int x, int y, int w, int h, int r, int g, int b) const {
    int n = 0;
    for (int row = y; row < y + h && row < height; ++row) {
      for (int col = x; col < x + w && col < width; ++col) {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) +
                        (static_cast<size_t>(row) * width + col) * 3;
        if (std::abs(p[0] - r) < 70 && std::abs(p[1] - g) < 70 && std::abs(p[2] - b) < 70) ++n;
      }
    }
    return n;
  }
};

// Pixels of the rectangle of the X screen whose colour is near (r, g, b), as the screen shows
// them now.
int screen_count(int x, int y, int w, int h, int r, int g, int b) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* image =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                        static_cast<int16_t>(x), static_cast<int16_t>(y),
                                        static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                          nullptr);
  int n = 0;
  if (image != nullptr &&
      xcb_get_image_data_length(image) >= static_cast<int>(static_cast<size_t>(w) * h * 4)) {
    const uint8_t* p = xcb_get_image_data(image);
    for (int i = 0; i < w * h; ++i, p += 4) {
      if (std::abs(p[2] - r) < 70 && std::abs(p[1] - g) < 70 && std::abs(p[0] - b) < 70) ++n;
    }
  }
  free(image);
  xcb_disconnect(c);
  return n;
}

// `dir`: the suite's folder, where the program's log is.
std::optional<ScreenFrame> record_screen_frame(WebDriver& wd, const std::filesystem::path& dir,
                                               const std::filesystem::path& out) {
  auto invoke = [&](const std::string& command, const json& args) {
    return invoke_in_page(wd, command, args);
  };
  const json inputs = {{"capture_target", {{"variant", "screen"}, {"id", 0}}},
                       {"capture_system_audio", false},
                       {"capture_microphone", false},
                       {"mode", "instant"},
                       {"recording_settings", quick_recording_settings()}};
  const LogSince log(dir);
  const json started =
      invoke("start_recording", {{"inputs", inputs}, {"outputPath", out.string()}});
  EXPECT_EQ(started, (json{{"ok", nullptr}}));
  if (!started.contains("ok")) return std::nullopt;
  // Pictures, and two seconds of recording after the first for the one looked at a second in,
  // however long the start took.
  EXPECT_TRUE(encoder_has_picture(log)) << log.text();
  std::this_thread::sleep_for(2s);
  (void)invoke("stop_recording", json::object());
  if (!wait_until(60s, [&] {
        return testing::run({"ffprobe", "-v", "error", out.string()}).exit_code == 0;
      })) {
    return std::nullopt;
  }
  auto probe = testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0", out.string()});
  ScreenFrame frame;
  if (std::sscanf(probe.out.c_str(), "%d,%d", &frame.width, &frame.height) != 2)
    return std::nullopt;
  const auto raw = out.string() + ".rgb";
  if (testing::run({"ffmpeg", "-v", "error", "-y", "-ss", "1", "-i", out.string(), "-frames:v", "1",
                    "-f", "rawvideo", "-pix_fmt", "rgb24", raw})
          .exit_code != 0) {
    return std::nullopt;
  }
  frame.rgb = read_file(raw);
  if (frame.rgb.size() != static_cast<size_t>(frame.width) * frame.height * 3) return std::nullopt;
  return frame;
}

TEST_F(WindowsE2E, TextAndImageDisplaysShowInARecordingOfTheScreen) {
  // A green text and a magenta square (160 x 160 PNG), each in its own display window.
  wd_->execute(
      "localStorage.setItem('textWatermarkConfig_31', JSON.stringify({text: "
      "'\\u2588\\u2588\\u2588',"
      " color: '#00ff00', fontSize: 120, opacity: 1, width: 400, height: 300}));"
      "localStorage.setItem('selectedImageInfo_32', JSON.stringify({dataUrl: "
      "'data:image/png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAKAAAACgCAIAAAAErfB6AAABBklEQVR42u3RMQ0AAAzDsPIn3bHoMVkKgjhN9bhYAFiA"
      "BV"
      "iABViABRiwAAuwAAuwAAswYAEWYAEWYAEWYAEGLMACLMACLMACDFiABViABViABRiwAAuwAAuwAAuwAAMWYAEWYAEWYA"
      "EG"
      "LMACLMACLMACDNgFwAIswAIswAIswIAFWIAFWIAFWIABC7AAC7AAC7AACzBgARZgARZgARZgwAIswAIswAIswIAFWIAF"
      "WI"
      "AFWIAFGLAAC7AAC7AACzBgARZgARZgARZgwC4AFmABFmABFmABBizAAizAAizAAgxYgAVYgAVYgAVYgAELsAALsAALsA"
      "AD"
      "FmABFmABFmABBizAAizA2narg0Oq39rLSQAAAABJRU5ErkJggg==', name: 'square.png', opacity: 1, "
      "width:"
      " 200, height: 200}));");
  ASSERT_EQ(invoke("show_text_display_window", {{"id", "31"}, {"width", 400}, {"height", 300}}),
            ok());
  auto text = window_titled("文字水印显示 - 31", true);
  ASSERT_TRUE(text);
  settled_frame(*text);
  ASSERT_EQ(invoke("show_image_display_window", {{"id", "32"}, {"width", 200}, {"height", 200}}),
            ok());
  auto image = window_titled("图片水印显示 - 32", true);
  ASSERT_TRUE(image);
  settled_frame(*image);
  // Both open at (100, 100); the picture is moved aside, as a drag would.
  ASSERT_EQ(
      invoke("plugin:window|set_position", {{"label", "image-display-32"}, {"x", 800}, {"y", 500}}),
      ok());
  ASSERT_TRUE(wait_until(60s, [&] { return x_->window(*image)->frame.x == 800; }));
  // The pages have read their entries and painted: the screen shows both.
  const int text_shown = 5000, picture_shown = 160 * 160 * 8 / 10;
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           return screen_count(100, 100, 400, 300, 0, 255, 0) > text_shown &&
                                  screen_count(800, 500, 200, 200, 255, 0, 255) > picture_shown;
                         }))
      << screen_count(100, 100, 400, 300, 0, 255, 0) << " "
      << screen_count(800, 500, 200, 200, 255, 0, 255);

  auto frame = record_screen_frame(*wd_, dir_->path(), *dir_ / "overlays.mp4");
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 1920);
  const int green = frame->count(100, 100, 400, 300, 0, 255, 0);
  const int magenta = frame->count(800, 500, 200, 200, 255, 0, 255);
  EXPECT_GT(green, text_shown) << "the text's blocks in the text display's place";
  EXPECT_GT(magenta, picture_shown) << "the picture in the image display's place";
  // And nowhere else.
  EXPECT_EQ(frame->count(800, 500, 200, 200, 0, 255, 0), 0);
  EXPECT_EQ(frame->count(100, 100, 400, 300, 255, 0, 255), 0);
  EXPECT_EQ(
      frame->count(1300, 100, 500, 900, 0, 255, 0) + frame->count(1300, 100, 500, 900, 255, 0, 255),
      0);

  for (const char* label : {"text-display-31", "image-display-32"}) {
    ASSERT_EQ(invoke("plugin:window|close", {{"label", label}}), ok());
  }
  EXPECT_TRUE(wait_until(60s, [&] {
    return windows_named("文字水印显示 - 31", false).empty() &&
           windows_named("图片水印显示 - 32", false).empty();
  }));
}

// Whether the window manager stacks window `upper` above window `lower` (root's
// _NET_CLIENT_LIST_STACKING, bottom first).
bool stacked_above(uint32_t upper, uint32_t lower) {
  const auto out = testing::run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;
  std::vector<uint32_t> ids;
  for (size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2)) {
    ids.push_back(static_cast<uint32_t>(std::stoul(out.substr(at), nullptr, 16)));
  }
  const auto u = std::find(ids.begin(), ids.end(), upper);
  const auto l = std::find(ids.begin(), ids.end(), lower);
  return u != ids.end() && l != ids.end() && u > l;
}

// Canvas pixels of the pen surface in a rectangle that are near (r, g, b), read in its page.
int pen_pixels(WebDriver& wd, int x, int y, int w, int h, int r, int g, int b) {
  const json n = wd.execute(
      "const c = document.querySelector('canvas.pen-surface'); if (!c) return -1;"
      "const [x, y, w, h, r, g, b] = arguments;"
      "const d = c.getContext('2d').getImageData(x, y, w, h).data; let n = 0;"
      "for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && Math.abs(d[i] - r) < 70 &&"
      " Math.abs(d[i + 1] - g) < 70 && Math.abs(d[i + 2] - b) < 70) n++;"
      "return n;",
      json::array({x, y, w, h, r, g, b}));
  return n.is_number() ? n.get<int>() : -1;
}

TEST_F(WindowsE2E, TextTypedOnThePenSurfaceIsDrawnWhereItWasClickedAndIsInTheRecording) {
  std::optional<uint32_t> pen;
  ASSERT_NO_FATAL_FAILURE(open_pen(&pen));
  std::string error;
  const json main_page = wd_->command("GET", "/window", std::nullopt, &error);
  auto send = [&](const std::string& event, const std::string& payload) {
    wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
    EXPECT_EQ(invoke("emit_to_pen_window", {{"event", event}, {"payload", payload}}), ok())
        << event;
  };
  // The text's settings come from the bar's own controls, which all fit in its window.
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-toolbar"));
  const std::string widths =
      "const b = document.querySelector('.pen-toolbar');"
      " return b ? [b.scrollWidth, b.clientWidth] : null;";
  auto fits = [&] {
    const json w = wd_->execute(widths);
    return w.is_array() && w[0].get<int>() <= w[1].get<int>();
  };
  ASSERT_TRUE(wait_until(60s, fits)) << wd_->execute(widths);
  wd_->execute(
      "[...document.querySelectorAll('button')].find((b) => b.textContent === '文字').click();");
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute("return !!document.querySelector('select[aria-label=字号]');") == true;
  }));
  EXPECT_TRUE(fits()) << wd_->execute(widths);
  wd_->execute(
      "document.querySelector('[aria-label=\"颜色 #34c759\"]').click();"
      " const s = document.querySelector('select[aria-label=字号]'); s.value = '96';"
      " s.dispatchEvent(new Event('change', {bubbles: true}));");
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-window"));
  ASSERT_TRUE(wait_until(60s, [&] { return pen_pixels(*wd_, 0, 0, 10, 10, 0, 0, 0) == 0; }));
  // The bar is above the screen-sized surface, which the window manager may raise above every
  // top-most window.
  auto bar = window_titled("画笔工具栏", true);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(wait_until(60s, [&] { return stacked_above(*bar, *pen); }))
      << testing::run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;

  // A real click opens the typing field there; real keys fill it; Return puts it on the canvas.
  testing::run({"xdotool", "mousemove", "--sync", "300", "400", "click", "1"});
  ASSERT_TRUE(wait_until(60s, [&] {
    return wd_->execute(
               "return document.activeElement &&"
               " document.activeElement.classList.contains('pen-text-input');") == true;
  }));
  // The surface has the keyboard once the window manager has handed it over, and the bar is
  // still above it.
  EXPECT_TRUE(wait_until(60s, [&] {
    return testing::run({"xdotool", "getwindowfocus"}).out == std::to_string(*pen) + "\n";
  })) << testing::run({"xdotool", "getwindowfocus"}).out;
  EXPECT_TRUE(wait_until(60s, [&] { return stacked_above(*bar, *pen); }));
  testing::run({"xdotool", "type", "--delay", "50", "HHHH"});
  EXPECT_TRUE(wait_until(60s,
                         [&] {
                           return wd_->execute(
                                      "const t = document.querySelector('textarea.pen-text-input');"
                                      " return t ? t.value : null;") == "HHHH";
                         }))
      << wd_->execute(
             "const t = document.querySelector('textarea.pen-text-input');"
             " return t ? t.value : null;");
  EXPECT_EQ(pen_pixels(*wd_, 300, 400, 400, 130, 52, 199, 89), 0) << "not drawn while typed";
  testing::run({"xdotool", "key", "Return"});
  EXPECT_TRUE(wait_until(60s, [&] {
    return pen_pixels(*wd_, 300, 400, 400, 130, 52, 199, 89) > 2000;
  })) << pen_pixels(*wd_, 300, 400, 400, 130, 52, 199, 89);
  EXPECT_EQ(pen_pixels(*wd_, 0, 0, 290, 1080, 52, 199, 89), 0) << "nothing left of the click";

  // The drawing is on the screen a recording sees.
  wd_->command("POST", "/window", json{{"handle", main_page}}, &error);
  auto frame = record_screen_frame(*wd_, dir_->path(), *dir_ / "pen-text.mp4");
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->count(300, 400, 400, 130, 52, 199, 89), 2000);
  EXPECT_EQ(frame->count(0, 0, 290, 1080, 52, 199, 89), 0);

  send("pen-window://undo-last-stroke", "null");
  ASSERT_TRUE(switch_to_page(*wd_, "/pen-window"));
  EXPECT_TRUE(
      wait_until(60s, [&] { return pen_pixels(*wd_, 300, 400, 400, 130, 52, 199, 89) == 0; }));
  close_pen_from(main_page);
}

// What the screen shows at one point: red, green, blue (a 24-bit server's B, G, R, X pixel).
std::array<int, 3> screen_pixel(int x, int y, const char* display = nullptr) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* r = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0u), nullptr);
  std::array<int, 3> rgb{-1, -1, -1};
  if (r != nullptr && xcb_get_image_data_length(r) >= 4) {
    const uint8_t* p = xcb_get_image_data(r);
    rgb = {p[2], p[1], p[0]};
  }
  free(r);
  xcb_disconnect(c);
  return rgb;
}

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  }
  return true;
}

std::string rgb_text(const std::array<int, 3>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// The capture-area window shows the screen as it was when it was asked for: a picture taken
// before the window mapped (so the window is not in it), which stays when the screen changes
// below, and goes with the window.
TEST_F(WindowsE2E, CaptureAreaWindowShowsTheScreenAsItWasBeneathTheSelection) {
  const std::array<int, 3> blue{0x20, 0x80, 0xe0};
  TestWindow patch(1500, 120, 300, 200, 0x2080e0);
  ASSERT_TRUE(wait_until(60s, [&] { return near(screen_pixel(1650, 220), blue, 0); }))
      << rgb_text(screen_pixel(1650, 220));
  const auto picture = *dir_ / "tmp" / "brisko_capture_bg.jpg";
  ASSERT_EQ(invoke("show_capture_area_window", {{"screenId", primary_screen_id()}}), ok());
  auto id = window_titled("选择录制区域", true);
  ASSERT_TRUE(id);
  settled_frame(*id);
  // The patch goes; the window goes on showing it.
  patch.close();
  EXPECT_TRUE(std::filesystem::exists(picture));
  std::ifstream in(picture, std::ios::binary);
  std::string head(3, '\0');
  in.read(head.data(), 3);
  EXPECT_EQ(head, "\xff\xd8\xff") << "a JPEG";

  std::string error;
  const json current = wd_->command("GET", "/window", std::nullopt, &error);
  ASSERT_TRUE(switch_to_page(*wd_, "/capture-area"));
  json image;
  EXPECT_TRUE(wait_until(60s, [&] {
    image = wd_->execute(
        "const e = document.querySelector('[data-testid=capture-area]');"
        "return e ? getComputedStyle(e).backgroundImage.slice(0, 28) : null;");
    return image == "url(\"data:image/jpeg;base64,";
  })) << image.dump();
  // The picture is the screen's, pixel for pixel in place (JPEG keeps flat colours close).
  std::array<int, 3> shown{};
  EXPECT_TRUE(wait_until(60s, [&] {
    shown = screen_pixel(1650, 220);
    return near(shown, blue, 12);
  })) << rgb_text(shown);
  EXPECT_TRUE(near(screen_pixel(1505, 125), blue, 12)) << rgb_text(screen_pixel(1505, 125));
  EXPECT_FALSE(near(screen_pixel(1650, 340), blue, 40)) << "below the patch is not the patch";

  wd_->command("POST", "/window", json{{"handle", current}}, &error);
  ASSERT_EQ(invoke("close_capture_area_window"), ok());
  EXPECT_TRUE(wait_until(60s, [&] { return !std::filesystem::exists(picture); }))
      << "the picture goes with the window";
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("选择录制区域", false).empty(); }));
}

// Two screens side by side on a private X server without a window manager; the desktop's text
// scale (Xft.dpi 144) is 150 %, which is also the scale of the right-hand screen (it has no
// output, so no toolkit monitor gives it another).
class TwoScreensE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    x_ = std::make_unique<testing::TwoMonitorX>();
    ASSERT_TRUE(x_->ok());
    ASSERT_EQ(
        testing::run({"xrdb", "-display", x_->display(), "-load", "-"}, "Xft.dpi: 144\n").exit_code,
        0);
    dir_ = std::make_unique<testing::TempDir>();
    session_ = start_driver_session(dir_->path(), {{"DISPLAY", x_->display()}});
    ASSERT_TRUE(session_.error.empty()) << session_.error;
    ASSERT_NO_FATAL_FAILURE(open_recorder_page(*session_.wd));
  }
  void TearDown() override {
    if (dir_) end_driver_session(session_, dir_->path());
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    return invoke_in_page(*session_.wd, command, args);
  }

  std::unique_ptr<testing::TwoMonitorX> x_;
  std::unique_ptr<testing::TempDir> dir_;
  DriverSession session_;
};

TEST_F(TwoScreensE2E, TextScaleIsReadAndTheToolbarSitsOnTheRightHandScreenAtItsScale) {
  // 150 % text: the main window's page is zoomed to 1/1.5, so its 370 pixels show 555 CSS pixels.
  // 150 % text: the compensation is read once and logged (the zoom itself does not show in the
  // page's CSS metrics under WebKitGTK's page zoom).
  EXPECT_TRUE(wait_until(60s, [&] {
    return read_file(*dir_ / "driver.log").find("📐 系统文本大小 150%，WebView 补偿 zoom=0.667") !=
           std::string::npos;
  }));

  const json state = invoke("refresh_screens");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  std::optional<json> right;
  for (const auto& s : state["ok"]["screens"]) {
    if (s["x"] == 1920) right = s;
  }
  ASSERT_TRUE(right) << state.dump();
  EXPECT_DOUBLE_EQ((*right)["dpi"].get<double>(), 1.5);
  ASSERT_TRUE(invoke("set_selected_screen_id", {{"screenId", (*right)["id"]}}).contains("ok"));
  // With parameters the toolbar page counts down on its bar (without, it grows into a panel).
  const json params = toolbar_recording_params((*right)["id"], *dir_ / "right.mp4");
  ASSERT_EQ(invoke("set_recording_params_cmd", {{"params", params}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(invoke("show_recording_toolbar_window", {{"windowWidth", 280}}),
            (json{{"ok", nullptr}}));

  auto conn = ws::Connection::open(x_->display());
  ASSERT_TRUE(conn) << conn.error();
  // 280 x 40 logical at 1.5 is 420 x 60, centred on the right-hand screen, its bottom 120
  // physical pixels above the screen's.
  std::optional<ws::Rect> frame;
  EXPECT_TRUE(wait_until(
      60s,
      [&] {
        auto r = xdotool_search({"--onlyvisible", "--name", "^录制工具栏$"}, x_->display());
        if (r.out.empty()) return false;
        auto w = conn->window(static_cast<uint32_t>(std::stoul(r.out)));
        if (!w) return false;
        frame = w->frame;
        return frame->x == 2670 && frame->y == 900 && frame->width == 420 && frame->height == 60;
      }))
      << (frame ? std::to_string(frame->x) + "," + std::to_string(frame->y) + " " +
                      std::to_string(frame->width) + "x" + std::to_string(frame->height)
                : std::string("no toolbar window"));
  (void)invoke("stop_recording");
}

// The windows the program makes outside the window catalogue get the text-scale compensation
// too. The web view enlarges its pages by the desktop's text scale (150 % here); the window's
// zoom of 1 / 1.5 cancels that, so a box of 150 CSS pixels at the left edge of the
// system-monitor strip shows 150 screen pixels wide, not 225.
TEST_F(TwoScreensE2E, TheSystemMonitorWindowGetsTheTextScaleCompensation) {
  std::string error;
  const json main_handle = session_.wd->command("GET", "/window", std::nullopt, &error);
  ASSERT_EQ(invoke("show_system_monitor_window"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(switch_to_page(*session_.wd, "/system-monitor"));
  session_.wd->execute(
      "const d = document.createElement('div');"
      "d.style.cssText = 'position:fixed;left:0;top:0;width:150px;height:30px;"
      "background:#ff0000;z-index:2147483647';"
      "document.body.appendChild(d); return null;");
  auto conn = ws::Connection::open(x_->display());
  ASSERT_TRUE(conn) << conn.error();
  std::optional<ws::Rect> frame;
  ASSERT_TRUE(wait_until(60s, [&] {
    auto r = xdotool_search({"--onlyvisible", "--name", "^系统监控$"}, x_->display());
    if (r.out.empty()) return false;
    auto w = conn->window(static_cast<uint32_t>(std::stoul(r.out)));
    if (!w || !w->viewable) return false;
    frame = w->client;
    return true;
  }));
  const auto red_at = [&](int dx) {
    return near(screen_pixel(frame->x + dx, frame->y + 10, x_->display().c_str()), {255, 0, 0}, 30);
  };
  EXPECT_TRUE(wait_until(60s, [&] { return red_at(140); })) << "the box is drawn";
  EXPECT_FALSE(red_at(180)) << "the box is 1.5 times wider: the page was not zoomed";
  session_.wd->command("POST", "/window", json{{"handle", main_handle}}, &error);
  (void)invoke("close_system_monitor_window");
}

// The toolkit at scale 2 (GDK_SCALE=2) on a 2880 x 1620 screen of its own without a window
// manager: the windows whose places the program computes in physical pixels land there, not
// at twice those numbers.
class ToolkitScaleTwoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    ASSERT_TRUE(x_.ok());
    dir_ = std::make_unique<testing::TempDir>();
    std::filesystem::create_directories(dir_->path() / "camera");
    session_ = start_driver_session(
        dir_->path(), {{"DISPLAY", x_.display()},
                       {"GDK_SCALE", "2"},
                       {"BRISKO_TEST_CAMERA", "1"},
                       {"BRISKO_TEST_CAMERA_CONTROL", (dir_->path() / "camera").string()},
                       {"BRISKO_CAMERA_WS_PORT", std::to_string(free_port())}});
    ASSERT_TRUE(session_.error.empty()) << session_.error;
    ASSERT_NO_FATAL_FAILURE(open_recorder_page(*session_.wd));
  }
  void TearDown() override {
    if (dir_) end_driver_session(session_, dir_->path());
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    return invoke_in_page(*session_.wd, command, args);
  }
  // The client rectangle of the one shown window titled `title`, once it is `want`.
  std::optional<ws::Rect> placed(const std::string& title, const ws::Rect& want) {
    auto conn = ws::Connection::open(x_.display());
    if (!conn) return std::nullopt;
    std::optional<ws::Rect> seen;
    wait_until(60s, [&] {
      auto r = xdotool_search({"--onlyvisible", "--name", "^" + title + "$"}, x_.display());
      if (r.out.empty() || r.out.find('\n') != r.out.size() - 1) return false;
      auto w = conn->window(static_cast<uint32_t>(std::stoul(r.out)));
      if (!w) return false;
      seen = w->client;
      return seen->x == want.x && seen->y == want.y && seen->width == want.width &&
             seen->height == want.height;
    });
    return seen;
  }
  // Success once the one shown window titled `title` has the client rectangle `want`; otherwise
  // a failure that tells where it was.
  ::testing::AssertionResult placed_at(const std::string& title, const ws::Rect& want) {
    const auto got = placed(title, want);
    if (!got) return ::testing::AssertionFailure() << "no window";
    return same_rect(*got, want);
  }

  testing::PrivateX x_{"2880x1620x24"};
  std::unique_ptr<testing::TempDir> dir_;
  DriverSession session_;
};

TEST_F(ToolkitScaleTwoE2E, TheAreaBorderAndTheCameraWindowSitWhereTheirPhysicalNumbersSay) {
  const json state = invoke("refresh_screens");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  ASSERT_EQ(state["ok"]["screens"].size(), 1u) << state.dump();
  const json screen = state["ok"]["screens"][0];
  ASSERT_DOUBLE_EQ(screen["dpi"].get<double>(), 2.0) << "the toolkit's scale is the screen's";

  // Scale 2: the frame is 8 pixels wide and begins 4 pixels before the area.
  ASSERT_EQ(
      invoke("show_recording_area_border",
             {{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}, {"screenId", screen["id"]}}),
      (json{{"ok", nullptr}}));
  EXPECT_TRUE(placed_at("录制区域边框", ws::Rect{96, 46, 816, 616}));
  (void)invoke("hide_recording_area_border");

  // 300 x 300 logical at scale 2, 40 physical pixels from the bottom-right corner.
  ASSERT_EQ(invoke("set_camera_input", {{"label", "Test Pattern Camera"}}),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(invoke("show_camera_window"), (json{{"ok", nullptr}}));
  const ws::Rect camera{2240, 980, 600, 600};
  EXPECT_TRUE(placed_at("摄像头预览", camera));
  (void)invoke("stop_camera");
  ASSERT_TRUE(wait_until(60s, [&] {
    return xdotool_search({"--onlyvisible", "--name", "^摄像头预览$"}, x_.display()).out.empty();
  }));

  // The overlay fed by the frame service takes the same corner.
  ASSERT_EQ(invoke("open_camera_legacy_window", {{"cameraName", "Test Pattern Camera"}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(placed_at("摄像头预览", camera));
  (void)invoke("close_camera_legacy_window");
}

// The other windows whose places the program computes: the recording toolbar (280 x 40 logical,
// centred, 80 logical above the bottom), the capture-area window over the whole screen and the
// system-monitor strip (300 x 55 logical, 30 logical from the right edge).
TEST_F(ToolkitScaleTwoE2E, TheToolbarTheCaptureAreaAndTheSystemMonitorSitWhereTheirNumbersSay) {
  const json state = invoke("refresh_screens");
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  const json screen = state["ok"]["screens"][0];

  ASSERT_EQ(invoke("show_capture_area_window", {{"screenId", screen["id"]}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(placed_at("选择录制区域", ws::Rect{0, 0, 2880, 1620}));
  (void)invoke("close_capture_area_window");

  ASSERT_EQ(invoke("show_system_monitor_window"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(placed_at("系统监控", ws::Rect{2220, 0, 600, 110}));
  (void)invoke("close_system_monitor_window");

  const json params = toolbar_recording_params(screen["id"], dir_->path() / "scale2.mp4");
  ASSERT_EQ(invoke("set_recording_params_cmd", {{"params", params}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(invoke("show_recording_toolbar_window", {{"windowWidth", 280}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(placed_at("录制工具栏", ws::Rect{1160, 1380, 560, 80}));
  (void)invoke("stop_recording");
}

// The key displays (400 x 70 and 840 x 350 logical, 20 logical from the left edge and 50
// above the bottom), the drawing surface over the whole screen and a text overlay.
TEST_F(ToolkitScaleTwoE2E, TheKeyDisplaysThePenSurfaceAndAnOverlaySitWhereTheirNumbersSay) {
  const json ok = {{"ok", nullptr}};
  ASSERT_EQ(invoke("create_keyboard_display_window"), ok);
  EXPECT_TRUE(placed_at("键盘按键实时显示", ws::Rect{40, 1380, 800, 140}));
  (void)invoke("close_keyboard_display_window");

  ASSERT_EQ(invoke("create_full_keyboard_display_window"), ok);
  EXPECT_TRUE(placed_at("全键盘实时显示", ws::Rect{40, 820, 1680, 700}));
  (void)invoke("close_full_keyboard_display_window");

  ASSERT_EQ(invoke("create_or_show_pen_window"), ok);
  EXPECT_TRUE(placed_at("画笔工具", ws::Rect{0, 0, 2880, 1620}));
  (void)invoke("hide_or_close_pen_window");

  // A text overlay of 300 x 100 logical, 100 logical from the primary screen's corner.
  ASSERT_EQ(invoke("show_text_display_window", {{"id", "7"}, {"width", 300}, {"height", 100}}), ok);
  EXPECT_TRUE(placed_at("文字水印显示 - 7", ws::Rect{200, 200, 600, 200}));
}

}  // namespace
}  // namespace brisko::e2e
