/*
 * Checks the estimate at three levels: the arithmetic on a fixed request, the duration text, and
 * the full calculation with a real folder and a ScreenManager. The shared request is a 1920x1080
 * screen with 100 GiB free and 128 kbit/s audio; tests vary the frame rate, quality and preset or
 * overwrite single fields. Expected numbers are written out, so a change to a quality, preset or
 * frame-rate rule shows up here.
 */
#include "src/capture_recording/params/duration_estimate.h"

#include <gtest/gtest.h>

#include "libs/brisko-fs/commands.h"
#include "tests/support/services.h"

using namespace brisko::capture_recording;
using brisko::screens::ScreenInfo;
using brisko::screens::ScreenManager;

namespace {
// 107374182400 is 100 x 2^30 bytes. The formatted text is set by hand, as the estimate does not
// derive it.
EstimateRequest request(uint32_t fps, std::string quality, std::string preset) {
  EstimateRequest r;
  r.available_bytes = 107'374'182'400ull;
  r.available_formatted = "100.00 GB";
  r.width = 1920;
  r.height = 1080;
  r.frame_rate = fps;
  r.quality = std::move(quality);
  r.preset = std::move(preset);
  r.audio_bitrate_kbps = 128;
  return r;
}
}  // namespace

TEST(DurationEstimate, WorkedExample) {
  auto e = estimate_recording_duration(request(60, "web", "medium"));
  EXPECT_EQ(e.video_bitrate_bps, 7'962'624u);
  EXPECT_DOUBLE_EQ(e.video_bitrate_mbps, 7.962624);
  EXPECT_EQ(e.audio_bitrate_bps, 128'000u);
  EXPECT_EQ(e.total_bitrate_bps, 8'090'624u);
  EXPECT_DOUBLE_EQ(e.total_bitrate_mbps, 8.090624);
  // Half of 7962624 is 3981312; adding 128000 gives 4109312 bits, and an eighth of that is 513664
  // bytes.
  EXPECT_EQ(e.size_per_second_bytes, 513'664u);
  EXPECT_DOUBLE_EQ(e.size_per_second_mb, 0.4898681640625);
  // 107374182400 / 513664, rounded down. Taking off 58 hours (208800 s) leaves 235 s, which is 3
  // minutes 55 seconds.
  EXPECT_EQ(e.duration_seconds, 209'035u);
  EXPECT_EQ(e.duration_formatted, "58小时3分钟55秒");
  EXPECT_EQ(e.encoding_mode, "VBR");
  EXPECT_EQ(e.vbr_efficiency, 0.5);
  // Compares the whole text, so renaming or reordering a key fails here even when the values are
  // right.
  EXPECT_EQ(
      brisko::json::to_compact(e),
      R"({"available_space_bytes":107374182400,"available_space_formatted":"100.00 GB",)"
      R"("video_bitrate_bps":7962624,"video_bitrate_mbps":7.962624,"audio_bitrate_bps":128000,)"
      R"("total_bitrate_bps":8090624,"total_bitrate_mbps":8.090624,"size_per_second_bytes":513664,)"
      R"("size_per_second_mb":0.4898681640625,"duration_seconds":209035,)"
      R"("duration_formatted":"58小时3分钟55秒","encoding_mode":"VBR","vbr_efficiency":0.5})");
}

// At 30 frames a 1080p screen has 62208000 pixels per second. Web at 0.08 bits gives 4976640, and
// the other rows imply 0.3 for minimal, 0.15 for social and 0.04 for potato. The preset changes
// the mode but not the nominal rate.
TEST(DurationEstimate, FrameRateQualityAndPresetRules) {
  struct Case {
    uint32_t fps;
    const char* quality;
    const char* preset;
    uint64_t video_bps;
    const char* mode;
  } cases[] = {
      {25, "web", "medium", 4'976'640, "VBR"},  // as 30
      {30, "web", "slow", 4'976'640, "VBR"},
      {120, "web", "medium", 13'934'592, "VBR"},  // factor 84
      {30, "minimal", "medium", 18'662'400, "VBR"},
      {30, "social", "medium", 9'331'200, "VBR"},
      {30, "potato", "medium", 2'488'320, "VBR"},
      {30, "ultra", "medium", 4'976'640, "VBR"},  // unknown quality: web
      {30, "web", "ultrafast", 4'976'640, "CBR"},
      {30, "web", "veryslow", 4'976'640, "VBR"},  // unknown preset: medium
  };
  for (const auto& c : cases) {
    auto e = estimate_recording_duration(request(c.fps, c.quality, c.preset));
    EXPECT_EQ(e.video_bitrate_bps, c.video_bps) << c.fps << c.quality << c.preset;
    EXPECT_EQ(e.encoding_mode, c.mode);
    // Integer halving matches the code's multiplication by 0.5 because the rates in the table are
    // even.
    const uint64_t effective =
        e.encoding_mode == "CBR" ? e.video_bitrate_bps : e.video_bitrate_bps / 2;
    EXPECT_EQ(e.size_per_second_bytes, (effective + 128'000) / 8);
    EXPECT_EQ(e.vbr_efficiency.has_value(), e.encoding_mode == "VBR");
  }
}

TEST(DurationEstimate, ZeroSizedScreenGivesZeroSeconds) {
  auto r = request(30, "web", "medium");
  r.width = 0;
  // Audio has to be 0 as well: 128 kbit/s alone would give 16000 bytes per second and a non-zero
  // duration.
  r.audio_bitrate_kbps = 0;
  auto e = estimate_recording_duration(r);
  EXPECT_EQ(e.video_bitrate_bps, 0u);
  EXPECT_EQ(e.duration_seconds, 0u);
  EXPECT_EQ(e.duration_formatted, "0秒");
}

TEST(DurationText, HoursMinutesSeconds) {
  struct Case {
    uint64_t s;
    const char* text;
  } cases[] = {{0, "0秒"},      {59, "59秒"},         {60, "1分钟"},
               {3600, "1小时"}, {3660, "1小时1分钟"}, {3725, "1小时2分钟5秒"},
               {7200, "2小时"}, {3601, "1小时1秒"},   {209035, "58小时3分钟55秒"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration_text(c.s), c.text) << c.s;
}

TEST(CalculateRecordingDuration, UsesSelectedElsePrimaryScreenAndTheFolderVolume) {
  brisko::testing::TempDir t;
  ScreenManager m;
  // The folder exists, so the disk query succeeds and the error comes from the manager, which has
  // no screens yet.
  EXPECT_EQ(calculate_recording_duration(m, t.path().string(), 30, "web", "medium", 128).error(),
            "没有找到可用的屏幕");
  ScreenInfo primary;
  primary.id = 1;
  primary.is_primary = true;
  primary.width = 1920;
  primary.height = 1080;
  ScreenInfo other = primary;
  other.id = 2;
  other.is_primary = false;
  other.width = 1280;
  other.height = 720;
  ASSERT_TRUE(m.auto_select_screen({primary, other}).has_value());
  // Neither "sub" nor the file exists; the free space must still be found for such a path.
  auto e =
      calculate_recording_duration(m, (t / "sub" / "out.mp4").string(), 30, "web", "medium", 128);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->video_bitrate_bps, 4'976'640u);
  auto disk = brisko::fs::get_disk_space_info(t.path().string());
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(e->available_space_formatted.empty(), false);
  // Free space is read twice and other processes may write in between, hence the tolerance of 64
  // million bytes.
  EXPECT_NEAR(static_cast<double>(e->available_space_bytes), static_cast<double>(disk->available),
              64e6);
  ASSERT_TRUE(m.select_screen_by_id("2").has_value());
  e = calculate_recording_duration(m, t.path().string(), 30, "web", "medium", 128);
  // The selected screen now wins over the primary: 1280 x 720 x 30 x 0.08 = 2211840.
  EXPECT_EQ(e->video_bitrate_bps, 2'211'840u);
}
