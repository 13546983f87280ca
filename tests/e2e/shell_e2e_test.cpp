// The real program driven through WebKitWebDriver: its pages reach native code through the
// bridge and receive events; pages of any other origin get no bridge.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/driver_suite.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

namespace brisko::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tests share `wd_`, which the static helpers here also use, so each test loads a page of its
// own before it runs scripts and does not depend on where an earlier test left the browser.
class ShellE2E : public DriverSuite<ShellE2E> {
 protected:
  // A failed load is a fatal failure, but ASSERT_TRUE returns only from this helper: the calling
  // test carries on with whatever page is showing.
  static void open_page(const std::string& url) {
    std::string error;
    ASSERT_TRUE(wd_->go(url, &error)) << error;
  }

  // A script run once more when the page went away under it (a load the program started at the
  // same moment); the bridge calls these tests make are safe to repeat.
  static json run_async(const std::string& script, const json& args = json::array(),
                        std::string* error = nullptr) {
    json out = wd_->execute_async(script, args, error);
    // The retry needs the caller's `error`: with a null pointer there is no text to look at, and
    // the first result is returned as it is.
    if (error != nullptr && error->find("before the unload event") != std::string::npos) {
      // Cleared so that the first attempt's text cannot be taken for the outcome of the second.
      // The second is not checked here, so its own error reaches the caller.
      error->clear();
      std::this_thread::sleep_for(500ms);
      out = wd_->execute_async(script, args, error);
    }
    return out;
  }
};

