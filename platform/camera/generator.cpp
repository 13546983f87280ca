/*
 * Plays the part of a camera by drawing numbered YUYV pictures on the thread that calls grab,
 * paced by the steady clock. One process-wide registry holds the cameras, the hook and the CPU
 * counters, and `current` joins it with the environment's camera into one numbered list. The
 * position in that list travels as "generator:N" from listing to opening and stays with the device
 * as its slot. An open device looks its slot up again while it waits, so a change of the list
 * reaches running streams. The stream has to be opened before the first grab.
 */
#include "platform/camera/generator.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace brisko::platform::camera {
namespace {

using Clock = std::chrono::steady_clock;

// The mutex guards `cameras` and `hook`. The two counters are atomic and are added to without it.
struct Registry {
  std::mutex mutex;
  std::vector<GeneratorCamera> cameras;  // set by the process
  FrameMadeHook hook;
  std::atomic<int64_t> cpu_ns{0};
  std::atomic<int64_t> drawing_ns{0};
};
Registry& registry() {
  static Registry r;
  return r;
}

// Unset, empty or "0" means no camera. "1280x720" gives that one size at 30 frames per second,
// while "1" or "641x480" fails the test below and gets the default formats.
std::optional<GeneratorCamera> environment_camera() {
  const char* v = std::getenv("BRISKO_TEST_CAMERA");
  if (v == nullptr || *v == '\0' || std::string_view(v) == "0") return std::nullopt;
  GeneratorCamera cam;
  unsigned w = 0, h = 0;
  // The number strip is 32 cells of 8 pixels, 256 in all, inside a square as wide as the shorter
  // side, so neither side may be smaller. The width is even because YUYV stores pixels in pairs.
  if (std::sscanf(v, "%ux%u", &w, &h) == 2 && w >= 256 && h >= 256 && w <= 4096 && h <= 4096 &&
      w % 2 == 0) {
    cam.formats = {{w, h, FrameFormat::Yuyv, 30}};
  } else {
    cam.formats = default_generator_formats();
  }
  return cam;
}

// With the error code, a path that cannot be examined counts as absent instead of throwing.
bool control_file(std::string_view name) {
  const char* dir = std::getenv("BRISKO_TEST_CAMERA_CONTROL");
  if (dir == nullptr || *dir == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(dir) / name, ec);
}

// The cameras as they are now: the environment's first (index 0), then the process's.
std::vector<GeneratorCamera> current() {
  std::vector<GeneratorCamera> out;
  if (auto env = environment_camera()) {
    env->unplugged = control_file("unplugged");
    env->busy = control_file("busy");
    out.push_back(std::move(*env));
  } else {
    out.emplace_back();
    out.back().unplugged = true;  // keeps the numbering of the process's cameras stable
  }
  // The mutex is not recursive, so a caller of `current` must not already hold it.
  std::lock_guard lock(registry().mutex);
  for (const auto& c : registry().cameras) out.push_back(c);
  return out;
}

// Returns a copy, so later changes show only on the next call. Slot 1 is the process's first
// camera whether or not the environment has one.
std::optional<GeneratorCamera> camera_at(std::size_t n) {
  auto all = current();
  if (n >= all.size()) return std::nullopt;
  return all[n];
}

// CPU time of the calling thread alone; only readings taken on the same thread can be subtracted.
int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// 3x5 digits, one row a byte, bit 2 the left column.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

struct Square {
  uint32_t x0, y0, side;
};
// The largest centred square: 640x360 gives x0 140, y0 0 and side 360.
Square centre_square(uint32_t w, uint32_t h) {
  const uint32_t s = std::min(w, h);
  return {(w - s) / 2, (h - s) / 2, s};
}

// Shared by `draw` and `read_frame_number`, which must agree on where the cells lie.
constexpr uint32_t kCellW = 8, kCellH = 16, kStripTop = 8, kBits = 32;

class GeneratorDevice final : public Device {
 public:
  // `cam` is a snapshot that supplies the formats; the unplugged and busy flags are read live
  // through the slot.
  GeneratorDevice(std::size_t slot, GeneratorCamera cam, FormatChoice format)
      : slot_(slot), cam_(std::move(cam)), format_(format) {}

