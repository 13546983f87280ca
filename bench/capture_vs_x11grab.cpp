// Recording an X screen with moving content: our recorder (capture thread, frame handling,
// cursor, libx264 pipeline) against `ffmpeg -f x11grab` with the same encoder options, for each
// case (screen size, frame rate, libx264 preset). Every size runs on a private Xvfb of its own;
// each side records in a child process of its own so that its CPU time and peak memory are
// measured alone (wait4 rusage). The X server's own CPU time during each run is measured too,
// since a grab's copying happens there for both sides.
//
//   bench_capture [--seconds S] [--ffmpeg PATH] [--cases WxH@FPS:PRESET,...] [--runs N]
//                                                            the comparison table (Markdown):
//                                                            medians of N runs (3), each run's
//                                                            rows on standard error
//   bench_capture --ours W H FPS PRESET SECONDS OUT          one recording of ours
//   bench_capture --animate W H                              moving content until killed
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "foundation/events.h"
#include "foundation/log.h"
#include "src/capture_recording/encoder/h264_encoder.h"
#include "src/capture_recording/encoder/pipeline.h"
#include "src/capture_recording/recorder/session.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;
namespace rec = brisko::capture_recording::recorder;
using namespace std::chrono_literals;
using brisko::bench::output_of;
using brisko::bench::read_to_end;
using brisko::bench::self_path;
using brisko::bench::spawn;
using brisko::bench::wait_child;

namespace {

// The screen's size (the animation and our recording read it).
int g_width = 1920;
int g_height = 1080;
// The settings of a normal recording: quality "web", captured size; the preset per case.
constexpr brisko::capture_recording::VideoQuality kQuality =
    brisko::capture_recording::VideoQuality::Web;
constexpr float kWebBitsPerPixel = 0.08f;

// The recording's presets as the settings number them, and libx264's names and options for
// each ("ultrafast" also takes zerolatency).
constexpr std::uint8_t kPresetMedium = 1;
constexpr std::uint8_t kPresetUltrafast = 2;
std::vector<std::string> x264_options(std::uint8_t preset) {
  if (preset == kPresetUltrafast) return {"-preset", "ultrafast", "-tune", "zerolatency"};
  return {"-preset", preset == 0 ? "slow" : "medium"};
}
const char* preset_name(std::uint8_t preset) {
  return preset == kPresetUltrafast ? "ultrafast" : preset == 0 ? "slow" : "medium";
}

// ---- moving content ----------------------------------------------------------------------

// A textured backdrop (repainted by the server from its pixmap wherever something moved away),
// four boxes that move across it, one "video" area whose picture changes every tick, and the
// pointer going round in a circle: the mix of a desktop with a window being dragged and a video
// playing.
int run_animate() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t root = screen->root;
  const std::uint8_t depth = screen->root_depth;