TEST_F(ShellE2E, MainWindowShowsThePackedPagesWithTheBridge) {
  open_page("brisko://localhost/screen-recorder");
  std::string error;
  const json page = wd_->execute(
      "return {origin: location.origin, path: location.pathname, label: window.__BRISKO__ && "
      "window.__BRISKO__.label, html: document.documentElement.outerHTML.length, "
      "secure: window.isSecureContext};",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(page["origin"], "brisko://localhost");
  // An unknown path is answered with the entry page, which shows the route.
  EXPECT_EQ(page["path"], "/screen-recorder");
  EXPECT_EQ(page["label"], "screen");
  // A low floor that only rules out a blank page: an empty html element with an empty head and
  // body is 39 characters long.
  EXPECT_GT(page["html"].get<int>(), 100);
  EXPECT_EQ(page["secure"], true);

  // Both promise outcomes call `done`, since a rejection left alone would keep the script waiting.
  // A refused call comes back as an object with `error`, and the size checks below then read their
  // default 0 and print the reason.
  const json geometry = run_async(
      "const done = arguments[0];"
      "window.__BRISKO__.invoke('plugin:window|geometry').then(done, (e) => done({error: e}));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(geometry.value("width", 0), 370) << geometry.dump();
  EXPECT_EQ(geometry.value("height", 0), 546) << geometry.dump();
}

TEST_F(ShellE2E, PageInvokesCommandsAndReceivesEvents) {
  open_page("brisko://localhost/screen-recorder");
  std::string error;
  // emit to all windows and emitTo this window's label both come back to the page's listener.
  const json received = run_async(
      "const done = arguments[0]; const b = window.__BRISKO__; const got = [];"
      "b.listen('e2e-ping', (e) => { got.push(e); if (got.length === 2) done(got); })"
      " .then(() => b.emit('e2e-ping', {n: 42, text: '录制'}))"
      " .then(() => b.emitTo('screen', 'e2e-ping', [1, 2]))"
      " .catch((e) => done({error: String(e)}));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  // A rejected bridge call comes back as an object with `error`, so the array check tells it apart
  // from received events.
  ASSERT_TRUE(received.is_array()) << received.dump();
  // The listener is in place before the first emit, and each emit waits for the call before it, so
  // the order is fixed: the object first, the array second. The script finishes only at the second
  // event and cannot return a shorter list.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["event"], "e2e-ping");
  EXPECT_EQ(received[0]["payload"], (json{{"n", 42}, {"text", "录制"}}));
  EXPECT_EQ(received[1]["payload"], json::array({1, 2}));

  // An application command through the router: its reply settles the promise, and the typed
  // event it sends reaches the page.
  const json routed = run_async(
      "const done = arguments[0]; const b = window.__BRISKO__; const out = {};"
      "(async () => {"
      "  const got = new Promise((r) => b.listen('camera-style-change', (e) => r(e.payload)));"
      "  out.reply = await b.invoke('set_camera_display_style', {style: 'circle'});"
      "  out.event = await got;"
      "  out.style = await b.invoke('get_camera_display_style');"
      "  out.bad = await b.invoke('set_camera_display_style', {style: 7}).catch((e) => 'err: ' + "
      "e);"
      "  done(out);"
      "})().catch((e) => done({error: String(e)}));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(routed["reply"], nullptr) << routed.dump();
  // The script asks to listen before it sends the command and awaits the event only after the
  // reply, so either may arrive first.
  EXPECT_EQ(routed["event"], (json{{"style", "circle"}})) << routed.dump();
  EXPECT_EQ(routed["style"], "circle") << routed.dump();
  // Only the script's catch branch adds the prefix, so finding it shows that the number 7 was
  // rejected as a style.
  EXPECT_TRUE(routed.value("bad", "").starts_with("err: ")) << routed.dump();

  // Every invocation settles once: an unknown command is rejected with its error text, a bad
  // event name is refused, an unlistened event no longer arrives.
  const json outcomes = run_async(
      "const done = arguments[0]; const b = window.__BRISKO__; const out = {};"
      "const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));"
      "(async () => {"
      "  out.unknown = await settle(b.invoke('no_such_command', {a: 1}));"
      "  out.unknownPlugin = await settle(b.invoke('plugin:nothing|here'));"
      "  out.badName = await settle(b.emit('bad name!', null));"
      "  out.missing = await settle(b.invoke('plugin:event|emit', {}));"
      "  let late = 0; const un = await b.listen('e2e-late', () => { late++; });"
      "  un(); await b.emit('e2e-late', null);"
      "  await new Promise((r) => setTimeout(r, 300)); out.late = late;"
      "  done(out);"
      "})().catch((e) => done({error: String(e)}));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  // `settle` turns a rejection into a value, so one refused call does not end the sequence.
  // Comparing the whole object also rules out an `ok` beside the `err`.
  EXPECT_EQ(outcomes["unknown"], (json{{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(outcomes["unknownPlugin"], (json{{"err", "Command plugin:nothing|here not found"}}));
  EXPECT_TRUE(outcomes["badName"].contains("err")) << outcomes.dump();
  EXPECT_EQ(outcomes["missing"],
            (json{{"err", "command plugin:event|emit missing required key event"}}));
  // That something does not arrive can only be seen by waiting: the script leaves a stray event
  // 300 ms to come in before it reads the counter.
  EXPECT_EQ(outcomes["late"], 0);
}

// The set-up step registered the managed state each kind of command names.
TEST_F(ShellE2E, CommandsFindTheirManagedStates) {
  open_page("brisko://localhost/screen-recorder");
  std::string error;
  // Each entry is a pair that starts with a string, so the json library builds an object from the
  // list, which the script and the loop below both walk by name. An entry of another shape would
  // turn the whole into an array.
  const json calls = {
      {"get_system_stats", json::object()},          // SystemMonitorState
      {"detect_hardware_info", json::object()},      // HardwareManager
      {"get_cached_screens", json::object()},        // ScreenManager
      {"set_system_audio_preview", json::object()},  // AudioInputState (stops no preview)
  };
  // The driver appends its callback after the given arguments, so `done` is the last one here and
  // not `arguments[0]`. The inner arrow function has no `arguments` of its own and sees those of
  // the script.
  const json out = run_async(
      "const done = arguments[arguments.length - 1]; const b = window.__BRISKO__;"
      "(async () => { const out = {};"
      "  for (const [name, args] of Object.entries(arguments[0])) {"
      "    out[name] = await b.invoke(name, args).then((v) => ({ok: v}), (e) => ({err: e}));"
      "  }"
      "  done(out); })().catch((e) => done({error: String(e)}));",
      json::array({calls}), &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const auto& [name, args] : calls.items()) {
    ASSERT_TRUE(out.contains(name)) << out.dump();
    EXPECT_TRUE(out[name].contains("ok")) << name << ": " << out[name].dump();
  }
  EXPECT_TRUE(out["get_system_stats"]["ok"].is_object()) << out.dump();
}

TEST_F(ShellE2E, GlobalShortcutReachesTheRegisteringPage) {
  // A page that registers no shortcuts of its own (the recorder re-registers its list).
  open_page("brisko://localhost/help-window");
  std::string error;
  const json registered = run_async(
      "const done = arguments[0]; const b = window.__BRISKO__;"
      "window.__pressed = [];"
      "b.listen('global-shortcut', (e) => window.__pressed.push(e.payload))"
      " .then(() => b.shortcuts.register('CommandOrControl+Alt+K'))"
      " .then(async (first) => done({first, again: await b.shortcuts.register('Ctrl+Alt+K'),"
      "   bad: await b.shortcuts.register('Ctrl+Nope').catch((e) => 'error: ' + e)}))"
      " .catch((e) => done({error: String(e)}));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(registered["first"], true) << registered.dump();
  // Both spellings name the same key combination here, so the second attempt resolves to false; an
  // unknown key name is rejected instead.
  EXPECT_EQ(registered["again"], false) << "one key serves one registration";
  EXPECT_TRUE(registered["bad"].get<std::string>().starts_with("error: invalid shortcut"));

  testing::run({"xdotool", "key", "ctrl+alt+k"});
  json pressed;
  // The key press travels through the X server and the program before the page sees it, so the
  // page's list is polled.
  EXPECT_TRUE(wait_until(60s, [&] {
    pressed = wd_->execute("return window.__pressed;", json::array(), &error);
    return pressed.is_array() && !pressed.empty();
  })) << error;
  // The payload is the text given by the registration that succeeded, not the `Ctrl+Alt+K`
  // spelling that was turned down.
  EXPECT_EQ(pressed, json::array({"CommandOrControl+Alt+K"}));

  run_async(
      "const done = arguments[0]; window.__BRISKO__.shortcuts.unregisterAll().then(done, done);",
      json::array(), &error);
  testing::run({"xdotool", "key", "ctrl+alt+k"});
  std::this_thread::sleep_for(300ms);
  // The list is not emptied in between: 1 is the press from before, and a second entry would mean
  // the shortcut outlived its removal.
  EXPECT_EQ(wd_->execute("return window.__pressed.length;", json::array(), &error), 1);
}

TEST_F(ShellE2E, PagesOfOtherOriginsCannotInvoke) {
  ForeignSite site("<!doctype html><title>foreign</title><p>outside page</p>");
  const std::string foreign = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
  std::string error;
  // The probe looks for the bridge object and, separately, for the message handler beneath it.
  // Where the handler exists it posts a message directly, so a hidden bridge object alone would
  // not pass.
  const std::string probe =
      "const done = arguments[0];"
      "const h = window.webkit && window.webkit.messageHandlers && "
      "  window.webkit.messageHandlers.brisko;"
      "const out = {bridge: typeof window.__BRISKO__, handler: !!h};"
      "if (!h) { done(out); } else {"
      "  h.postMessage({cmd: 'plugin:event|emit', args: {event: 'x', payload: null}})"
      "   .then(() => { out.post = 'answered'; done(out); },"
      "         (e) => { out.post = 'refused: ' + e.message; done(out); }); }";

  for (const std::string& url : {foreign, std::string("about:blank")}) {
    open_page(url);
    const json out = run_async(probe, json::array(), &error);
    ASSERT_TRUE(error.empty()) << url << ": " << error;
    EXPECT_EQ(out["bridge"], "undefined") << url;
    EXPECT_EQ(out["handler"], false) << url << ": " << out.dump();
    // Without a handler nothing is posted and `post` falls back to the empty text. A handler that
    // refuses would pass here but still fail the check above.
    EXPECT_NE(out.value("post", ""), "answered") << url;
  }

  // Back on our own page the bridge answers again, and a foreign frame is not loaded into it.
  open_page("brisko://localhost/screen-recorder");
  // The first call of `done` decides between blocked, loaded and timeout. The load report is held
  // back 500 ms because a blocked frame may fire `onload` too, and the violation event must win
  // then.
  const json framed = run_async(
      "const done = arguments[arguments.length - 1];"
      "document.addEventListener('securitypolicyviolation',"
      "  (e) => done({blocked: e.violatedDirective}));"
      "const f = document.createElement('iframe'); f.src = arguments[0];"
      "f.onload = () => setTimeout(() => done({loaded: true}), 500);"
      "document.body.appendChild(f);"
      "setTimeout(() => done({timeout: true}), 5000);",
      json::array({foreign}), &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(framed.contains("blocked")) << framed.dump();
  // Compared by prefix because a browser may report the directive's name alone or together with
  // its source list.
  EXPECT_TRUE(framed["blocked"].get<std::string>().starts_with("frame-src")) << framed.dump();

  const json again = run_async(
      "const done = arguments[0];"
      "window.__BRISKO__.invoke('plugin:window|labels').then(done, (e) => done({error: e}));",
      json::array(), &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(again.is_array()) << again.dump();
  EXPECT_NE(std::find(again.begin(), again.end(), "screen"), again.end());
}

}  // namespace
}  // namespace brisko::e2e

namespace brisko::e2e {
namespace {

// The empty input shape of a click-through window: no rectangles.
std::optional<int> input_rectangles(const std::string& window_id) {
  // xcb_connect returns a connection object even when it fails, so the error is asked for
  // separately and the object is released on that path too.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  auto* reply = xcb_shape_get_rectangles_reply(
      c,
      xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(std::stoul(window_id)),
                               XCB_SHAPE_SK_INPUT),
      nullptr);
  // Stays empty when the server gave no reply, which keeps a failed query apart from a count of 0.
  // A window whose input shape was never set reports one rectangle, its whole area.
  std::optional<int> count;
  if (reply != nullptr) count = xcb_shape_get_rectangles_rectangles_length(reply);
  free(reply);
  xcb_disconnect(c);
  return count;
}

std::pair<int, int> position_of(const std::string& window_id) {
  auto r = testing::run({"xdotool", "getwindowgeometry", "--shell", window_id});
  // Left at -1 when the tool prints no such line, as for a window that is gone. A line `X=950`
  // gives 950.
  int x = -1, y = -1;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  return {x, y};
}

TEST_F(ShellE2E, SystemMonitorWindowSitsTopRightAndLetsClicksThrough) {
  open_page("brisko://localhost/screen-recorder");
  auto invoke = [&](const std::string& command) {
    std::string error;
    json reply = run_async(
        "const done = arguments[1];"
        "window.__BRISKO__.invoke(arguments[0]).then((v) => done({ok: v}), (e) => done({err: e}));",
        json::array({command}), &error);
    // EXPECT and not ASSERT, because the lambda returns a value and ASSERT works only in functions
    // returning void.
    EXPECT_TRUE(error.empty()) << error;
    return reply;
  };
  const json none = {{"ok", nullptr}};
  // Without the window, hiding and closing are no errors.
  EXPECT_EQ(invoke("hide_system_monitor_window"), none);
  EXPECT_EQ(invoke("close_system_monitor_window"), none);

  EXPECT_EQ(invoke("show_system_monitor_window"), none);
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(60s, [&] { return (ids = windows_named("系统监控", true)).size() == 1; }));
  const auto screen = testing::run({"xdotool", "getdisplaygeometry"});
  std::istringstream size_text(screen.out);
  int width = 0, height = 0;
  size_text >> width >> height;
  // Keeps the expected x positive. On a screen 1280 wide it is 1280 - 330 = 950: a window 300 wide
  // then ends at 1250, 30 short of the edge.
  ASSERT_GT(width, 330);
  // One monitor at scale 1: the right edge 30 pixels left of the screen's, at the top.
  EXPECT_TRUE(wait_until(60s, [&] { return position_of(ids[0]) == std::pair(width - 330, 0); }))
      << position_of(ids[0]).first << "," << position_of(ids[0]).second;
  EXPECT_EQ(input_rectangles(ids[0]), std::optional<int>(0)) << "clicks pass through";

  // Showing it again neither moves it nor makes a second one.
  testing::run({"xdotool", "windowmove", "--sync", ids[0], "100", "120"});
  // The move must have taken effect before the window is shown again, or the position check below
  // could not tell a kept place from an old one.
  ASSERT_TRUE(wait_until(60s, [&] { return position_of(ids[0]) == std::pair(100, 120); }));
  EXPECT_EQ(invoke("show_system_monitor_window"), none);
  EXPECT_EQ(windows_named("系统监控", false).size(), 1u);
  EXPECT_EQ(position_of(ids[0]), std::pair(100, 120));

  EXPECT_EQ(invoke("hide_system_monitor_window"), none);
  // Hiding is judged by the list taken with `true`, closing by the one taken with `false`, which
  // is expected to be empty only after the close.
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("系统监控", true).empty(); }));
  EXPECT_EQ(invoke("close_system_monitor_window"), none);
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("系统监控", false).empty(); }));
}

}  // namespace
}  // namespace brisko::e2e

namespace brisko::e2e {
namespace {

TEST_F(ShellE2E, SelectDirectoryOpensTheDesktopFolderDialogAndAnswersItsCancel) {
  open_page("brisko://localhost/screen-recorder");
  json reply;
  // The command settles only once the dialog is answered, so the script waits on a thread of its
  // own while this one finds the dialog and presses Escape. This thread leaves `wd_` alone until
  // the join.
  std::thread page([&] {
    std::string error;
    reply = run_async(
        "const done = arguments[0];"
        "window.__BRISKO__.invoke('select_directory').then((v) => done({ok: v}), (e) => done({err: "
        "e}));",
        json::array(), &error);
    EXPECT_TRUE(error.empty()) << error;
  });
  std::vector<std::string> ids;
  // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined, which
  // ends the whole test process.
  EXPECT_TRUE(
      wait_until(60s, [&] { return (ids = windows_named("选择保存目录", true)).size() == 1; }));
  if (!ids.empty()) {
    testing::run({"xdotool", "windowactivate", "--sync", ids[0]});
    // Through the X test extension into the focused chooser (toolkits ignore keys sent to a
    // window directly).
    testing::run({"xdotool", "key", "Escape"});
  }
  // `reply` is written by the other thread and may be read only after this join.
  page.join();
  EXPECT_EQ(reply, (json{{"err", "未选择目录"}}));
  EXPECT_TRUE(wait_until(60s, [&] { return windows_named("选择保存目录", false).empty(); }));
}

}  // namespace
}  // namespace brisko::e2e
