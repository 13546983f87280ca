/*
 * Checks the resolution table in both directions: a fixed size goes to its row and back through
 * its label, its upper-cased label and its alias. It then checks the texts that must find nothing
 * and the captured row used as the fallback.
 */
#include "src/capture_recording/resolution/video_resolution.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace brisko::capture_recording {
namespace {

TEST(VideoResolutionTable, EveryResolutionIsFoundByItsLabelAndAliasInAnyCase) {
  for (auto r : {VideoResolution::_480p, VideoResolution::_720p, VideoResolution::_1080p,
                 VideoResolution::_1440p, VideoResolution::_2160p, VideoResolution::_4320p}) {
    const auto& info = resolution_info(r);
    // Fails when the table's rows no longer follow the enum's order.
    EXPECT_EQ(info.value, r);
    EXPECT_EQ(find_resolution(info.label), r) << info.label;
    std::string upper(info.label);
    // toupper is undefined for a negative char, hence the cast; "1080p" becomes "1080P".
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(find_resolution(upper), r) << upper;
    if (!info.alias.empty()) {
      EXPECT_EQ(find_resolution(info.alias), r) << info.alias;
    }
    // Zero means the captured size, so a fixed resolution must not carry it.
    EXPECT_GT(info.width, 0u);
    EXPECT_GT(info.gif_width, 0u);
  }
  // "captured" (and anything unknown) names no scaling.
  for (const char* text : {"captured", "Captured", "", "1080", "1080p ", "16k"}) {
    EXPECT_FALSE(find_resolution(text)) << text;
  }
  EXPECT_EQ(resolution_info(VideoResolution::Captured).width, 0u);
  EXPECT_EQ(resolution_name(VideoResolution::Captured), "Captured");
  EXPECT_EQ(resolution_name(VideoResolution::_2160p), "_2160p");
  // An index past the table (a stored number from elsewhere) is the captured size.
  EXPECT_EQ(resolution_info(static_cast<VideoResolution>(200)).value, VideoResolution::Captured);
}

}  // namespace
}  // namespace brisko::capture_recording
