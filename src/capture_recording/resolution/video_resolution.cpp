/*
 * Looks up the output resolutions in one constant table, by enum position or by a settings' text.
 * The captured-size row comes last, which makes it the answer for an index outside the table.
 */
#include "src/capture_recording/resolution/video_resolution.h"

#include <array>
#include <cctype>

#include "foundation/text.h"

namespace brisko::capture_recording {
namespace {

using R = VideoResolution;
constexpr std::array<ResolutionInfo, 7> kResolutions{{
    {R::_480p, "480p", "", "_480p", 640, 854},
    {R::_720p, "720p", "", "_720p", 1280, 1280},
    {R::_1080p, "1080p", "", "_1080p", 1920, 1920},
    {R::_1440p, "1440p", "2k", "_1440p", 2560, 2560},
    {R::_2160p, "2160p", "4k", "_2160p", 3840, 3840},
    {R::_4320p, "4320p", "8k", "_4320p", 7680, 7680},
    {R::Captured, "captured", "", "Captured", 0, 0},
}};

}  // namespace

const ResolutionInfo& resolution_info(VideoResolution r) {
  const auto index = static_cast<std::size_t>(r);
  return index < kResolutions.size() ? kResolutions[index] : kResolutions.back();
}

std::optional<VideoResolution> find_resolution(std::string_view text) {
  for (const auto& info : kResolutions) {
    // The captured row has a label, yet its text gives no result, just like an unknown one.
    if (info.value == R::Captured) continue;
    // Without the empty() check, an empty text would equal the alias of a row that has none.
    if (text::iequals(text, info.label) ||
        (!info.alias.empty() && text::iequals(text, info.alias))) {
      return info.value;
    }
  }
  return std::nullopt;
}

std::string_view resolution_name(VideoResolution r) {
  return resolution_info(r).log_name;
}

}  // namespace brisko::capture_recording
