#include "tests/support/sound/scheduled_sound.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tests/support/sound/audio_testing.h"

namespace brisko::testing::audio {
namespace {

constexpr int kRate = 48000;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration<double>(t - origin).count();
}

}  // namespace

ScheduledPlayer::ScheduledPlayer(const std::string& device, Clock::time_point origin, Signal signal,
                                 std::chrono::milliseconds latency) {
  thread_ = std::thread([this, device, origin, signal = std::move(signal), latency] {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(kRate * 4 * latency.count() / 1000);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "brisko-test-scheduled", PA_STREAM_PLAYBACK,
                                 device.c_str(), "signal", &spec, nullptr, &attr, &err);
    if (!s) {
      std::lock_guard lock(mutex_);
      error_ = pa_strerror(err);
      return;
    }
    constexpr int kBlock = kRate / 200;  // 5 ms
    std::vector<float> block(kBlock);
    std::optional<double> next;  // where the last block ended
    while (!stop_.load()) {
      const pa_usec_t buffered = pa_simple_get_latency(s, &err);
      const auto heard = Clock::now() + std::chrono::microseconds(buffered);
      const double t0 = seconds_between(origin, heard);
      // Written after the server ran dry: what it played meanwhile was silence.
      if (next && t0 - *next > 0.002) {
        std::lock_guard lock(mutex_);
        holes_ += fmt::format(" at {:.3f} s: {:.0f} ms", *next, (t0 - *next) * 1000);
      }
      next = t0 + static_cast<double>(kBlock) / kRate;
      for (int i = 0; i < kBlock; ++i)
        block[static_cast<std::size_t>(i)] = signal(t0 + static_cast<double>(i) / kRate);
      if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) {
        std::lock_guard lock(mutex_);
        error_ = pa_strerror(err);
        break;
      }
    }
    pa_simple_free(s);
  });
}

ScheduledPlayer::~ScheduledPlayer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ScheduledPlayer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string ScheduledPlayer::holes() const {
  std::lock_guard lock(mutex_);
  return holes_;
}

BlockMic::BlockMic(const std::string& prefix, Clock::time_point origin, Signal signal,
                   std::chrono::milliseconds block)
    : block_(block) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("{}_{}_{}", prefix, getpid(), counter++);
  const char* dir = std::getenv("BRISKO_SERVICES_DIR");
  fifo_ = (std::filesystem::path(dir ? dir : "/tmp") / (name_ + ".fifo")).string();
  // The source makes the named pipe and reads it while it is in use.
  auto out = pactl({"load-module", "module-pipe-source", "source_name=" + name_, "file=" + fifo_,
                    "format=float32le", fmt::format("rate={}", kRate), "channels=1",
                    "source_properties=device.description=" + name_});
  if (!out) return;
  module_ = out->substr(0, out->find('\n'));
  ::signal(SIGPIPE, SIG_IGN);  // a write after the source let go of the pipe fails instead
  thread_ = std::thread([this, origin, signal = std::move(signal), block] {
    const int per_block = static_cast<int>(kRate * block.count() / 1000);
    std::vector<float> samples(static_cast<std::size_t>(per_block));
    int fd = -1;
    // What went into the pipe in all, and where each whole block not yet taken ends in it: the
    // server has taken a block once less than the bytes written after it are still queued.
    std::uint64_t written = 0;
    std::deque<std::pair<long, std::uint64_t>> untaken;
    auto note_taken = [&] {
      int queued = 0;
      if (fd < 0 || untaken.empty() || ::ioctl(fd, FIONREAD, &queued) < 0 || queued < 0) return;
      const std::uint64_t taken = written - static_cast<std::uint64_t>(queued);
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      while (!untaken.empty() && untaken.front().second <= taken) {
        const long k = untaken.front().first;
        lateness_[static_cast<std::size_t>(k)] = seconds_between(origin + (k + 1) * block, now);
        untaken.pop_front();
      }
    };
    for (long k = 0; !stop_.load(); ++k) {
      {
        std::lock_guard lock(mutex_);
        lateness_.push_back(std::numeric_limits<double>::quiet_NaN());
      }
      // The block of [k * block, (k + 1) * block) goes out at its end.
      std::this_thread::sleep_until(origin + (k + 1) * block);
      if (fd < 0) fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;  // nobody records the source now: the block is not heard
      const double t0 = std::chrono::duration<double>(k * block).count();
      for (int i = 0; i < per_block; ++i)
        samples[static_cast<std::size_t>(i)] = signal(t0 + static_cast<double>(i) / kRate);
      const auto* bytes = reinterpret_cast<const char*>(samples.data());
      std::size_t left = samples.size() * sizeof(float), done = 0;
      const auto next = origin + (k + 2) * block;
      while (left > 0) {
        const ssize_t n = ::write(fd, bytes + done, left);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          left -= static_cast<std::size_t>(n);
          written += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EAGAIN && !stop_.load() && Clock::now() < next) {
          note_taken();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the source reads it soon
        } else {
          ::close(fd);
          fd = -1;
          break;
        }
      }
      if (left == 0) untaken.emplace_back(k, written);
      // Watch the server take it, up to shortly before the next block is due.
      note_taken();
      while (!untaken.empty() && !stop_.load() && Clock::now() < next - 5ms) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        note_taken();
      }
    }
    if (fd >= 0) ::close(fd);
  });
}

std::vector<double> BlockMic::lateness() const {
  std::lock_guard lock(mutex_);
  return lateness_;
}

BlockMic::~BlockMic() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!module_.empty()) pactl({"unload-module", module_});
}

}  // namespace brisko::testing::audio