  Result<std::vector<FormatChoice>> compatible_formats() override { return cam_.formats; }
  FormatChoice format() const override { return format_; }

  Status open_stream() override {
    auto now = camera_at(slot_);
    if (!now || now->unplugged) return fail("No such device");
    if (now->busy) return fail("Device or resource busy");
    streaming_ = true;
    // Makes the first frame due at once.
    next_ = Clock::now();
    return {};
  }

  // The grabbing thread's time between two grabs (making the picture, and the caller's
  // decoding and handing on) is counted at each grab and when the device is released.
  std::expected<RawFrame, GrabError> grab(std::chrono::milliseconds timeout) override {
    count_cpu();
    return grab_inner(timeout);
  }

  ~GeneratorDevice() override { count_cpu(); }

 private:
  // The clock belongs to the thread, so the difference is meaningful when creation, grabs and
  // release happen on one thread.
  void count_cpu() {
    const int64_t now = thread_cpu_ns();
    registry().cpu_ns += now - last_cpu_;
    last_cpu_ = now;
  }

  std::expected<RawFrame, GrabError> grab_inner(std::chrono::milliseconds timeout) {
    if (!streaming_)
      return std::unexpected(GrabError{GrabError::Kind::Failed, "stream is not open"});
    const auto deadline = Clock::now() + timeout;
    // The period is 33,333,333 ns at 30 frames per second; a rate of 0 counts as 1 and avoids a
    // division by zero. After a late read, `next_` moves on by whole periods, which keeps the
    // original rhythm.
    const auto period =
        std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(1, format_.frame_rate));
    while (true) {
      // Looked up on every round so that unplugging ends a wait. A due frame is tested before the
      // deadline, so even a zero timeout delivers a frame that is ready.
      auto now = camera_at(slot_);
      if (!now || now->unplugged) {
        return std::unexpected(GrabError{GrabError::Kind::Lost, "No such device"});
      }
      const auto t = Clock::now();
      if (t >= next_) break;
      if (t >= deadline) {
        return std::unexpected(
            GrabError{GrabError::Kind::TimedOut, "timed out waiting for a frame"});
      }
      // The 50 ms cap bounds how long an unplugging goes unnoticed when the next frame is far off.
      std::this_thread::sleep_until(std::min({next_, deadline, t + std::chrono::milliseconds(50)}));
    }
    // A camera that is read late drops the frames it could not deliver, as a real one does.
    const auto t = Clock::now();
    while (next_ <= t) next_ += period;
    RawFrame f;
    f.width = format_.width;
    f.height = format_.height;
    f.format = FrameFormat::Yuyv;
    // Drawing runs on the grabbing thread, so this time is also contained in `cpu_ns`.
    const int64_t draw_start = thread_cpu_ns();
    draw(f, number_);
    registry().drawing_ns += thread_cpu_ns() - draw_start;
    FrameMadeHook hook;
    {
      // The hook is copied under the lock and called outside it, so it may call the registry's
      // setters without a deadlock.
      std::lock_guard lock(registry().mutex);
      hook = registry().hook;
    }
    if (hook) hook(number_, Clock::now());
    ++number_;
    return f;
  }

