/*
 * Estimates how long a recording can run before the free space of a volume is used up.
 * calculate_recording_duration collects the free space and the screen size, then passes them to
 * estimate_recording_duration, which does the arithmetic without touching disk or screens. A
 * nominal video rate is derived from pixels, frame rate and quality, then halved for variable-rate
 * presets. The reported bitrates are nominal, while file size and duration follow the halved rate
 * plus audio.
 */
#include "src/capture_recording/params/duration_estimate.h"

#include <cmath>
#include <limits>

#include "foundation/log.h"
#include "libs/brisko-fs/commands.h"
#include "src/capture_recording/resolution/encoding_choices.h"
#include "src/screens/manager.h"

namespace brisko::capture_recording {

namespace {
constexpr std::string_view kEstimateLogTarget = "recorder_lib::windows";

// A double as an unsigned 64-bit count: truncated, negative (and NaN) as 0, saturating.
uint64_t to_u64(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(v > 0)) return 0;
  // This is 2^64, the first value that does not fit; casting it or anything larger would be
  // undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Compares against the room left above b, because testing a + b itself would already have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
}  // namespace

std::string format_duration_text(uint64_t seconds) {
  if (seconds == 0) return "0秒";
  const uint64_t h = seconds / 3600;
  const uint64_t m = (seconds % 3600) / 60;
  const uint64_t s = seconds % 60;
  std::string out;
  // Parts that are zero are left out: 3601 seconds has no full minute and gives "1小时1秒".
  if (seconds >= 3600) out += fmt::format("{}小时", h);
  if (seconds % 3600 >= 60) out += fmt::format("{}分钟", m);
  if (s != 0 || out.empty()) out += fmt::format("{}秒", s);
  return out;
}

RecordingDurationEstimate estimate_recording_duration(const EstimateRequest& r) {
  // Bits per pixel and frame, tuned at 30 frames per second.
  const auto quality = find_quality(r.quality);
  if (!quality) {
    log::warn(kEstimateLogTarget, "未知的质量等级: {}, 使用默认值: web (0.08 bpp)", r.quality);
  }
  const double bpp = quality_info(quality.value_or(kDefaultQuality)).bits_per_pixel;

  // Frames beyond 30 per second cost 60 % of a frame each: the encoder predicts them well.
  const float factor = std::max(static_cast<float>(r.frame_rate) - 30.0f, 0.0f) * 0.6f + 30.0f;
  // Multiplied as doubles, since the product of two 32-bit edges can exceed 32 bits.
  const double pixels = static_cast<double>(r.width) * static_cast<double>(r.height);
  // 1920x1080 at 60 frames and 0.08 bits: (60 - 30) x 0.6 + 30 = 48, and 48 x 2073600 x 0.08 =
  // 7962624. Rates below 30 count as 30.
  const uint64_t nominal = to_u64(static_cast<double>(factor) * pixels * bpp);

  const auto preset = find_preset(r.preset);
  if (!preset) {
    log::warn(kEstimateLogTarget, "未知的编码预设: {}, 使用默认值: medium (VBR 50%)", r.preset);
  }
  const std::string mode =
      preset.value_or(kDefaultPreset) == EncoderPreset::Ultrafast ? "CBR" : "VBR";
  // Variable-rate encoding of screen content spends about half the nominal rate.
  const uint64_t effective = mode == "VBR" ? to_u64(static_cast<double>(nominal) * 0.5) : nominal;
  // Widened before multiplying, so the largest 32-bit value times 1000 still fits.
  const uint64_t audio = static_cast<uint64_t>(r.audio_bitrate_kbps) * 1000;
  const uint64_t effective_total = saturating_add(effective, audio);

  RecordingDurationEstimate e;
  e.available_space_bytes = r.available_bytes;
  e.available_space_formatted = r.available_formatted;
  e.video_bitrate_bps = nominal;
  e.video_bitrate_mbps = static_cast<double>(nominal) / 1'000'000.0;
  e.audio_bitrate_bps = audio;
  e.total_bitrate_bps = saturating_add(nominal, audio);
  e.total_bitrate_mbps = static_cast<double>(e.total_bitrate_bps) / 1'000'000.0;
  e.size_per_second_bytes = effective_total / 8;
  e.size_per_second_mb = static_cast<double>(e.size_per_second_bytes) / 1'048'576.0;
  // Fewer than 8 bits per second would make the byte rate 0, so the division is skipped and the
  // duration is 0.
  e.duration_seconds = effective_total < 8 ? 0 : r.available_bytes / e.size_per_second_bytes;
  e.duration_formatted = format_duration_text(e.duration_seconds);
  e.encoding_mode = mode;
  if (mode == "VBR") e.vbr_efficiency = 0.5;
  return e;
}

Result<RecordingDurationEstimate> calculate_recording_duration(
    screens::ScreenManager& manager, const std::string& output_path, uint32_t frame_rate,
    const std::string& quality, const std::string& preset, uint32_t audio_bitrate) {
  auto disk = fs::get_disk_space_info(output_path);
  if (!disk) return fail("获取磁盘空间信息失败: " + disk.error());
  // Kept in a local variable because `screen` is a pointer obtained from it and is used until the
  // request is filled.
  const auto state = manager.get_state();
  const screens::ScreenInfo* screen = screens::selected_or_primary(state);
  if (screen == nullptr) return fail("没有找到可用的屏幕");
  log::debug(kEstimateLogTarget, "📺 使用屏幕分辨率: {}x{} (屏幕: {})", screen->width,
             screen->height, screen->name);
  EstimateRequest request;
  request.available_bytes = disk->available;
  request.available_formatted = disk->available_formatted;
  request.width = screen->width;
  request.height = screen->height;
  request.frame_rate = frame_rate;
  request.quality = quality;
  request.preset = preset;
  request.audio_bitrate_kbps = audio_bitrate;
  return estimate_recording_duration(request);
}

}  // namespace brisko::capture_recording
