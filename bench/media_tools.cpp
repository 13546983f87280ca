// Media tools benchmarks (bench/media_tools.sh makes the recordings and runs them):
//   bench_media_tools repair UNTRUNC WHOLE.mp4 REFERENCE.mp4 WORKDIR
//     cuts the finished recording WHOLE where a killed recorder leaves it (no index, a
//     half-written last sample) at a fifth and at its whole length, repairs both with the
//     repair program and reports wall and CPU time and peak memory against the recording's
//     length: the time should be far below it, the memory the same for both lengths.
//   bench_media_tools editor PROGRAM VIDEO.mp4 WORKDIR
//     (under an X server, with WebKitWebDriver) opens the editor page of the program, hands it
//     the video and reports the time from the hand-over to the first picture shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#ifdef BRISKO_BENCH_EDITOR
#include "bench/driven_program.h"
#include "tests/e2e/e2e_support.h"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::string& file) {
  auto out = brisko::bench::output_of({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                       "-of", "default=nw=1:nk=1", file});
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

// Copies the bytes [0, length) of `from` to `to`.
bool copy_prefix(const fs::path& from, const fs::path& to, std::uint64_t length) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return false;
  std::vector<char> buffer(8 << 20);
  std::uint64_t left = length;
  while (left > 0) {
    const ssize_t n = ::read(in, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (n <= 0 || ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(in);
  ::close(out);
  return left == 0;
}

// Where the index starts: the media data before it is what a killed recorder leaves.
std::uint64_t moov_offset(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t pos = 0;
  for (;;) {
    unsigned char h[16];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(h), 16)) return 0;
    std::uint64_t size = std::uint64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    if (size == 1) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    }
    if (std::string(reinterpret_cast<char*>(h) + 4, 4) == "moov") return pos;
    if (size < 8) return 0;
    pos += size;
  }
}

int repair(const std::string& untrunc, const fs::path& whole, const fs::path& reference,
           const fs::path& dir) {
  const std::uint64_t moov = moov_offset(whole);
  if (moov == 0) {
    std::fprintf(stderr, "no index in %s\n", whole.c_str());
    return 1;
  }
  const double length_s = seconds_of(whole.string());
  std::printf("recording: %s, %.0f s, %.0f MB of media data\n", whole.filename().c_str(), length_s,
              moov / 1e6);
  std::printf("%-8s %10s %10s %10s %10s %12s\n", "cut at", "length s", "wall s", "cpu s", "peak MB",
              "repaired s");
  for (double fraction : {0.2, 1.0}) {
    const fs::path damaged = dir / "damaged.mp4";
    const fs::path fixed = dir / "damaged_fixed.mp4";
    // Half of a last picture is still in flight when the recorder is killed.
    const std::uint64_t cut = static_cast<std::uint64_t>(moov * fraction) - 20000;
    if (!copy_prefix(whole, damaged, cut)) return 1;
    const auto start = Clock::now();
    const pid_t pid = brisko::bench::spawn({untrunc, reference.string(), damaged.string()}, -1, -1);
    const auto usage = brisko::bench::wait_child(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-8.0f%% %10.0f %10.2f %10.2f %10.1f %12.1f\n", fraction * 100,
                length_s * fraction, wall, usage.cpu_s, usage.peak_kb / 1024.0,
                seconds_of(fixed.string()));
    fs::remove(damaged);
    fs::remove(fixed);
    if (usage.status != 0) return 1;
  }
  return 0;
}

#ifdef BRISKO_BENCH_EDITOR
int editor(const std::string& program, const fs::path& video, const fs::path& dir) {
  namespace e2e = brisko::e2e;
  auto run = brisko::bench::drive_program(program, dir);
  if (!run) return 1;
  e2e::WebDriver& wd = *run->wd;
  std::string error;
  wd.go("brisko://localhost/editor", &error);
  e2e::wait_until(10s, [&] {
    return wd.execute("return !!document.querySelector('.editor-page') && !!window.__BRISKO__") ==
           true;
  });
  std::printf("video: %s, %.0f s\n", video.filename().c_str(), seconds_of(video.string()));
  std::printf("%-6s %18s %18s\n", "run", "metadata ms", "first picture ms");
  for (int run = 1; run <= 3; ++run) {
    wd.execute(
        "window.__t0 = performance.now(); window.__meta = 0; window.__first = 0;"
        "new MutationObserver((m, o) => { const v = document.getElementById('editor-video');"
        " if (!v) return; o.disconnect();"
        " v.addEventListener('loadedmetadata', () => window.__meta = performance.now());"
        " v.addEventListener('loadeddata', () => window.__first = performance.now());"
        "}).observe(document.body, {childList: true, subtree: true});"
        "const old = document.getElementById('editor-video'); if (old) old.remove();"
        "return 0;");
    wd.execute_async(
        "const done = arguments[1];"
        "window.__t0 = performance.now();"
        "window.__BRISKO__.emit('editor://open-video', {videoPath: arguments[0]})"
        ".then(done, done);",
        nlohmann::json::array({video.string()}));
    e2e::wait_until(30s, [&] { return wd.execute("return window.__first > 0") == true; });
    auto t = wd.execute("return [window.__meta - window.__t0, window.__first - window.__t0]");
    std::printf("%-6d %18.0f %18.0f\n", run, t[0].get<double>(), t[1].get<double>());
    // The next hand-over of the same file opens it anew.
    wd.execute("location.reload(); return 0;");
    e2e::wait_until(10s, [&] {
      return wd.execute(
                 "return document.readyState === 'complete' && "
                 "!!document.querySelector('.editor-page')") == true;
    });
  }
  wd.quit();
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "repair") return repair(a[1], a[2], a[3], a[4]);
#ifdef BRISKO_BENCH_EDITOR
  if (a.size() == 4 && a[0] == "editor") return editor(a[1], a[2], a[3]);
#endif
  std::fprintf(stderr,
               "usage: bench_media_tools repair UNTRUNC WHOLE.mp4 REFERENCE.mp4 WORKDIR\n"
               "       bench_media_tools editor PROGRAM VIDEO.mp4 WORKDIR\n");
  return 2;
}
