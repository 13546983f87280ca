// How long a recording can run into a folder with given settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "src/screens/manager.h"

namespace brisko::capture_recording {

// Mixes two rates: the bitrate fields hold the nominal video rate, whereas size per second and
// duration use the effective one, which is half of it in VBR mode.
struct RecordingDurationEstimate {
  uint64_t available_space_bytes = 0;
  std::string available_space_formatted;
  uint64_t video_bitrate_bps = 0;
  double video_bitrate_mbps = 0;
  uint64_t audio_bitrate_bps = 0;
  // Nominal video plus audio, capped at the largest 64-bit value instead of wrapping.
  uint64_t total_bitrate_bps = 0;
  double total_bitrate_mbps = 0;
  uint64_t size_per_second_bytes = 0;
  // Counted in units of 1048576 bytes, unlike the bitrates above, which divide by 1000000.
  double size_per_second_mb = 0;
  // Whole seconds, rounded down; 0 also when the combined rate is below 8 bits per second.
  uint64_t duration_seconds = 0;
  std::string duration_formatted;
  // "CBR" for the ultrafast preset, otherwise "VBR".
  std::string encoding_mode;
  // 0.5 in VBR mode and unset in CBR mode.
  std::optional<double> vbr_efficiency;
};

// Holds everything the arithmetic needs, so an estimate can be computed without a disk or a
// screen.
struct EstimateRequest {
  uint64_t available_bytes = 0;
  // Copied into the result unchanged; the calculation uses available_bytes.
  std::string available_formatted;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 30;
  std::string quality;
  std::string preset;
  // In units of 1000 bits per second: 128 means 128000.
  uint32_t audio_bitrate_kbps = 128;
};

// The figures for a screen size and settings.
RecordingDurationEstimate estimate_recording_duration(const EstimateRequest& request);

// "1小时2分钟5秒"; "0秒" for 0.
std::string format_duration_text(uint64_t seconds);

// The command: free space of the output folder's volume and the selected (else primary) screen.
Result<RecordingDurationEstimate> calculate_recording_duration(
    screens::ScreenManager& manager, const std::string& output_path, uint32_t frame_rate,
    const std::string& quality, const std::string& preset, uint32_t audio_bitrate);

}  // namespace brisko::capture_recording

// The order of the fields is the order of the keys in the JSON text, which a test compares
// literally.
template <>
struct brisko::json::Record<brisko::capture_recording::RecordingDurationEstimate> {
  using T = brisko::capture_recording::RecordingDurationEstimate;
  static constexpr std::string_view expecting = "struct RecordingDurationEstimate";
  static constexpr auto fields = std::make_tuple(
      field("available_space_bytes", &T::available_space_bytes),
      field("available_space_formatted", &T::available_space_formatted),
      field("video_bitrate_bps", &T::video_bitrate_bps),
      field("video_bitrate_mbps", &T::video_bitrate_mbps),
      field("audio_bitrate_bps", &T::audio_bitrate_bps),
      field("total_bitrate_bps", &T::total_bitrate_bps),
      field("total_bitrate_mbps", &T::total_bitrate_mbps),
      field("size_per_second_bytes", &T::size_per_second_bytes),
      field("size_per_second_mb", &T::size_per_second_mb),
      field("duration_seconds", &T::duration_seconds),
      field("duration_formatted", &T::duration_formatted),
      field("encoding_mode", &T::encoding_mode), field("vbr_efficiency", &T::vbr_efficiency));
};
