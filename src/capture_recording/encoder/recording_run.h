// What the video recording and the sound-only recording share on their encoding thread.
#pragma once

#include <expected>
#include <string>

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

}  // namespace brisko::capture_recording