  // Paints in layers, each over the ones before; the cell strip comes last so that nothing covers
  // it.
  void draw(RawFrame& f, uint32_t n) {
    const uint32_t w = f.width, h = f.height;
    f.bytes.resize(static_cast<std::size_t>(w) * h * 2);
    uint8_t* p = f.bytes.data();
    // A grey ramp moving four pixels a frame, with a gentle colour tint.
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = p + static_cast<std::size_t>(y) * w * 2;
      const uint8_t u = static_cast<uint8_t>(96 + (y * 64) / h);
      for (uint32_t x = 0; x < w; x += 2) {
        // Stays within 16 to 235, the studio range of luma.
        const uint8_t luma = static_cast<uint8_t>(16 + ((x + n * 4) % 220));
        row[x * 2] = luma;
        row[x * 2 + 1] = u;
        row[x * 2 + 2] = luma;
        row[x * 2 + 3] = 160;
      }
    }
    // Chroma 128 makes the area grey. The left edge is rounded down to an even pixel because a
    // pair shares its chroma, and the area is clipped at the right and bottom.
    auto fill = [&](uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, uint8_t luma) {
      for (uint32_t y = y0; y < std::min(h, y0 + ch); ++y) {
        uint8_t* row = p + static_cast<std::size_t>(y) * w * 2;
        for (uint32_t x = x0 & ~1u; x < std::min(w, x0 + cw); x += 2) {
          row[x * 2] = luma, row[x * 2 + 1] = 128, row[x * 2 + 2] = luma, row[x * 2 + 3] = 128;
        }
      }
    };
    const Square sq = centre_square(w, h);
    // A white square travelling across the picture.
    const uint32_t box = std::max<uint32_t>(16, h / 8);
    // At 640x360 the box is 45 wide and wraps after 595 pixels: frame 74 starts at 592, frame 75
    // at 5, drawn from 4.
    fill((n * 8) % std::max<uint32_t>(1, w - box), h - box - h / 10, box, box, 235);
    // The frame number in digits, 8 pixels a dot.
    const std::string digits = std::to_string(n);
    uint32_t dx = sq.x0 + 16;
    const uint32_t dy = sq.y0 + 40;
    for (char c : digits) {
      const auto& glyph = kDigits[c - '0'];
      // A dark backing with an 8-pixel border around the 24x40 digit. The next digit is 32 pixels
      // on, so its backing begins just right of this one's dots.
      fill(dx - 8, dy - 8, 5 * 8, 7 * 8, 16);
      for (uint32_t r = 0; r < 5; ++r) {
        for (uint32_t col = 0; col < 3; ++col) {
          // 4 >> col tests the left column first: a row of 6 lights the left and middle dots.
          if (glyph[r] & (4 >> col)) fill(dx + col * 8, dy + r * 8, 8, 8, 235);
        }
      }
      dx += 4 * 8;
    }
    // The frame number as cells.
    const uint32_t sx = sq.x0 + (sq.side - kBits * kCellW) / 2;
    for (uint32_t bit = 0; bit < kBits; ++bit) {
      // Frame 5 lights cells 29 and 31.
      const bool one = (n >> (kBits - 1 - bit)) & 1u;
      fill(sx + bit * kCellW, sq.y0 + kStripTop, kCellW, kCellH, one ? 235 : 16);
    }
  }

  std::size_t slot_;
  GeneratorCamera cam_;
  FormatChoice format_;
  bool streaming_ = false;
  Clock::time_point next_;
  // Counts frames made, not periods passed: frames dropped by a late read leave no gap in the
  // numbers.
  uint32_t number_ = 0;
  int64_t last_cpu_ = thread_cpu_ns();
};

}  // namespace

std::vector<FormatChoice> default_generator_formats() {
  return {{640, 360, FrameFormat::Yuyv, 30},
          {1280, 720, FrameFormat::Yuyv, 30},
          {1920, 1080, FrameFormat::Yuyv, 30}};
}

// Open devices keep their slot numbers, so they follow whatever camera now stands there; if the
// slot is gone, their next grab reports Lost.
void set_generator_cameras(std::vector<GeneratorCamera> cameras) {
  std::lock_guard lock(registry().mutex);
  registry().cameras = std::move(cameras);
}

// Affects every process camera of that name, and an unknown name changes nothing. The
// environment's camera takes its flags from the control files instead.
void set_generator_unplugged(const std::string& name, bool unplugged) {
  std::lock_guard lock(registry().mutex);
  for (auto& c : registry().cameras) {
    if (c.name == name) c.unplugged = unplugged;
  }
}

