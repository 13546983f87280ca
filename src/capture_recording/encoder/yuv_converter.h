// The capture side's conversion of BGRA pictures into the encoder's yuv420p frames.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/result.h"
#include "src/capture_recording/encoder/frames.h"

namespace brisko::capture_recording {

// BGRA rows in memory the caller owns.
struct BgraRows {
  const std::uint8_t* data = nullptr;
  std::size_t stride_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rows [top, top + rows) of a picture given from another buffer: the picture with something
// drawn over those rows (the cursor), without a copy of the rest. `top` and `rows` are even: a
// 4:2:0 chroma row covers two picture rows.
struct BgraBand {
  const std::uint8_t* data = nullptr;
  std::size_t stride_bytes = 0;
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
};

// Converts BGRA pictures into yuv420p frames of the same size (BT.601 studio range, chroma the
// mean of each 2x2 block).
class Yuv420Converter {
 public:
  // Fills `out` (its buffer is grown as needed; its time and pool are left alone) with `picture`
  // in yuv420p, rows of `band` standing in for the picture's own. The picture's width and height
  // must be even.
  Status convert(const BgraRows& picture, const std::optional<BgraBand>& band, VideoFrame& out);

  // The two halves of `convert`, for a conversion shared out in bands of rows: `prepare` checks
  // the sizes and makes `out` a yuv420p frame of the picture's size; `convert_part` then fills
  // part `part` of `parts` (whole row pairs), each part on whichever thread, into the frame
  // `prepare` was given (which must not move or change meanwhile).
  static Status prepare(const BgraRows& picture, const std::optional<BgraBand>& band,
                        VideoFrame& out);
  static void convert_part(const BgraRows& picture, const std::optional<BgraBand>& band,
                           VideoFrame& out, unsigned part, unsigned parts);
};

// A few threads, started once per recording, that share the parts of one job at a time (the
// row bands of one picture's conversion) with the thread that runs it. Used by one thread at a
// time.
class ConversionWorkers {
 public:
  // `threads` named threads ("yuv-convert") besides the caller's own; at least one.
  explicit ConversionWorkers(unsigned threads);
  // Ends the threads (no job runs by then: `run` returns only when its job is done).
  ~ConversionWorkers();
  ConversionWorkers(const ConversionWorkers&) = delete;
  ConversionWorkers& operator=(const ConversionWorkers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `job(part)` for part 0 .. parts - 1, on the threads and on the calling one, and returns
  // when every part has run.
  void run(const std::function<void(unsigned part)>& job, unsigned parts);

 private:
  void serve();
  // Runs parts of the current job while there are some left; the lock is held on entry and on
  // return, not while a part runs.
  void run_parts(std::unique_lock<std::mutex>& lock);

  // Guards every field below but threads_ (set up before any thread runs).
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* job_ = nullptr;
  unsigned parts_ = 0;
  unsigned next_part_ = 0;
  unsigned done_parts_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The even rows [first, last) that a band must cover so that rows [top, top + rows) of a
// picture `height` rows high (even) are in it; nothing when no row of it lies in the picture.
struct RowSpan {
  std::uint32_t top = 0;
  std::uint32_t rows = 0;
};
std::optional<RowSpan> even_rows_covering(std::int64_t top, std::int64_t rows,
                                          std::uint32_t height);

}  // namespace brisko::capture_recording
