// How long the list of processes that play sound takes while processes start and end all the
// time: this process forks children that end at once (two threads, bursts of 64), and short
// sound streams of their own processes start and end beside a long one. Prints the median and
// the 99th percentile of get_audio_processes, and for comparison of one walk over every process
// of the machine.
//   bench_audio_processes [--calls N]   (needs a sound server: bench/audio_processes.sh)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/processes/processes.h"
#include "src/audio/audio.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A 16-bit mono WAV of a quiet tone.
void write_tone(const std::filesystem::path& path, double seconds) {
  constexpr std::uint32_t kRate = 48000;
  const auto n = static_cast<std::uint32_t>(seconds * kRate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + n * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(n * 2);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(1000 * ((i / 50) % 2 ? 1 : -1));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

// Runs `work` until the object ends.
class Loop {
 public:
  explicit Loop(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          while (!done_) work();
        }) {}
  ~Loop() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void fork_burst() {
  pid_t children[64];
  for (auto& c : children) {
    c = ::fork();
    if (c == 0) ::_exit(0);
  }
  for (const pid_t c : children) {
    if (c > 0) ::waitpid(c, nullptr, 0);
  }
}

struct Figures {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max_ms = ms.back();
  return f;
}

std::vector<double> time_calls(int calls, const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(10, std::atoi(argv[i + 1]));
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bench-audio-processes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto long_tone = dir / "long.wav", blip = dir / "blip.wav";
  write_tone(long_tone, 600);
  write_tone(blip, 0.05);

  const pid_t player = brisko::bench::spawn({"paplay", long_tone.string()}, -1, -1);
  // Wait until the long stream is listed, so that every timed call has something to name.
  bool listed = false;
  for (int i = 0; i < 600 && !listed; ++i) {
    if (auto l = brisko::audio::get_audio_processes_now(); l) {
      listed = std::any_of(l->begin(), l->end(), [&](const auto& p) {
        return p.process_id == static_cast<std::uint32_t>(player);
      });
    }
    if (!listed) std::this_thread::sleep_for(100ms);
  }
  if (!listed) {
    std::fprintf(stderr, "the player's stream never showed up (is a sound server running?)\n");
    return 1;
  }

  auto audio_processes = [] {
    if (!brisko::audio::get_audio_processes_now()) std::fprintf(stderr, "a call failed\n");
  };
  auto walk = [] { (void)brisko::platform::processes::snapshot(); };

  const auto quiet_calls = figures(time_calls(calls, audio_processes));
  const auto quiet_walk = figures(time_calls(calls, walk));
  // Churn from two processes of their own (as on a machine where other programs start and
  // end), then from two threads of this process (as a test that forks beside the call).
  auto under_churn = [&](bool in_this_process, Figures& calls_f, Figures& walk_f) {
    std::atomic<std::size_t> streams{0};
    std::vector<pid_t> churners;
    std::optional<Loop> forks1, forks2;
    if (in_this_process) {
      forks1.emplace(fork_burst);
      forks2.emplace(fork_burst);
    } else {
      for (int i = 0; i < 2; ++i) {
        const pid_t c = ::fork();
        if (c == 0) {
          while (true) fork_burst();
        }
        churners.push_back(c);
      }
    }
    Loop short_streams([&] {
      const pid_t p = brisko::bench::spawn({"paplay", blip.string()}, -1, -1);
      if (p > 0) ::waitpid(p, nullptr, 0);
      ++streams;
    });
    std::this_thread::sleep_for(500ms);
    calls_f = figures(time_calls(calls, audio_processes));
    walk_f = figures(time_calls(calls, walk));
    for (const pid_t c : churners) {
      ::kill(c, SIGKILL);
      ::waitpid(c, nullptr, 0);
    }
    return streams.load();
  };
  Figures churn_calls, churn_walk, here_calls, here_walk;
  const std::size_t streams_started = under_churn(false, churn_calls, churn_walk);
  under_churn(true, here_calls, here_walk);
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::printf("| what | condition | calls | median ms | 99th percentile ms | slowest ms |\n");
  std::printf("|---|---|---|---|---|---|\n");
  auto row = [&](const char* what, const char* when, const Figures& f) {
    std::printf("| %s | %s | %d | %.2f | %.2f | %.2f |\n", what, when, calls, f.median_ms, f.p99_ms,
                f.max_ms);
  };
  row("get_audio_processes", "quiet", quiet_calls);
  row("get_audio_processes", "process churn", churn_calls);
  row("get_audio_processes", "process churn in the calling process", here_calls);
  row("walk over every process (stat + cmdline)", "quiet", quiet_walk);
  row("walk over every process (stat + cmdline)", "process churn", churn_walk);
  row("walk over every process (stat + cmdline)", "process churn in the calling process",
      here_walk);
  std::fprintf(stderr, "%zu short sound streams during the churn\n", streams_started);
  return 0;
}
