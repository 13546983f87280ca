// A/V sync of a recording: the screen flashes white once a second while a 1 kHz tone plays on
// the system sound (or into the microphone) at the same instants; the recording is decoded
// and, for every flash, the time between the picture turning white and the tone starting is
// measured (positive: the sound comes later than the picture).
//
//   bench_av_sync [--seconds N] [--fps N] [--keep FILE] [--source system|microphone]
//
// Needs an X display (DISPLAY) and a sound server (PULSE_SERVER) whose default output is
// recorded; with --source microphone, the microphone "VirtualMic" of the test services, fed by
// what plays into the output "micfeed". bench/av_sync.sh provides all of them.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/process.h"
#include "src/capture_recording/recorder/session.h"

namespace rec = brisko::capture_recording::recorder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr auto kFlash = 200ms;  // how long the screen stays white and the tone sounds
constexpr double kToneHz = 1000;

struct Screen {
  xcb_connection_t* conn = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  std::uint16_t width = 0, height = 0;

  bool open() {
    conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) return false;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    width = s->width_in_pixels;
    height = s->height_in_pixels;
    window = xcb_generate_id(conn);
    const std::uint32_t values[] = {0x000000, 1};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, s->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, window, 0, nullptr);
    xcb_map_window(conn, window);
    fill(0x000000);
    return true;
  }
  // Paints the whole window and waits until the server has done it.
  void fill(std::uint32_t rgb) {
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{0, 0, width, height};
    xcb_poly_fill_rectangle(conn, window, gc, 1, &r);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
  ~Screen() {
    if (conn) xcb_disconnect(conn);
  }
};

// Plays the tone bursts: every block is written knowing when its first sample will be heard
// (now plus the stream's latency), so each burst starts at its flash instant.
void play_tone(std::atomic<bool>& stop, Clock::time_point first_flash, const char* device,
               std::string& error) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(kRate / 100 * 4);  // 10 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "bench_av_sync", PA_STREAM_PLAYBACK, device, "tone", &spec,
                               nullptr, &attr, &err);
  if (!s) {
    error = pa_strerror(err);
    return;
  }
  constexpr int kBlock = kRate / 200;  // 5 ms
  std::vector<float> block(kBlock);
  while (!stop.load()) {
    const pa_usec_t latency = pa_simple_get_latency(s, &err);
    const auto heard = Clock::now() + std::chrono::microseconds(latency);
    for (int i = 0; i < kBlock; ++i) {
      const double t = std::chrono::duration<double>(heard - first_flash).count() +
                       static_cast<double>(i) / kRate;
      const double in_second = t - std::floor(t);
      const bool on = t >= 0 && in_second < std::chrono::duration<double>(kFlash).count();
      block[static_cast<std::size_t>(i)] =
          on ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneHz * in_second))
             : 0.0f;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
      error = pa_strerror(err);
      break;
    }
  }
  pa_simple_drain(s, &err);
  pa_simple_free(s);
}

std::vector<double> numbers_of(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    try {
      out.push_back(std::stod(line));
    } catch (...) {
    }
  }
  return out;
}

struct Flashes {
  std::vector<double> picture, sound;  // onset times in the file, seconds
};

std::string run_text(const std::vector<std::string>& argv) {
  auto r = brisko::process::run(argv);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 r ? r->err.c_str() : r.error().c_str());
    return {};
  }
  return r->out;
}

Flashes measure(const std::string& file, const std::filesystem::path& dir) {
  Flashes f;
  // Picture: the time of every frame and its mean brightness. A flash began between the last
  // dark frame and the first white one; the middle of that span is taken.
  const auto times =
      numbers_of(run_text({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "frame=pts_time", "-of", "csv=p=0", file}));
  const auto gray = (dir / "gray.raw").string();
  run_text({"ffmpeg", "-v", "error", "-y", "-i", file, "-map", "0:v:0", "-fps_mode", "passthrough",
            "-vf", "scale=8:8,format=gray", "-f", "rawvideo", gray});
  std::ifstream g(gray, std::ios::binary);
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(g)), {});
  const std::size_t frames = std::min(times.size(), pixels.size() / 64);
  bool white = true;  // a flash is counted from a dark frame on
  for (std::size_t i = 0; i < frames; ++i) {
    const double mean = std::accumulate(pixels.begin() + static_cast<long>(i * 64),
                                        pixels.begin() + static_cast<long>(i * 64 + 64), 0.0) /
                        64;
    const bool now_white = mean > 128;
    if (now_white && !white && i > 0) f.picture.push_back((times[i - 1] + times[i]) / 2);
    white = now_white;
  }
  // Sound: the first sample of each burst above a tenth of full scale after 100 ms of quiet.
  const auto probe = run_text({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=start_time", "-of", "csv=p=0", file});
  const auto starts = numbers_of(probe);
  const double audio_start = starts.empty() ? 0.0 : starts.front();
  const auto raw = (dir / "sound.f32").string();
  run_text({"ffmpeg", "-v", "error", "-y", "-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
            std::to_string(kRate), "-f", "f32le", "-acodec", "pcm_f32le", raw});
  std::ifstream a(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(a)), {});
  std::vector<float> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > 0.1f) {
      if (quiet >= static_cast<std::size_t>(kRate / 10)) {
        f.sound.push_back(audio_start + static_cast<double>(i) / kRate);
      }
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return f;
}

