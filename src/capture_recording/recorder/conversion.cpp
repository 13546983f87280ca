/*
 * Converts a finished MP4 recording to the requested container, points the summary at the result
 * and then deletes the MP4. Failures are logged and not returned, so the caller reads the outcome
 * from the summary's final_path.
 */
#include "src/capture_recording/recorder/conversion.h"

#include <filesystem>

#include "foundation/log.h"
#include "foundation/text.h"
#include "src/media_tools/mp4_convert/convert.h"

namespace brisko::capture_recording::recorder {
namespace fs = std::filesystem;
namespace mp4_convert = media_tools::mp4_convert;

namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";
}

void convert_after_recording(const EncoderConfig& config, RecordingSummary& summary) {
  if (text::lower(config.format) == "mp4") return;
  const std::string& mp4 = summary.mp4_path;
  log::info(kTarget, "🔄 开始格式转换: MP4 -> {}", text::upper(config.format));
  auto format = mp4_convert::parse_output_format(config.format);
  if (!format) {
    log::warn(kTarget, "⚠️ 不支持的输出格式: {}, 保持MP4格式", config.format);
    return;
  }
  auto converted = mp4_convert::convert_recording(
      mp4, *format, config.fps, std::string(resolution_info(config.resolution).label),
      config.program_folder);
  if (!converted) {
    log::error(kTarget, "❌ 格式转换失败: {}", converted.error());
    return;
  }
  log::debug(kTarget, "✅ 格式转换成功: {}", *converted);
  // Set before the deletion, so the summary names the converted file even when the MP4 cannot be
  // removed.
  summary.final_path = *converted;
  std::error_code ec;
  // fs::remove returns false without an error code when the file does not exist, so both results
  // are checked.
  if (!fs::remove(mp4, ec) || ec) {
    log::error(kTarget, "⚠️ 删除原始 MP4 文件失败: {}",
               ec ? ec.message() : "file not found");
    return;
  }
  log::debug(kTarget, "🗑️ 已删除原始 MP4 文件: {}", mp4);
}

}  // namespace brisko::capture_recording::recorder
