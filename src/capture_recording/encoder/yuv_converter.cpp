#include "src/capture_recording/encoder/yuv_converter.h"

#include <algorithm>
#include <string>

#include "foundation/threads.h"

namespace brisko::capture_recording {
namespace {

// Two BGRA rows into two Y rows and one U and one V row: BT.601 studio range, the matrix and
// range FFmpeg's converter uses (and what decoders assume for an untagged stream), Y from each
// pixel, U and V from the mean of each 2x2 block (FFmpeg's fast-bilinear converter's chroma).
// Written for the compiler to vectorise; the AVX2 version is chosen at run time where the
// processor has it. About four times as fast as FFmpeg's converter for this pair of formats,
// whose half-chroma input path has no vector code. Left out of AddressSanitizer's checks: its
// check of every byte makes a 4K picture several times slower in the sanitised test build (too
// slow for a 30 fps recording there); the rows it reads and writes are bounded by `prepare`'s
// checks of the picture and the frame, which the tests run with the checks on.
[[gnu::target_clones("avx2", "default"), gnu::optimize("O3"),
  gnu::no_sanitize("address", "undefined")]] void
convert_row_pair(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                 std::uint32_t width, std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                 std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const int b0 = row0[4 * x], g0 = row0[4 * x + 1], r0 = row0[4 * x + 2];
    y0[x] = static_cast<std::uint8_t>(((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16);
    const int b1 = row1[4 * x], g1 = row1[4 * x + 1], r1 = row1[4 * x + 2];
    y1[x] = static_cast<std::uint8_t>(((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16);
  }
  for (std::uint32_t x = 0; x < width / 2; ++x) {
    const int b = row0[8 * x] + row0[8 * x + 4] + row1[8 * x] + row1[8 * x + 4];
    const int g = row0[8 * x + 1] + row0[8 * x + 5] + row1[8 * x + 1] + row1[8 * x + 5];
    const int r = row0[8 * x + 2] + row0[8 * x + 6] + row1[8 * x + 2] + row1[8 * x + 6];
    u[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
  }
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