// Only `open_stream` looks at the flag, so a stream that is already running goes on.
void set_generator_busy(const std::string& name, bool busy) {
  std::lock_guard lock(registry().mutex);
  for (auto& c : registry().cameras) {
    if (c.name == name) c.busy = busy;
  }
}

void set_frame_made_hook(FrameMadeHook hook) {
  std::lock_guard lock(registry().mutex);
  registry().hook = std::move(hook);
}

// Grows at each grab and at release, so work since a thread's latest grab is not yet in it.
std::chrono::nanoseconds generator_threads_cpu_time() {
  return std::chrono::nanoseconds(registry().cpu_ns.load());
}

std::chrono::nanoseconds generator_drawing_cpu_time() {
  return std::chrono::nanoseconds(registry().drawing_ns.load());
}

// Samples the middle pixel of each cell and gives nothing when the square is too small or a sample
// is mid-grey (65 to 191). Without `whole` the pixels are already the cropped square, so its
// corner is 0,0.
std::optional<uint32_t> read_frame_number(const uint8_t* rgba, uint32_t width, uint32_t height,
                                          bool whole) {
  Square sq = whole ? centre_square(width, height) : Square{0, 0, std::min(width, height)};
  if (sq.side < kBits * kCellW || sq.side < kStripTop + kCellH) return std::nullopt;
  // Has to match the strip position in `draw`: for a whole 640x360 picture the first cell starts
  // at x 192 and is sampled at 196, row 16.
  const uint32_t sx = sq.x0 + (sq.side - kBits * kCellW) / 2;
  const uint32_t y = sq.y0 + kStripTop + kCellH / 2;
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < kBits; ++bit) {
    const uint32_t x = sx + bit * kCellW + kCellW / 2;
    const uint8_t* px = rgba + (static_cast<std::size_t>(y) * width + x) * 4;
    const int grey = (px[0] + px[1] + px[2]) / 3;
    if (grey > 64 && grey < 192) return std::nullopt;  // not a cell of the strip
    n = (n << 1) | (grey >= 192 ? 1u : 0u);
  }
  return n;
}

namespace detail {

std::vector<CameraInfo> generator_cameras() {
  std::vector<CameraInfo> out;
  const auto all = current();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].unplugged) continue;
    // The index is the position in the full list, with unplugged cameras counted, as
    // `open_generator` expects.
    out.push_back({all[i].name, "test pattern", "generator", "generator:" + std::to_string(i)});
  }
  return out;
}

Result<std::unique_ptr<Device>> open_generator(const CameraInfo& camera, const Request& request) {
  // Skips the ten characters of "generator:"; the caller has checked that prefix.
  const std::size_t slot = std::strtoul(camera.index.c_str() + 10, nullptr, 10);
  auto cam = camera_at(slot);
  // Busy is not tested here: such a camera opens, and `open_stream` refuses.
  if (!cam || cam->unplugged) return fail("No such device");
  if (cam->formats.empty()) {
    return std::unique_ptr<Device>(std::make_unique<GeneratorDevice>(slot, *cam, FormatChoice{}));
  }
  FormatChoice chosen;
  if (request.kind == Request::Kind::Exact) {
    auto it = std::find(cam->formats.begin(), cam->formats.end(), request.exact);
    if (it == cam->formats.end()) return fail("format not offered by the camera");
    chosen = *it;
  } else {
    // The first of equal rates wins, so the default formats give 640x360.
    chosen =
        *std::max_element(cam->formats.begin(), cam->formats.end(),
                          [](const auto& a, const auto& b) { return a.frame_rate < b.frame_rate; });
  }
  return std::unique_ptr<Device>(std::make_unique<GeneratorDevice>(slot, *cam, chosen));
}

}  // namespace detail

}  // namespace brisko::platform::camera