  auto make_window = [&](int x, int y, int w, int h, std::uint32_t pixel, xcb_pixmap_t background) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t mask =
        (background ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_OVERRIDE_REDIRECT;
    const std::uint32_t values[] = {background ? background : pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, mask, values);
    xcb_map_window(c, id);
    return id;
  };
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, root, 0, nullptr);
  auto fill = [&](xcb_drawable_t d, int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c, d, gc, 1, &r);
  };

  // Backdrop: 40-pixel tiles of varied colours.
  const xcb_pixmap_t tiles = xcb_generate_id(c);
  xcb_create_pixmap(c, depth, tiles, root, g_width, g_height);
  for (int ty = 0; ty < g_height; ty += 40) {
    for (int tx = 0; tx < g_width; tx += 40) {
      const std::uint32_t v = static_cast<std::uint32_t>(tx * 7 + ty * 13);
      fill(tiles, tx, ty, 40, 40, ((v * 37) & 0xff) << 16 | ((v * 11) & 0xff) << 8 | (v & 0xff));
    }
  }
  make_window(0, 0, g_width, g_height, 0, tiles);
  struct Box {
    xcb_window_t id;
    int w, h;
    double vx, vy, x, y;
  };
  std::vector<Box> boxes;
  const std::uint32_t colours[] = {0xe04040, 0x40e040, 0x4040e0, 0xe0e040};
  for (int i = 0; i < 4; ++i) {
    Box b{
        0, 320 + 40 * i, 200 + 30 * i, 5.0 + 2 * i, 3.0 + 1.5 * i, 100.0 + 300 * i, 80.0 + 150 * i};
    b.id = make_window(static_cast<int>(b.x), static_cast<int>(b.y), b.w, b.h, colours[i], 0);
    boxes.push_back(b);
  }
  const xcb_window_t video = make_window(g_width * 2 / 3, g_height * 2 / 3, 480, 270, 0, 0);
  xcb_flush(c);

  // 120 changes a second: every picture of a 60 fps recording should differ from the one before.
  const auto tick = std::chrono::microseconds(1'000'000 / 120);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t t = 0;; ++t) {
    for (auto& b : boxes) {
      b.x += b.vx;
      b.y += b.vy;
      if (b.x < 0 || b.x + b.w > g_width) b.vx = -b.vx;
      if (b.y < 0 || b.y + b.h > g_height) b.vy = -b.vy;
      const std::uint32_t pos[] = {
          static_cast<std::uint32_t>(std::clamp<int>(static_cast<int>(b.x), 0, g_width)),
          static_cast<std::uint32_t>(std::clamp<int>(static_cast<int>(b.y), 0, g_height))};
      xcb_configure_window(c, b.id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
    }
    for (int y = 0; y < 270; y += 30) {
      for (int x = 0; x < 480; x += 30) {
        const std::uint32_t v = static_cast<std::uint32_t>(x + y) + t * 5;
        fill(video, x, y, 30, 30,
             ((v * 3) & 0xff) << 16 | ((v * 5) & 0xff) << 8 | ((v * 7) & 0xff));
      }
    }
    const double a = t * 0.05;
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0,
                     static_cast<std::int16_t>(g_width / 2 + 400 * std::cos(a)),
                     static_cast<std::int16_t>(g_height / 2 + 300 * std::sin(a)));
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 0;
    next += tick;
    std::this_thread::sleep_until(next);
  }
}

// ---- one recording of ours ---------------------------------------------------------------

class Silent : public brisko::events::Sink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view event, const nlohmann::json&) override {
    if (event == "recording-auto-stopped-degraded") degraded = true;
  }
  std::atomic<bool> degraded{false};
};

