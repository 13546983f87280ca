// Click and keystroke show in the real program (bench/click_key_show.sh runs it on a private X
// server with openbox and xcompmgr): clicks and key presses injected with XTest, timed from the
// moment of injection to the effect spawned in the overlay page and to the `keyboard-event`
// delivered to the keyboard display page (both stamped by the page on the wall clock), the
// events that never arrived, and the CPU the program and its web processes use with the overlay
// open, the pointer at rest and moving at 200 Hz.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/driven_program.h"
#include "tests/e2e/e2e_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

double wall_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

struct Stats {
  double median = 0, p99 = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  return {at(0.5), at(0.99), v.back()};
}

// The process and its descendants (the web and network processes of WebKit).
std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task")) {
      std::ifstream in(task.path() / "children");
      for (pid_t c; in >> c;) out.push_back(c);
    }
  }
  return out;
}

// CPU seconds (user + system) of one process.
double cpu_seconds_one(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  if (f.size() <= 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process tree.
double cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t p : tree_of(root)) total += cpu_seconds_one(p);
  return total;
}

pid_t program_pid(pid_t driver) {
  for (pid_t p : tree_of(driver)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    in >> comm;
    if (comm == "brisko_ravo") return p;
  }
  return -1;
}

// Switches the driver to the window whose location's pathname or href is `where`.
bool switch_to(brisko::e2e::WebDriver& wd, const std::string& where) {
  std::string error;
  const json handles = wd.command("GET", "/window/handles", std::nullopt, &error);
  if (!handles.is_array()) return false;
  for (const auto& h : handles) {
    wd.command("POST", "/window", json{{"handle", h}}, &error);
    const json at = wd.execute("return [location.pathname, location.href];");
    if (at.is_array() && (at[0] == where || at[1] == where)) return true;
  }
  return false;
}

// How far the current page's fine clock (timeOrigin + now) runs from the wall clock, in ms: at
// the moment Date.now() steps to the next millisecond the wall clock reads that millisecond.
double page_clock_offset(brisko::e2e::WebDriver& wd) {
  const json v = wd.execute(
      "const out = []; for (let i = 0; i < 15; i++) {"
      "  const d = Date.now(); let t, n; do { n = Date.now(); t = performance.timeOrigin +"
      "  performance.now(); } while (n === d); out.push(t - n); }"
      "out.sort((a, b) => a - b); return out[7];");
  return v.is_number() ? v.get<double>() : 0.0;
}

json invoke(brisko::e2e::WebDriver& wd, const std::string& command) {
  return wd.execute_async(
      "const done = arguments[1]; window.__BRISKO__.invoke(arguments[0], {})"
      ".then((v) => done({ok: v}), (e) => done({err: String(e)}));",
      json::array({command}));
}

}  // namespace

