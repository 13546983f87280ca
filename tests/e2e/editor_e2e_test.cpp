// The editor page in the real program under the test X server, driven through WebKitWebDriver:
// a recording is handed to it, plays in the page (WebKitGTK through GStreamer), one range is
// kept and exported by ffmpeg.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the editor page through its whole use: a generated clip is handed over, played, cut to
// one range and exported, and the result is measured with ffprobe. The fixture gives a test its
// own folder, driver process and session; SetUp waits for the driver to answer before it opens the
// session. The test then works through js, which runs a script in the page, and polls with
// wait_until because the page reacts asynchronously. Members are destroyed in reverse order, so
// the driver is stopped before its folder object goes.
class EditorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    BRISKO_REQUIRE_X11();
    const auto config = dir_ / "config";
    // A later start, not the first: the first-launch restart would end the driver's session.
    mark_later_start(config);
    const int port = free_port();
    driver_.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                    std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config.string()},
                                                       {"XDG_DATA_HOME", (dir_ / "data").string()}},
                    dir_ / "driver.log");
    wd_.emplace(port);
    ASSERT_TRUE(wait_until(60s, [&] { return wd_->ready(); }))
        << "WebKitWebDriver did not answer: " << read_file(dir_ / "driver.log");
    auto e = wd_->start((testing::build_dir() / "brisko_ravo").string(), {"--automation"});
    ASSERT_FALSE(e) << *e << "\n" << read_file(dir_ / "driver.log");
  }
  // GoogleTest calls this even when SetUp skipped or failed, so wd_ may still be empty.
  void TearDown() override {
    if (wd_) wd_->quit();
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "---- driver and program output ----\n%s\n",
                   read_file(dir_ / "driver.log").c_str());
    }
  }

  // A script error marks the test as failed even inside a wait_until that later succeeds, so
  // polled scripts must cope with elements that do not exist yet. ASSERT cannot be used here
  // because the method returns a value.
  json js(const std::string& script) {
    std::string error;
    json v = wd_->execute(script, json::array(), &error);
    EXPECT_TRUE(error.empty()) << script << ": " << error;
    return v;
  }

  testing::TempDir dir_;
  std::optional<Child> driver_;
  std::optional<WebDriver> wd_;
};

TEST_F(EditorE2E, ARecordingHandedToTheEditorPlaysAndOneKeptRangeIsExported) {
  const auto clip = dir_ / "录屏 clip.mp4";
  // Three seconds at 30 frames a second, with a keyframe at least every 15 frames, or 0.5 s. The
  // space and the non-ASCII letters in the name take such a path through the page and the export.
  auto made = testing::run(
      {"ffmpeg",  "-v",    "error", "-f",       "lavfi", "-i",        "testsrc=s=320x240:r=30:d=3",
       "-f",      "lavfi", "-i",    "sine=d=3", "-c:v",  "libx264",   "-pix_fmt",
       "yuv420p", "-g",    "15",    "-c:a",     "aac",   "-shortest", clip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  std::string error;
  ASSERT_TRUE(wd_->go("brisko://localhost/editor", &error)) << error;
  // go has checked the bridge but not the content: the editor's own element may appear after the
  // document is complete.
  ASSERT_TRUE(wait_until(60s, [&] {
    return js("return document.readyState === 'complete' && !!window.__BRISKO__ && "
              "!!document.querySelector('.editor-page')") == true;
  }));
  // The hand-over to an open editor: the event the program sends it.
  std::string emit_error;
  // With one argument passed, the callback is arguments[1]. It serves both outcomes of the
  // promise, so a rejected emit ends the call without filling emit_error; the wait for the video
  // below shows whether the event arrived.
  wd_->execute_async(
      "const done = arguments[1];"
      "window.__BRISKO__.emit('editor://open-video', {videoPath: arguments[0]}).then(done, done);",
      json::array({clip.string()}), &emit_error);
  ASSERT_TRUE(emit_error.empty()) << emit_error;
  ASSERT_TRUE(wait_until(60s,
                         [&] {
                           // readyState 1 means the metadata is loaded, so duration is known. The
                           // bound of 2.9 leaves a little slack below the clip's 3 s.
                           return js("const v = document.getElementById('editor-video');"
                                     "return !!v && v.readyState >= 1 && v.duration > 2.9;") ==
                                  true;
                         }))
      << js("const v = document.getElementById('editor-video'); return v ? "
            "[v.src, v.readyState, v.networkState, v.error && v.error.code, "
            "document.body.innerText] : document.body.innerText;")
             .dump();
  // The page gets the clip over HTTP from the local machine, not as a file URL.
  EXPECT_TRUE(js("return document.getElementById('editor-video').src")
                  .get<std::string>()
                  .starts_with("http://127.0.0.1:"));

  // It plays: the picture moves on.
  js("const v = document.getElementById('editor-video'); v.muted = true; v.play(); return 0;");
  ASSERT_TRUE(wait_until(60s, [&] {
    return js("return document.getElementById('editor-video').currentTime > 0.5") == true;
  })) << "the video did not play";
  // Pausing first keeps playback from moving the position away from 0.5 after the seek.
  js("const v = document.getElementById('editor-video'); v.pause(); v.currentTime = 0.5; return "
     "0;");
  // Seeking is asynchronous. The displayed time is awaited too, so the page itself has taken up
  // the new position before the range is added.
  ASSERT_TRUE(wait_until(60s, [&] {
    return js("const v = document.getElementById('editor-video');"
              "return !v.seeking && Math.abs(v.currentTime - 0.5) < 0.05 && "
              "document.querySelector('.editor-meta').innerText.startsWith('0:00.5');") == true;
  }));

  // Keep from 0.5 s to the end, export to a chosen path.
  js("document.getElementById('add-range').click(); return 0;");
  ASSERT_TRUE(wait_until(
      5s, [&] { return js("return document.querySelectorAll('.timeline-range').length") == 1; }));
  const auto out = dir_ / "剪辑 out.mp4";
  // The prototype's setter bypasses a value property that a page framework may have put on the
  // element itself, and the bubbling input event tells the page's listeners of the change.
  wd_->execute(
      "const i = document.getElementById('export-path');"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, "
      "arguments[0]);"
      "i.dispatchEvent(new Event('input', {bubbles: true})); return 0;",
      json::array({out.string()}), &error);
  ASSERT_TRUE(error.empty()) << error;
  js("document.getElementById('export-button').click(); return 0;");
  ASSERT_TRUE(wait_until(60s, [&] {
    return js("return document.getElementById('export-status').innerText")
               .get<std::string>()
               .find("导出完成") != std::string::npos;
  })) << js("return document.getElementById('export-status').innerText").dump();
  auto probe = testing::ffprobe(out.string());
  ASSERT_TRUE(probe.is_object());
  // Keeping 0.5 to 3.0 s leaves 2.5 s. The tolerance accepts 2.35 to 2.65, so an export of the
  // uncut 3 s clip would fail.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.5, 0.15);
}

}  // namespace
}  // namespace brisko::e2e
