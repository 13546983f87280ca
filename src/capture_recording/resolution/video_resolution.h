// The output resolutions of a recording: one table for every place that names or sizes them
// (the settings' texts, the encoder's output size, the GIF conversion, the logs).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisko::capture_recording {

// The output size of a recording. `Captured` keeps the size of the captured frames.
enum class VideoResolution : std::uint8_t {
  _480p,
  _720p,
  _1080p,
  _1440p,
  _2160p,
  _4320p,
  Captured
};

struct ResolutionInfo {
  VideoResolution value;
  // The settings' text ("1080p", "captured"), also what the format conversion is given.
  std::string_view label;
  // The other settings' text that means it ("2k", "4k", "8k"), or empty.
  std::string_view alias;
  // The name in the logs ("_1080p", "Captured").
  std::string_view log_name;
  // The recording's output width (height follows the captured aspect); 0: the captured size.
  std::uint32_t width;
  // The width a GIF conversion scales to: 480p is 854 (16:9) here, 640 (4:3) in a recording.
  std::uint32_t gif_width;
};

const ResolutionInfo& resolution_info(VideoResolution r);

// The resolution a settings' text names (label or alias, any case); none for anything else.
std::optional<VideoResolution> find_resolution(std::string_view text);

// "_480p" … "_4320p", "Captured".
std::string_view resolution_name(VideoResolution r);

}  // namespace brisko::capture_recording