int main(int argc, char** argv) {
  namespace e2e = brisko::e2e;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_click_key_show PROGRAM WORKDIR\n");
    return 2;
  }
  const std::string program = argv[1];
  const fs::path dir = argv[2];
  auto run = brisko::bench::drive_program(program, dir);
  if (!run) return 1;
  e2e::Child& driver = *run->driver;
  e2e::WebDriver& wd = *run->wd;
  wd.go("brisko://localhost/screen-recorder");
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return 1;
  auto move = [&](int px, int py) {
    XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
    XFlush(x);
  };

  // Clicks: the overlay with the ripple; each spawned effect is stamped by the page.
  const json switched = wd.execute_async(
      "const done = arguments[0]; window.__BRISKO__.invoke('switch_click_show_effect', "
      "{effectNumber: 2}).then(() => done(true), (e) => done(String(e)));");
  if (switched != true) {
    std::fprintf(stderr, "overlay: %s\n", switched.dump().c_str());
    return 1;
  }
  e2e::wait_until(10s, [&] { return switch_to(wd, "about:blank"); });
  e2e::wait_until(5s, [&] { return wd.execute("return typeof window.__render;") == "object"; });
  wd.execute(
      "window.__at = []; const spawn = window.__render.ripple;"
      "window.__render.ripple = (x, y, c) => {"
      "  window.__at.push(performance.timeOrigin + performance.now()); spawn(x, y, c); };");
  constexpr int kClicks = 500;
  std::vector<double> sent;
  move(300, 200);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kClicks; ++i) {
    sent.push_back(wall_ms());
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(1s);
  const json drawn = wd.execute("return window.__at;");
  const double overlay_offset = page_clock_offset(wd);
  std::vector<double> click_latency;
  for (std::size_t i = 0; i < std::min<std::size_t>(drawn.size(), sent.size()); ++i) {
    click_latency.push_back(drawn[i].get<double>() - overlay_offset - sent[i]);
  }

  // CPU of the program and its web processes with the overlay open.
  const pid_t pid = program_pid(driver.pid());
  auto cpu_over = [&](std::chrono::seconds span, bool moving) {
    const double c0 = cpu_seconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    int step = 0;
    while (std::chrono::steady_clock::now() - t0 < span) {
      if (moving) {
        ++step;
        move(200 + step % 400, 200 + (step / 7) % 200);
        std::this_thread::sleep_for(5ms);  // 200 Hz
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 100.0 * (cpu_seconds(pid) - c0) / wall;
  };
  switch_to(wd, "/screen-recorder");
  const double rest = cpu_over(10s, false);
  const double moving = cpu_over(10s, true);
  wd.execute_async(
      "const done = arguments[0]; window.__BRISKO__.invoke('set_trail_enabled', "
      "{enabled: true}).then(() => done(true));");
  std::map<std::string, double> before;
  auto per_process = [&](std::map<std::string, double>& out) {
    for (pid_t p : tree_of(pid)) {
      std::ifstream comm_in("/proc/" + std::to_string(p) + "/comm");
      std::string comm;
      comm_in >> comm;
      out[comm + "/" + std::to_string(p)] = cpu_seconds_one(p);
    }
  };
  per_process(before);
  const double moving_trail = cpu_over(10s, true);
  std::map<std::string, double> after;
  per_process(after);
  for (const auto& [name, secs] : after) {
    std::fprintf(stderr, "trail phase: %s %.2f s\n", name.c_str(), secs - before[name]);
  }
  wd.execute_async(
      "const done = arguments[0]; window.__BRISKO__.invoke('set_trail_enabled', "
      "{enabled: false}).then(() => done(true));");
  invoke(wd, "close_click_show_window");
  std::this_thread::sleep_for(500ms);
  const double closed = cpu_over(10s, false);

  // Keys: the strip's page stamps each keyboard-event.
  invoke(wd, "create_keyboard_display_window");
  e2e::wait_until(10s, [&] { return switch_to(wd, "/keyboard-display"); });
  wd.execute_async(
      "const done = arguments[0]; window.__keys = [];"
      "window.__BRISKO__.listen('keyboard-event', (e) => window.__keys.push("
      "  [performance.timeOrigin + performance.now(), e.payload.type]))"
      ".then(() => done(true));");
  constexpr int kPresses = 2000;
  const KeyCode code = XKeysymToKeycode(x, XK_a);
  std::vector<double> key_sent;
  for (int i = 0; i < kPresses; ++i) {
    key_sent.push_back(wall_ms());
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(2ms);
    key_sent.push_back(wall_ms());
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(1s);
  const json keys = wd.execute("return window.__keys;");
  const double strip_offset = page_clock_offset(wd);
  std::vector<double> key_latency;
  for (std::size_t i = 0; i < std::min<std::size_t>(keys.size(), key_sent.size()); ++i) {
    key_latency.push_back(keys[i][0].get<double>() - strip_offset - key_sent[i]);
  }
  switch_to(wd, "/screen-recorder");
  invoke(wd, "close_keyboard_display_window");
  XCloseDisplay(x);
  wd.quit();

  const Stats c = stats(click_latency), k = stats(key_latency);
  std::printf(
      "| path | events | lost | median ms | p99 ms | max ms |\n|---|---|---|---|---|---|\n");
  std::printf("| click → effect spawned in the overlay | %d | %d | %.2f | %.2f | %.2f |\n", kClicks,
              kClicks - static_cast<int>(drawn.size()), c.median, c.p99, c.max);
  std::printf("| key → `keyboard-event` in the display page | %d | %d | %.2f | %.2f | %.2f |\n",
              2 * kPresses, 2 * kPresses - static_cast<int>(keys.size()), k.median, k.p99, k.max);
  std::printf("\n| overlay open | CPU (program and web processes, %% of a core) |\n|---|---|\n");
  std::printf("| pointer at rest | %.2f |\n| pointer moving at 200 Hz | %.2f |\n", rest, moving);
  std::printf("| pointer moving at 200 Hz, trail on | %.2f |\n| overlay closed, at rest | %.2f |\n",
              moving_trail, closed);
  return 0;
}
