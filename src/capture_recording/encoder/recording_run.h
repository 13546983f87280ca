// What the video recording and the sound-only recording share on their encoding thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "src/capture_recording/encoder/output_room.h"

struct AVIOContext;

namespace brisko::capture_recording {

// Why a recording's run failed. A set-up failure leaves no usable file and nothing being
// recorded, so the recording toolbar must learn it; a failure at the finish comes after a
// recording the toolbar saw run.
struct RunError {
  enum class Stage { SetUp, Finish };
  Stage stage;
  std::string message;
};

template <class T>
using RunResult = std::expected<T, RunError>;

inline std::unexpected<RunError> set_up_failed(std::string message) {
  return std::unexpected<RunError>(RunError{RunError::Stage::SetUp, std::move(message)});
}

inline std::unexpected<RunError> finish_failed(std::string message) {
  return std::unexpected<RunError>(RunError{RunError::Stage::Finish, std::move(message)});
}

// Tells the recording toolbar that the recording it was shown starting did not start
// ("recording-capture-init-failed" with the message).
void emit_set_up_failed(const std::string& message);

// A run's outcome for its callers, a set-up failure reported to the recording toolbar first.
template <class T>
Result<T> reported(RunResult<T> result) {
  if (result) return std::move(*result);
  if (result.error().stage == RunError::Stage::SetUp) emit_set_up_failed(result.error().message);
  return fail(std::move(result.error().message));
}

// The file a running recording writes, looked at on every pass of its loop: a write that failed,
// or too little room left to finish the file, stops the recording by itself and the recording
// toolbar is told why; what the muxer buffered is pushed to the file every kFlushEvery.
class RecordingFileWatch {
 public:
  RecordingFileWatch() = default;
  // `tag` names the pipeline in the log ("[编码管道]", "[仅录音模式]").
  RecordingFileWatch(std::filesystem::path file, std::string_view tag)
      : room_(std::move(file)), tag_(tag) {}

  // True when the recording must stop by itself: a write failed or the room left no longer
  // holds the finish reserve (looked at no more than every 250 ms). `seconds` is how much has
  // been recorded, `packets` how many packets were written.
  bool cannot_take_more(AVIOContext* pb, double seconds, std::uint64_t packets);
  // The drain's look before every frame, made now: false when the room left no longer holds the
  // finish reserve (and from then on).
  bool room_for_more(AVIOContext* pb, double seconds, std::uint64_t packets);
  void flush_if_due(AVIOContext* pb);
  // After the trailer: a write that failed at any time leaves the file incomplete.
  Status written_whole(const AVIOContext* pb);

  // The recording stopped by itself: it takes nothing more, not even what the stop left queued.
  bool ended_by_itself() const { return write_failure_.has_value() || out_of_room_; }
  bool out_of_room() const { return out_of_room_; }

 private:
  RoomWatch room_;
  PeriodicFlush flush_;
  std::string_view tag_;
  std::optional<std::string> write_failure_;
  bool out_of_room_ = false;
};

}  // namespace brisko::capture_recording
