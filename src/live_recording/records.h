// The records of live-room recording: a task as a page defines it, a stored task with its state
// and progress, and the answer of a stream-address lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"

namespace brisko::live_recording {

// A page's definition of one task. A field added here reaches the stored task and its JSON only if
// LiveRecordingTaskInfo, task_from_config and both Record lists below get it too.
struct LiveStreamConfig {
  std::string id;
  std::string title;
  std::string room_url;
  json::FilePath filename;
  json::FilePath directory;
  std::uint32_t interval = 0;
  std::uint64_t line = 0;
  std::string status;  // taken and never read
  std::optional<std::string> cookie;
  std::optional<std::string> proxy;
  bool convert_to_mp4 = false;
  std::optional<std::vector<std::string>> live_urls;
};

// Each value has its text in two places, status_text and the Enum variants below. A new value
// needs both, or status_text falls back to "not_started" for it.
enum class LiveRecordingStatus { NotStarted, Monitoring, Recording, Error };

std::string_view status_text(LiveRecordingStatus status);

// The definition fields repeat LiveStreamConfig, but status is the enum here, so its JSON text
// goes through the variants list and not through a free string.
struct LiveRecordingTaskInfo {
  std::string id;
  std::string title;
  std::string room_url;
  json::FilePath filename;
  json::FilePath directory;
  std::uint32_t interval = 0;
  std::uint64_t line = 0;
  std::optional<std::string> cookie;
  std::optional<std::string> proxy;
  bool convert_to_mp4 = false;
  std::optional<std::vector<std::string>> live_urls;
  LiveRecordingStatus status = LiveRecordingStatus::NotStarted;
  // Progress and failure details; these three stay empty in a record fresh from task_from_config.
  std::optional<std::uint64_t> recording_time;
  std::optional<std::string> file_size;
  std::optional<std::string> error_message;
};

// The stored form of a newly added task: its definition, not started, no progress.
LiveRecordingTaskInfo task_from_config(const LiveStreamConfig& config);

// With code 0, get_live_stream_urls fills live_urls and leaves message empty. Otherwise it fills
// message alone, with code 1001 (the text says not broadcasting), 1002 (unsupported host) or 1004
// (other lookup failures).
struct LiveStreamUrlsResult {
  std::int32_t code = 0;
  std::optional<std::vector<std::string>> live_urls;
  std::optional<std::string> message;
};

}  // namespace brisko::live_recording

// Pairs JSON keys with members: the keys are camelCase, so "convertToMP4" belongs to
// convert_to_mp4 and "roomUrl" to room_url.
template <>
struct brisko::json::Record<brisko::live_recording::LiveStreamConfig> {
  using T = brisko::live_recording::LiveStreamConfig;
  static constexpr std::string_view expecting = "struct LiveStreamConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("roomUrl", &T::room_url),
      field("filename", &T::filename), field("directory", &T::directory),
      field("interval", &T::interval), field("line", &T::line), field("status", &T::status),
      field("cookie", &T::cookie), field("proxy", &T::proxy),
      field("convertToMP4", &T::convert_to_mp4), field("liveUrls", &T::live_urls));
};

// The strings match status_text word for word; renaming one here alone makes the JSON and the
// plain text of a status differ.
template <>
struct brisko::json::Enum<brisko::live_recording::LiveRecordingStatus> {
  using S = brisko::live_recording::LiveRecordingStatus;
  static constexpr auto variants = std::to_array<brisko::json::Variant<S>>({
      {"not_started", S::NotStarted},
      {"monitoring", S::Monitoring},
      {"recording", S::Recording},
      {"error", S::Error},
  });
};

// Shared fields keep the key names of LiveStreamConfig, so a task reads the same in both records.
template <>
struct brisko::json::Record<brisko::live_recording::LiveRecordingTaskInfo> {
  using T = brisko::live_recording::LiveRecordingTaskInfo;
  static constexpr std::string_view expecting = "struct LiveRecordingTaskInfo";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("roomUrl", &T::room_url),
      field("filename", &T::filename), field("directory", &T::directory),
      field("interval", &T::interval), field("line", &T::line), field("cookie", &T::cookie),
      field("proxy", &T::proxy), field("convertToMP4", &T::convert_to_mp4),
      field("liveUrls", &T::live_urls), field("status", &T::status),
      field("recordingTime", &T::recording_time), field("fileSize", &T::file_size),
      field("errorMessage", &T::error_message));
};

template <>
struct brisko::json::Record<brisko::live_recording::LiveStreamUrlsResult> {
  using T = brisko::live_recording::LiveStreamUrlsResult;
  static constexpr std::string_view expecting = "struct LiveStreamUrlsResult";
  static constexpr auto fields = std::make_tuple(
      field("code", &T::code), field("liveUrls", &T::live_urls), field("message", &T::message));
};