int run_ours(int fps, std::uint8_t preset, int seconds, const std::string& out) {
  brisko::log::configure({.level = brisko::log::Level::Warn, .to_stdout = false});
  av_log_set_level(AV_LOG_ERROR);  // as the command line's "-v error"
  auto sink = std::make_shared<Silent>();
  brisko::events::set_sink(sink);

  std::atomic<std::size_t> peak{0};
  std::atomic<std::uint64_t> written{0};
  rec::set_pipelines({.encoding = [&](rec::EncodingInputs e) -> brisko::Status {
                        // The software encoder, as the command line uses; the detected hardware
                        // list would try encoders this machine does not have first.
                        e.config.encoder_names = std::vector<std::string>{"libx264"};
                        // The queue's fill is sampled every millisecond: it changes once per frame,
                        // so no level that lasts longer than that is missed.
                        std::atomic<bool> sampling{true};
                        std::thread sampler([&] {
                          while (sampling) {
                            const std::size_t n = e.video_frames->size();
                            if (n > peak) peak = n;
                            std::this_thread::sleep_for(1ms);
                          }
                        });
                        auto r = brisko::capture_recording::run_encoding_pipeline(
                            *e.video_frames, &e.mixed_audio, *e.stop_flag, *e.capture_failed,
                            e.config);
                        sampling = false;
                        sampler.join();
                        if (!r) return brisko::fail(r.error());
                        written = r->video_frames;
                        return brisko::ok();
                      },
                      .engine_unsupported = [] { return false; }});
  rec::SessionInputs in;
  in.encoder.output_path = out;
  in.target.kind = rec::kTargetScreen;
  in.target.root_rect = {0, 0, g_width, g_height};
  in.target.monitor =
      brisko::platform::screen_capture::MonitorHandle{"", {0, 0, g_width, g_height}};
  in.target.capture_rect = {0, 0, g_width, g_height};
  in.target.video_width = g_width;
  in.target.video_height = g_height;
  in.encoder.fps = static_cast<std::uint32_t>(fps);
  in.encoder.quality = kQuality;
  in.encoder.preset = static_cast<brisko::capture_recording::EncoderPreset>(preset);
  if (auto started = rec::start_recording_session(in); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (auto stopped = rec::stop_recording_session(std::nullopt); !stopped) return 1;
  // The capture thread's time per picture, split into its steps (ms).
  const auto t = rec::last_capture_step_times();
  auto per = [](std::chrono::nanoseconds total, std::uint64_t n) {
    return n == 0 ? 0.0 : std::chrono::duration<double, std::milli>(total).count() / double(n);
  };
  std::printf("%llu %zu %d %.3f %.3f %.3f %.3f %.3f %llu\n",
              static_cast<unsigned long long>(written.load()), peak.load(), sink->degraded ? 1 : 0,
              per(t.slot_wait, t.pictures), per(t.grab, t.pictures), per(t.cursor, t.frames),
              per(t.convert, t.frames), per(t.handover, t.frames),
              static_cast<unsigned long long>(t.missed_slots));
  return 0;
}

// ---- measuring ---------------------------------------------------------------------------

struct Measure {
  double cpu_s = 0;
  double x_cpu_s = 0;
  long peak_kb = 0;
  // From kSettle after the start on: CPU seconds per wall-clock second and the largest resident
  // size, once both sides encode at the frame rate.
  double settled_cpu_per_s = 0;
  long settled_peak_kb = 0;
  int status = -1;
  std::string out;
};

// libx264 runs its first second or two slowly (on the build machine its first ~50 pictures take
// twice as long as later ones, most of it the kernel handing out fresh memory), and we then
// catch up with the pictures that waited meanwhile; from here on both sides encode at the
// frame rate.
constexpr auto kSettle = 10s;

// User + system CPU seconds of a running process.
double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident size of a running process in KiB (0 once it has ended).
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

Measure run_measured(const std::vector<std::string>& argv, pid_t x_server) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  const double x_before = process_cpu_s(x_server);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv, -1, p[1]);
  ::close(p[1]);
  // From kSettle on: the CPU time then, and the resident size every 50 ms until the end.
  std::atomic<bool> ended{false};
  double cpu_at_settle = -1;
  std::chrono::steady_clock::time_point settle_time;
  long settled_peak = 0;
  std::thread watcher([&] {
    while (!ended && std::chrono::steady_clock::now() < started + kSettle)
      std::this_thread::sleep_for(10ms);
    if (ended) return;
    cpu_at_settle = process_cpu_s(pid);
    settle_time = std::chrono::steady_clock::now();
    while (!ended) {
      settled_peak = std::max(settled_peak, resident_kb(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  Measure m;
  m.out = read_to_end(p[0]);  // until the child's end closes its output
  const auto end_time = std::chrono::steady_clock::now();
  ended = true;
  watcher.join();
  const auto used = wait_child(pid);
  m.x_cpu_s = process_cpu_s(x_server) - x_before;
  m.cpu_s = used.cpu_s;
  m.peak_kb = used.peak_kb;
  m.status = used.status;
  if (cpu_at_settle >= 0) {
    const double wall = std::chrono::duration<double>(end_time - settle_time).count();
    if (wall > 0) m.settled_cpu_per_s = (used.cpu_s - cpu_at_settle) / wall;
    m.settled_peak_kb = settled_peak;
  }
  return m;
}

struct Probe {
  long frames = 0;
  double duration_s = 0;
};

Probe probe(const std::string& ffprobe, const std::string& file) {
  const std::string out =
      output_of({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_frames:format=duration", "-of", "json", file});
  Probe r;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) return r;
  try {
    r.frames = std::stol(j["streams"][0]["nb_read_frames"].get<std::string>());
    r.duration_s = std::stod(j["format"]["duration"].get<std::string>());
  } catch (...) {
  }
  return r;
}

// Frames that differ from the one before (mpdecimate drops repeats): a side that falls behind
// and repeats a picture to keep the frame rate shows here, not in the frame count. Counted in
// the whole file and in its first three seconds.
struct Distinct {
  long total = 0;
  long first_3s = 0;
};

Distinct distinct_frames(const std::string& ffmpeg, const std::string& file) {
  // showinfo writes a line with "pts_time:" for every frame mpdecimate keeps (on stderr).
  const std::string out = output_of({ffmpeg, "-v", "info", "-nostats", "-i", file, "-vf",
                                     "mpdecimate,showinfo", "-f", "null", "-"},
                                    /*with_errors=*/true);
  Distinct d;
  for (std::size_t at = out.find("pts_time:"); at != std::string::npos;
       at = out.find("pts_time:", at + 9)) {
    const double t = std::strtod(out.c_str() + at + 9, nullptr);
    ++d.total;
    if (t < 3.0) ++d.first_3s;
  }
  return d;
}

// A private Xvfb of the screen's size; the display name, or empty.
std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const std::string fd_text = std::to_string(fds[1]);
  const std::string size = std::to_string(g_width) + "x" + std::to_string(g_height) + "x24";
  std::vector<std::string> argv{"Xvfb", "-displayfd", fd_text, "-screen", "0",
                                size,   "-nolisten",  "tcp",   "-noreset"};
  pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb is handed
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("Xvfb", args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 10'000) > 0) {
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  return number.empty() ? std::string() : ":" + number;
}

// One side's figures of one run.
struct Row {
  double cpu_per_s = 0;
  double settled_cpu_per_s = 0;
  double x_cpu_per_s = 0;
  double frames = 0;
  double expected = 0;
  double distinct_first_3s = 0;
  double distinct = 0;
  double queue_peak = 0;
  double peak_mib = 0;
  double settled_peak_mib = 0;
  // The capture thread per picture (ms): waiting for its slot (idle), grab, cursor, conversion,
  // hand-over; frame slots missed.
  double wait_ms = 0;
  double grab_ms = 0;
  double cursor_ms = 0;
  double convert_ms = 0;
  double handover_ms = 0;
  double missed = 0;
  bool degraded = false;
  bool failed = false;
};

Row make_row(int fps, int seconds, const Measure& m, const Probe& p, const Distinct& d) {
  const double recorded = p.duration_s > 0 ? p.duration_s : seconds;
  Row r;
  r.cpu_per_s = m.cpu_s / recorded;
  r.settled_cpu_per_s = m.settled_cpu_per_s;
  r.x_cpu_per_s = m.x_cpu_s / recorded;
  r.frames = static_cast<double>(p.frames);
  r.expected = std::round(fps * recorded);
  r.distinct_first_3s = static_cast<double>(d.first_3s);
  r.distinct = static_cast<double>(d.total);
  r.peak_mib = m.peak_kb / 1024.0;
  r.settled_peak_mib = m.settled_peak_kb / 1024.0;
  r.failed = m.status != 0;
  return r;
}

// Each figure's median over the runs (runs on a shared machine vary by some 10 %).
Row median(std::vector<Row> rows) {
  auto mid = [&](double Row::*field) {
    std::vector<double> v;
    for (const auto& r : rows) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  Row m;
  for (auto field : {&Row::cpu_per_s, &Row::settled_cpu_per_s, &Row::x_cpu_per_s, &Row::frames,
                     &Row::expected, &Row::distinct_first_3s, &Row::distinct, &Row::queue_peak,
                     &Row::peak_mib, &Row::settled_peak_mib, &Row::grab_ms, &Row::cursor_ms,
                     &Row::convert_ms, &Row::wait_ms, &Row::handover_ms, &Row::missed}) {
    m.*field = mid(field);
  }
  for (const auto& r : rows) {
    m.degraded = m.degraded || r.degraded;
    m.failed = m.failed || r.failed;
  }
  return m;
}

// One case of the table: the screen's size, the frame rate and the preset.
struct Case {
  int width = 1920;
  int height = 1080;
  int fps = 30;
  std::uint8_t preset = kPresetUltrafast;
};

std::string case_label(const Case& c) {
  return std::to_string(c.width) + "×" + std::to_string(c.height) + " | " + std::to_string(c.fps) +
         " | " + preset_name(c.preset);
}

void print_row(FILE* out, const Case& k, const char* side, const Row& r, bool ours) {
  const std::string fill = ours ? std::to_string(std::lround(r.queue_peak)) + " of 240" +
                                      (r.degraded ? " (auto-stopped)" : "")
                                : "n/a";
  char steps[160] = "n/a";
  if (ours) {
    std::snprintf(steps, sizeof steps, "%.1f / %.1f / %.2f / %.1f / %.2f", r.wait_ms, r.grab_ms,
                  r.cursor_ms, r.convert_ms, r.handover_ms);
  }
  std::fprintf(out,
               "| %s | %s | %.2f | %.2f | %.2f | %ld / %ld | %ld of %d | %ld | %s | %.0f | %.0f | "
               "%s | %s |%s\n",
               case_label(k).c_str(), side, r.cpu_per_s, r.settled_cpu_per_s, r.x_cpu_per_s,
               std::lround(r.frames), std::lround(r.expected), std::lround(r.distinct_first_3s),
               3 * k.fps, std::lround(r.distinct), fill.c_str(), r.peak_mib, r.settled_peak_mib,
               steps, ours ? std::to_string(std::lround(r.missed)).c_str() : "n/a",
               r.failed ? " (failed)" : "");
}

int run_comparison(int seconds, const std::string& ffmpeg, const std::vector<Case>& cases,
                   int runs) {
  const std::string ffprobe = (fs::path(ffmpeg).parent_path() / "ffprobe").string();
  auto dir = fs::temp_directory_path() / ("brisko-bench-capture-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::printf(
      "| size | fps | preset | side | CPU s per recorded s | CPU s per s after 10 s | X server CPU "
      "s per s | frames written / expected | distinct frames in the first 3 s | distinct frames "
      "| largest queue fill | peak memory (MiB) | peak memory after 10 s (MiB) | capture thread "
      "per picture, ms: idle wait / grab / cursor / conversion / hand-over | frame slots missed "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  pid_t x_server = -1;
  pid_t animator = -1;
  auto stop_screen = [&] {
    if (animator > 0) {
      ::kill(animator, SIGTERM);
      ::waitpid(animator, nullptr, 0);
    }
    if (x_server > 0) {
      ::kill(x_server, SIGTERM);
      ::waitpid(x_server, nullptr, 0);
    }
    animator = x_server = -1;
  };
  for (const Case& k : cases) {
    // A screen of the case's size, with its moving content (one per size, kept for the next
    // case of the same size).
    if (x_server < 0 || g_width != k.width || g_height != k.height) {
      stop_screen();
      g_width = k.width;
      g_height = k.height;
      const std::string display = start_xvfb(x_server);
      if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
      }
      ::setenv("DISPLAY", display.c_str(), 1);
      animator = spawn(
          {self_path(), "--animate", std::to_string(g_width), std::to_string(g_height)}, -1, -1);
      std::this_thread::sleep_for(1s);
    }
    const std::string display = std::getenv("DISPLAY");
    const int fps = k.fps;
    const std::string gop = std::to_string(2 * fps);
    const std::string rate = std::to_string(brisko::capture_recording::video_bit_rate(
        static_cast<std::uint32_t>(g_width), static_cast<std::uint32_t>(g_height),
        static_cast<std::uint32_t>(fps), kWebBitsPerPixel));
    const std::string size = std::to_string(g_width) + "x" + std::to_string(g_height);
    const std::string ours_file = (dir / "ours.mp4").string();
    const std::string cli_file = (dir / "cli.mp4").string();
    std::vector<Row> ours_rows;
    std::vector<Row> cli_rows;
    // The sides take turns, so that a slower stretch of a shared machine falls on both.
    for (int run = 0; run < runs; ++run) {
      Measure ours = run_measured(
          {self_path(), "--ours", std::to_string(g_width), std::to_string(g_height),
           std::to_string(fps), std::to_string(k.preset), std::to_string(seconds), ours_file},
          x_server);
      unsigned long long ours_written = 0;
      std::size_t ours_peak = 0;
      int degraded = 0;
      unsigned long long missed = 0;
      Row o{};
      std::sscanf(ours.out.c_str(), "%llu %zu %d %lf %lf %lf %lf %lf %llu", &ours_written,
                  &ours_peak, &degraded, &o.wait_ms, &o.grab_ms, &o.cursor_ms, &o.convert_ms,
                  &o.handover_ms, &missed);
      const Row figures = make_row(fps, seconds, ours, probe(ffprobe, ours_file),
                                   distinct_frames(ffmpeg, ours_file));
      Row steps = o;
      o = figures;
      o.grab_ms = steps.grab_ms;
      o.cursor_ms = steps.cursor_ms;
      o.convert_ms = steps.convert_ms;
      o.wait_ms = steps.wait_ms;
      o.handover_ms = steps.handover_ms;
      o.missed = static_cast<double>(missed);
      o.queue_peak = static_cast<double>(ours_peak);
      o.degraded = degraded != 0;
      ours_rows.push_back(o);
      print_row(stderr, k, "brisko", o, true);

      // The same encoder options as our libx264 recording of the preset: BGRA converted with
      // fast_bilinear to yuv420p, keyframes every two seconds, the "web" bit rate as target and
      // cap, four encoder threads; x11grab draws the cursor in as we do.
      std::vector<std::string> argv{ffmpeg,
                                    "-v",
                                    "error",
                                    "-f",
                                    "x11grab",
                                    "-framerate",
                                    std::to_string(fps),
                                    "-video_size",
                                    size,
                                    "-i",
                                    display,
                                    "-t",
                                    std::to_string(seconds),
                                    "-sws_flags",
                                    "fast_bilinear",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-c:v",
                                    "libx264"};
      for (auto& o2 : x264_options(k.preset)) argv.push_back(o2);
      for (const char* a :
           {"-g", gop.c_str(), "-keyint_min", gop.c_str(), "-b:v", rate.c_str(), "-maxrate",
            rate.c_str(), "-threads", "4", "-an", "-y", cli_file.c_str()}) {
        argv.emplace_back(a);
      }
      Measure cli = run_measured(argv, x_server);
      Row c =
          make_row(fps, seconds, cli, probe(ffprobe, cli_file), distinct_frames(ffmpeg, cli_file));
      cli_rows.push_back(c);
      print_row(stderr, k, "ffmpeg -f x11grab", c, false);
    }
    print_row(stdout, k, "brisko", median(ours_rows), true);
    print_row(stdout, k, "ffmpeg -f x11grab", median(cli_rows), false);
    std::fflush(stdout);
  }
  stop_screen();
  fs::remove_all(dir);
  return 0;
}

// "WxH@FPS:PRESET" with PRESET "default" or "medium".
std::vector<Case> parse_cases(const std::string& text) {
  std::vector<Case> out;
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    Case c;
    char preset[32] = "default";
    if (std::sscanf(item.c_str(), "%dx%d@%d:%31s", &c.width, &c.height, &c.fps, preset) < 3) {
      continue;
    }
    c.preset = std::string(preset) == "medium" ? kPresetMedium : kPresetUltrafast;
    out.push_back(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "--animate") {
    g_width = std::stoi(a[1]);
    g_height = std::stoi(a[2]);
    return run_animate();
  }
  if (a.size() == 7 && a[0] == "--ours") {
    g_width = std::stoi(a[1]);
    g_height = std::stoi(a[2]);
    return run_ours(std::stoi(a[3]), static_cast<std::uint8_t>(std::stoi(a[4])), std::stoi(a[5]),
                    a[6]);
  }
  int seconds = 20;
  std::string ffmpeg = "/usr/bin/ffmpeg";
  // Every size at the default preset, 1080p and 1440p at 60 fps, and the "medium" rows.
  std::vector<Case> cases = parse_cases(
      "1920x1080@30:default,1920x1080@60:default,2560x1440@60:default,3840x2160@30:default,"
      "1920x1080@30:medium,1920x1080@60:medium,2560x1440@60:medium,3840x2160@30:medium");
  int runs = 3;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--seconds") seconds = std::stoi(a[i + 1]);
    if (a[i] == "--runs") runs = std::max(1, std::stoi(a[i + 1]));
    if (a[i] == "--ffmpeg") ffmpeg = a[i + 1];
    if (a[i] == "--cases") cases = parse_cases(a[i + 1]);
  }
  return run_comparison(seconds, ffmpeg, cases, runs);
}
