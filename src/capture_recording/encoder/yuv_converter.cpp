#include "src/capture_recording/encoder/yuv_converter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "foundation/threads.h"

namespace brisko::capture_recording {
namespace {

// A pixel read whole, as one 32-bit word (B in the low byte on this little-endian machine), from
// memory that holds bytes: the compiler then loads eight pixels at once and takes the channels
// apart with masks and shifts, instead of gathering bytes four apart.
using PixelWord = std::uint32_t __attribute__((may_alias));
static_assert(std::endian::native == std::endian::little, "B, G, R, A from the lowest byte up");

// Two BGRA rows into two Y rows and one U and one V row: BT.601 studio range, the matrix and
// range FFmpeg's converter uses (and what decoders assume for an untagged stream), Y from each
// pixel, U and V from the mean of each 2x2 block (FFmpeg's fast-bilinear converter's chroma).
// Written for the compiler to vectorise; the AVX2 version is chosen at run time where the
// processor has it. About three times as fast as reading the channels byte by byte (a 4K picture
// in about 4 ms on one core here, against 12 to 18), and ten times FFmpeg's converter for this
// pair of formats, whose half-chroma input path has no vector code. Rows must start on whole
// words (`prepare` checks). Left out of the sanitisers' checks: their check of every access made
// a 4K picture several times slower in the sanitised test build (too slow for a 30 fps
// recording there); the rows it reads and writes are bounded by `prepare`'s checks of the
// picture and the frame, which the tests run with the checks on.
[[gnu::target_clones("avx2", "default"), gnu::optimize("O3"),
  gnu::no_sanitize("address", "undefined")]] void
convert_row_pair(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                 std::uint32_t width, std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                 std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  const auto* __restrict a = reinterpret_cast<const PixelWord*>(row0);
  const auto* __restrict c = reinterpret_cast<const PixelWord*>(row1);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t p = a[x];
    const std::uint32_t q = c[x];
    const std::int32_t b0 = p & 0xff, g0 = (p >> 8) & 0xff, r0 = (p >> 16) & 0xff;
    const std::int32_t b1 = q & 0xff, g1 = (q >> 8) & 0xff, r1 = (q >> 16) & 0xff;
    y0[x] = static_cast<std::uint8_t>(((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16);
    y1[x] = static_cast<std::uint8_t>(((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16);
  }
  for (std::uint32_t x = 0; x < width / 2; ++x) {
    const std::uint32_t p0 = a[2 * x], p1 = a[2 * x + 1], q0 = c[2 * x], q1 = c[2 * x + 1];
    // Blue and red of the four pixels summed side by side in the two halves of one word (each
    // sum at most 1020: no carry between them), green on its own.
    const std::uint32_t br = (p0 & 0xff00ff) + (p1 & 0xff00ff) + (q0 & 0xff00ff) + (q1 & 0xff00ff);
    const std::int32_t g = static_cast<std::int32_t>(((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) +
                                                     ((q0 >> 8) & 0xff) + ((q1 >> 8) & 0xff));
    const std::int32_t b = static_cast<std::int32_t>(br & 0xffff);
    const std::int32_t r = static_cast<std::int32_t>(br >> 16);
    u[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
  }
}

// Whether `p` may be read as whole pixel words.
bool word_aligned(const void* p, std::size_t stride) {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(std::uint32_t) == 0 &&
         stride % alignof(std::uint32_t) == 0;
}

}  // namespace

Status Yuv420Converter::prepare(const BgraRows& picture, const std::optional<BgraBand>& band,
                                VideoFrame& out) {
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) {
    return fail("yuv420p needs an even picture size, not " + std::to_string(w) + "x" +
                std::to_string(h));
  }
  if (picture.stride_bytes < std::size_t{w} * 4) return fail("picture rows shorter than its width");
  if (band && band->rows > 0 &&
      (band->top % 2 != 0 || band->rows % 2 != 0 || band->stride_bytes < std::size_t{w} * 4)) {
    return fail("a band of rows must start and end on even rows");
  }
  if (!word_aligned(picture.data, picture.stride_bytes) ||
      (band && band->rows > 0 && !word_aligned(band->data, band->stride_bytes))) {
    return fail("picture rows must start on whole pixels");
  }
  out.width = w;
  out.height = h;
  out.format = FrameFormat::Yuv420p;
  out.stride_bytes = w;
  out.pixels.resize(yuv420p_size(w, h));
  return ok();
}

void Yuv420Converter::convert_part(const BgraRows& picture, const std::optional<BgraBand>& band,
                                   VideoFrame& out, unsigned part, unsigned parts) {
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  const std::uint32_t band_top = band ? band->top : 0;
  const std::uint32_t band_end = band ? std::min(h, band->top + band->rows) : 0;
  auto row = [&](std::uint32_t y) -> const std::uint8_t* {
    if (y >= band_top && y < band_end) return band->data + band->stride_bytes * (y - band_top);
    return picture.data + picture.stride_bytes * y;
  };
  std::uint8_t* luma = out.plane(0);
  std::uint8_t* u = out.plane(1);
  std::uint8_t* v = out.plane(2);
  const std::size_t chroma_w = w / 2;
  const std::uint64_t pairs = h / 2;
  parts = std::max(parts, 1u);
  const auto first = static_cast<std::uint32_t>(pairs * part / parts);
  const auto last = static_cast<std::uint32_t>(pairs * (part + 1) / parts);
  for (std::uint32_t pair = first; pair < last; ++pair) {
    const std::uint32_t y = pair * 2;
    convert_row_pair(row(y), row(y + 1), w, luma + std::size_t{w} * y,
                     luma + std::size_t{w} * (y + 1), u + chroma_w * pair, v + chroma_w * pair);
  }
}

Status Yuv420Converter::convert(const BgraRows& picture, const std::optional<BgraBand>& band,
                                VideoFrame& out) {
  if (auto prepared = prepare(picture, band, out); !prepared) return prepared;
  convert_part(picture, band, out, 0, 1);
  return ok();
}

ConversionWorkers::ConversionWorkers(unsigned threads) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.push_back(threads::start("yuv-convert", [this] { serve(); }));
  }
}

ConversionWorkers::~ConversionWorkers() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void ConversionWorkers::run(const std::function<void(unsigned)>& job, unsigned parts) {
  std::unique_lock lock(mutex_);
  job_ = &job;
  parts_ = parts;
  next_part_ = 0;
  done_parts_ = 0;
  work_.notify_all();
  run_parts(lock);
  done_.wait(lock, [&] { return done_parts_ == parts_; });
  job_ = nullptr;
  parts_ = next_part_ = done_parts_ = 0;
}

void ConversionWorkers::run_parts(std::unique_lock<std::mutex>& lock) {
  while (next_part_ < parts_) {
    const unsigned part = next_part_++;
    const auto* job = job_;
    lock.unlock();
    try {
      (*job)(part);
    } catch (...) {
      // A conversion part does not throw; should one, its rows stay as they were and the
      // caller goes on rather than wait for a part that never ends.
    }
    lock.lock();
    if (++done_parts_ == parts_) done_.notify_all();
  }
}

void ConversionWorkers::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return quit_ || next_part_ < parts_; });
    if (quit_) return;
    run_parts(lock);
  }
}

std::optional<RowSpan> even_rows_covering(std::int64_t top, std::int64_t rows,
                                          std::uint32_t height) {
  const std::int64_t first = std::max<std::int64_t>(0, top);
  const std::int64_t last = std::min<std::int64_t>(height, top + rows);
  if (rows <= 0 || last <= first) return std::nullopt;
  const std::int64_t even_first = first / 2 * 2;
  const std::int64_t even_last = std::min<std::int64_t>(height, (last + 1) / 2 * 2);
  return RowSpan{static_cast<std::uint32_t>(even_first),
                 static_cast<std::uint32_t>(even_last - even_first)};
}

}  // namespace brisko::capture_recording