// Pairs each flash with the burst nearest to it (within half a second).
std::vector<double> offsets_ms(const Flashes& f) {
  std::vector<double> out;
  for (double p : f.picture) {
    double best = 1e9;
    for (double s : f.sound) {
      if (std::fabs(s - p) < std::fabs(best)) best = s - p;
    }
    if (std::fabs(best) < 0.5) out.push_back(best * 1000);
  }
  return out;
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  if (from >= to) return 0;
  return std::accumulate(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to),
                         0.0) /
         static_cast<double>(to - from);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::uint32_t fps = 60;
  std::string keep;
  bool microphone = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--source") microphone = std::string(argv[i + 1]) == "microphone";
    if (key == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (key == "--fps") fps = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    if (key == "--keep") keep = argv[i + 1];
  }
  Screen screen;
  if (!screen.open()) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("bench_av_sync_{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string file = keep.empty() ? (dir / "sync.mp4").string() : keep;

  rec::set_pipelines({.engine_unsupported = [] { return false; }});
  rec::SessionInputs in;
  in.encoder.output_path = file;
  in.target.kind = rec::kTargetScreen;
  in.target.root_rect = {0, 0, screen.width, screen.height};
  in.target.capture_rect = in.target.root_rect;
  in.target.monitor = brisko::platform::screen_capture::MonitorHandle{"", in.target.root_rect};
  in.target.video_width = screen.width & ~1u;
  in.target.video_height = screen.height & ~1u;
  in.encoder.fps = fps;
  in.encoder.preset = brisko::capture_recording::EncoderPreset::Ultrafast;
  if (microphone) {
    in.audio.capture_microphone = true;
    in.audio.microphone_device = "VirtualMic";
  } else {
    in.audio.capture_system_audio = true;  // the default output
  }

  // The tone stream runs (silent) for two seconds before the recording, so its latency has
  // settled; the first flash comes two seconds into the recording, then one a second.
  const auto first = Clock::now() + 4s;
  std::atomic<bool> stop{false};
  std::string tone_error;
  std::thread tone([&] { play_tone(stop, first, microphone ? "micfeed" : nullptr, tone_error); });
  std::this_thread::sleep_until(first - 2s);
  if (auto r = rec::start_recording_session(in); !r) {
    std::fprintf(stderr, "recording did not start: %s\n", r.error().c_str());
    stop = true;
    tone.join();
    return 1;
  }
  for (int k = 0; k < seconds - 2; ++k) {
    std::this_thread::sleep_until(first + std::chrono::seconds(k));
    screen.fill(0xffffff);
    std::this_thread::sleep_until(first + std::chrono::seconds(k) + kFlash);
    screen.fill(0x000000);
  }
  std::this_thread::sleep_until(first + std::chrono::seconds(seconds - 2));
  stop = true;
  tone.join();
  if (auto r = rec::stop_recording_session(std::nullopt); !r) {
    std::fprintf(stderr, "stop failed: %s\n", r.error().c_str());
  }
  if (!tone_error.empty()) {
    std::fprintf(stderr, "tone playback failed: %s\n", tone_error.c_str());
    return 1;
  }

  const Flashes f = measure(file, dir);
  const auto o = offsets_ms(f);
  for (std::size_t i = 0; i < o.size(); ++i)
    std::fprintf(stderr, "flash %zu: %+.1f ms\n", i + 1, o[i]);
  const std::size_t n = std::min<std::size_t>(10, o.size());
  const double frame_ms = 1000.0 / fps;
  std::printf(
      "| sound | recording | flashes / bursts / pairs | offset at start | offset at end | drift | "
      "min .. "
      "max |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  const char* sound = microphone ? "microphone" : "system sound";
  if (o.empty()) {
    std::printf("| %s | %d s | %zu / %zu / 0 | - | - | - | - |\n", sound, seconds, f.picture.size(),
                f.sound.size());
  } else {
    const double start = mean(o, 0, n), end = mean(o, o.size() - n, o.size());
    const auto [lo, hi] = std::minmax_element(o.begin(), o.end());
    std::printf(
        "| %s | %d s, %ux%u at %u fps | %zu / %zu / %zu | %+.1f ms | %+.1f ms | %+.1f ms | %+.1f "
        ".. "
        "%+.1f ms |\n",
        sound, seconds, screen.width, screen.height, fps, f.picture.size(), f.sound.size(),
        o.size(), start, end, end - start, *lo, *hi);
  }
  std::printf(
      "\nOffsets are sound minus picture, means of the first and last %zu flashes; a flash is "
      "placed in the "
      "middle of the %.1f ms between the last dark and the first white frame.\n",
      n, frame_ms);
  if (keep.empty()) std::filesystem::remove_all(dir);
  return o.empty() ? 1 : 0;
}
