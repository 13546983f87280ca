/*
 * Pins the two choice tables from outside: texts, indices, factors and log names are written out
 * again here as literals, so a changed row or a reordered enum fails. The other tests cover texts
 * that must find nothing and numbers beyond the enum.
 */
#include "src/capture_recording/resolution/encoding_choices.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brisko::capture_recording {
namespace {

// The settings store these texts and the encoder reads these indices: both must stay as they are.
TEST(EncodingChoicesTable, EveryChoiceKeepsItsTextAndItsIndex) {
  struct QualityCase {
    const char* text;
    VideoQuality value;
    int index;
    double bits_per_pixel;
  };
  for (const auto& c : {QualityCase{"minimal", VideoQuality::Minimal, 0, 0.30},
                        QualityCase{"social", VideoQuality::Social, 1, 0.15},
                        QualityCase{"web", VideoQuality::Web, 2, 0.08},
                        QualityCase{"potato", VideoQuality::Potato, 3, 0.04}}) {
    // The lookup's optional is compared directly with the value, so a text that is not found fails
    // the check without being dereferenced.
    EXPECT_EQ(find_quality(c.text), c.value) << c.text;
    // Moving an enum value and its row together would still pass the lookups; only this literal
    // index catches it.
    EXPECT_EQ(static_cast<int>(c.value), c.index) << c.text;
    EXPECT_EQ(quality_info(c.value).name, c.text);
    EXPECT_EQ(quality_info(c.value).bits_per_pixel, c.bits_per_pixel) << c.text;
  }
  struct PresetCase {
    const char* text;
    EncoderPreset value;
    int index;
    const char* log_name;
  };
  for (const auto& c :
       {PresetCase{"slow", EncoderPreset::Slow, 0, "slow (高质量，慢速)"},
        PresetCase{"medium", EncoderPreset::Medium, 1, "medium (平衡)"},
        PresetCase{"ultrafast", EncoderPreset::Ultrafast, 2, "ultrafast (快速，低延迟)"}}) {
    EXPECT_EQ(find_preset(c.text), c.value) << c.text;
    EXPECT_EQ(static_cast<int>(c.value), c.index) << c.text;
    EXPECT_EQ(preset_info(c.value).name, c.text);
    EXPECT_EQ(preset_info(c.value).log_name, c.log_name);
  }
}

TEST(EncodingChoicesTable, OnlyTheExactTextNamesAChoice) {
  // Near misses: other case, a trailing space, no text, an unknown word, and an index written as
  // text.
  for (const char* text : {"Web", "WEB", "web ", "", "high", "2"}) {
    EXPECT_FALSE(find_quality(text)) << text;
  }
  for (const char* text : {"Slow", "MEDIUM", " ultrafast", "", "veryfast", "1"}) {
    EXPECT_FALSE(find_preset(text)) << text;
  }
}

TEST(EncodingChoicesTable, AnIndexPastTheTableReadsAsTheLastChoice) {
  // The enum's underlying type is fixed as uint8_t, so 200 is a valid value to cast.
  EXPECT_EQ(quality_info(static_cast<VideoQuality>(200)).value, VideoQuality::Potato);
  EXPECT_EQ(preset_info(static_cast<EncoderPreset>(200)).value, EncoderPreset::Ultrafast);
}

}  // namespace
}  // namespace brisko::capture_recording
