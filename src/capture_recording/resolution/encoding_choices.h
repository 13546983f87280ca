// The quality and encoder-preset choices of a recording: one table each for every place that
// names them (the settings' texts, the encoder's options, the logs).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisko::capture_recording {

// How many bits a recording spends on a picture. The indices are those of the settings.
enum class VideoQuality : std::uint8_t { Minimal, Social, Web, Potato };

// How hard the H.264 encoder works on a picture. The indices are those of the settings.
enum class EncoderPreset : std::uint8_t { Slow, Medium, Ultrafast };

// What a recording gets when its settings name no quality or preset, or one nobody knows.
inline constexpr VideoQuality kDefaultQuality = VideoQuality::Web;
inline constexpr EncoderPreset kDefaultPreset = EncoderPreset::Medium;

struct QualityInfo {
  VideoQuality value;
  // The settings' text ("web").
  std::string_view name;
  // The factor of the bit-rate rule (the encoder's and the recording-time estimate's).
  double bits_per_pixel;
};

struct PresetInfo {
  EncoderPreset value;
  // The settings' text ("medium"), also libx264's preset name.
  std::string_view name;
  // The name in the logs ("medium (平衡)").
  std::string_view log_name;
};

// An index past the table (a number from elsewhere) reads as the last entry: potato, ultrafast.
const QualityInfo& quality_info(VideoQuality q);
const PresetInfo& preset_info(EncoderPreset p);

// The choice a settings' text names (exact, case-sensitive); none for anything else.
std::optional<VideoQuality> find_quality(std::string_view text);
std::optional<EncoderPreset> find_preset(std::string_view text);

}  // namespace brisko::capture_recording
