// Encoding 1920x1080 BGRA frames: our pipeline against the ffmpeg command line on the same raw
// frames with the same encoder options. Each side runs in a child process of its own so that
// its CPU time and peak memory are measured alone (wait4 rusage).
//
//   bench_encode [--seconds S] [--ffmpeg PATH]     the comparison table (Markdown)
//   bench_encode --ours FPS PRESET SECONDS OUT     one run of our pipeline
//   bench_encode --frames FPS SECONDS              the raw frames on standard output
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/log.h"
#include "src/capture_recording/encoder/h264_encoder.h"
#include "src/capture_recording/encoder/pipeline.h"
#include "src/capture_recording/encoder/test_media.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;
using namespace brisko::capture_recording;
using brisko::bench::read_to_end;
using brisko::bench::self_path;
using brisko::bench::spawn;
using brisko::bench::wait_child;

namespace {
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Distinct pictures cycled through; enough motion that the encoder does real work, few enough to
// keep the source small next to what is measured.
constexpr int kDistinctFrames = 8;
// Frames allowed to wait for the encoder: about what a pipe buffers for the command line, and
// what a capture that keeps up leaves in the queue.
constexpr std::size_t kBacklogFrames = 4;

const char* preset_name(int p) {
  return p == 0 ? "slow" : p == 1 ? "medium" : "ultrafast";
}

std::vector<VideoFrame> source_frames() {
  std::vector<VideoFrame> out;
  for (int i = 0; i < kDistinctFrames; ++i) {
    out.push_back(testing::make_video_frame(kWidth, kHeight, i * 9, 0));
  }
  return out;
}

int run_ours(int fps, int preset, int seconds, const std::string& out) {
  brisko::log::configure({.level = brisko::log::Level::Warn, .to_stdout = false});
  av_log_set_level(AV_LOG_ERROR);  // as the command line's "-v error"

  auto sources = source_frames();
  VideoQueue queue;
  std::atomic<bool> stop{false}, failed{false};
  EncoderConfig c;
  c.output_path = out;
  c.fps = static_cast<std::uint32_t>(fps);
  c.preset = static_cast<EncoderPreset>(preset);
  c.quality = VideoQuality::Web;
  c.resolution = VideoResolution::Captured;
  c.encoder_names = std::vector<std::string>{"libx264"};
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  brisko::Result<RecordingSummary> result = brisko::fail("not run");
  std::thread encoder([&] { result = run_encoding_pipeline(queue, nullptr, stop, failed, c); });
  const int total = fps * seconds;
  for (int i = 0; i < total; ++i) {
    while (queue.size() >= kBacklogFrames)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    VideoFrame f =
        sources[static_cast<std::size_t>(i % kDistinctFrames)];  // one copy, as a capture makes
    f.time_s = static_cast<double>(i) / fps;
    while (queue.try_send(f) != brisko::SendStatus::Sent)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  encoder.join();
  if (!result) {
    std::fprintf(stderr, "pipeline failed: %s\n", result.error().c_str());
    return 1;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The CPU time from the first frame on: building the source pictures is the capture's
  // work, and for the command line it happens in the writer process, which is not counted.
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  const double cpu =
      secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  std::printf("%.6f\n", cpu);
  return result->video_frames == static_cast<std::uint64_t>(total) ? 0 : 1;
}

int run_frames(int fps, int seconds) {
  auto sources = source_frames();
  const int total = fps * seconds;
  std::vector<std::uint8_t> row_packed(std::size_t{kWidth} * kHeight * 4);
  for (int i = 0; i < total; ++i) {
    const auto& f = sources[static_cast<std::size_t>(i % kDistinctFrames)];
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(row_packed.data() + std::size_t{y} * kWidth * 4,
                  f.pixels.data() + std::size_t{y} * f.stride_bytes, kWidth * 4);
    }
    std::size_t off = 0;
    while (off < row_packed.size()) {
      ssize_t n = ::write(1, row_packed.data() + off, row_packed.size() - off);
      if (n <= 0) return 1;
      off += static_cast<std::size_t>(n);
    }
  }
  return 0;
}

struct Measure {
  double wall_s = 0;
  double cpu_s = 0;
  long peak_kb = 0;
  int status = -1;
};

Measure wait_for(pid_t pid, std::chrono::steady_clock::time_point start) {
  Measure m;
  const auto used = wait_child(pid);
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu_s = used.cpu_s;
  m.peak_kb = used.peak_kb;
  m.status = used.status;
  return m;
}

Measure measure_ours(int fps, int preset, int seconds, const fs::path& dir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn({self_path(), "--ours", std::to_string(fps), std::to_string(preset),
                     std::to_string(seconds), (dir / "ours.mp4").string()},
                    -1, p[1]);
  ::close(p[1]);
  std::string out = read_to_end(p[0]);
  Measure m = wait_for(pid, start);
  // The child's last line is its CPU time.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (auto nl = out.rfind('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  if (!out.empty()) m.cpu_s = std::strtod(out.c_str(), nullptr);
  // The source pictures the benchmark cycles through live in this process; for the command
  // line they live in the writer process. They are not the pipeline's memory.
  m.peak_kb -= static_cast<long>(kDistinctFrames * (std::size_t{kWidth} * 4 + 16) * kHeight / 1024);
  return m;
}

Measure measure_ffmpeg(const std::string& ffmpeg, int fps, int preset, int seconds,
                       const fs::path& dir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  const std::string k = std::to_string(2 * fps);
  const std::string rate =
      std::to_string(video_bit_rate(kWidth, kHeight, static_cast<std::uint32_t>(fps), 0.08f));
  std::vector<std::string> argv{ffmpeg,
                                "-v",
                                "error",
                                "-f",
                                "rawvideo",
                                "-pix_fmt",
                                "bgra",
                                "-s",
                                "1920x1080",
                                "-r",
                                std::to_string(fps),
                                "-i",
                                "-",
                                "-sws_flags",
                                "fast_bilinear",
                                "-pix_fmt",
                                "yuv420p",
                                "-c:v",
                                "libx264",
                                "-preset",
                                preset_name(preset)};
  if (preset == 2) argv.insert(argv.end(), {"-tune", "zerolatency"});
  argv.insert(argv.end(), {"-g", k, "-keyint_min", k, "-b:v", rate, "-maxrate", rate, "-threads",
                           "4", "-an", "-y", (dir / "cli.mp4").string()});
  auto start = std::chrono::steady_clock::now();
  pid_t writer =
      spawn({self_path(), "--frames", std::to_string(fps), std::to_string(seconds)}, -1, p[1]);
  pid_t encoder = spawn(argv, p[0], -1);
  ::close(p[0]);
  ::close(p[1]);
  Measure m = wait_for(encoder, start);
  wait_for(writer, start);
  return m;
}

int run_comparison(int seconds, const std::string& ffmpeg) {
  auto dir = fs::temp_directory_path() / ("brisko-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("| fps | preset | side | encode fps | CPU s per s of video | peak memory (MiB) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int fps : {30, 60}) {
    for (int preset : {2, 1, 0}) {
      const double video_s = seconds;
      const int frames = fps * seconds;
      auto ours = measure_ours(fps, preset, seconds, dir);
      auto cli = measure_ffmpeg(ffmpeg, fps, preset, seconds, dir);
      for (auto [side, m] : {std::pair{"brisko", ours}, std::pair{"ffmpeg CLI", cli}}) {
        std::printf("| %d | %s | %s | %.1f | %.2f | %.0f |%s\n", fps, preset_name(preset), side,
                    frames / m.wall_s, m.cpu_s / video_s, m.peak_kb / 1024.0,
                    m.status == 0 ? "" : " (failed)");
      }
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "--ours")
    return run_ours(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), a[4]);
  if (a.size() == 3 && a[0] == "--frames") return run_frames(std::stoi(a[1]), std::stoi(a[2]));
  int seconds = 4;
  std::string ffmpeg = "/usr/bin/ffmpeg";
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--seconds") seconds = std::stoi(a[i + 1]);
    if (a[i] == "--ffmpeg") ffmpeg = a[i + 1];
  }
  return run_comparison(seconds, ffmpeg);
}
