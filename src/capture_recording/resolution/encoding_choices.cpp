/*
 * Both lookups run over two constant tables: from an enum value to its row by position, and from a
 * settings' text to its enum value by a linear scan. The public functions only pick the table for
 * the shared templates.
 */
#include "src/capture_recording/resolution/encoding_choices.h"

#include <array>

namespace brisko::capture_recording {
namespace {

using Q = VideoQuality;
// Rows must stand in the enum's order, since entry() indexes by the enum's number: Web is 2, so
// its row is third.
constexpr std::array<QualityInfo, 4> kQualities{{
    {Q::Minimal, "minimal", 0.30},
    {Q::Social, "social", 0.15},
    {Q::Web, "web", 0.08},
    {Q::Potato, "potato", 0.04},
}};

using P = EncoderPreset;
constexpr std::array<PresetInfo, 3> kPresets{{
    {P::Slow, "slow", "slow (高质量，慢速)"},
    {P::Medium, "medium", "medium (平衡)"},
    {P::Ultrafast, "ultrafast", "ultrafast (快速，低延迟)"},
}};

template <class Table, class E>
const auto& entry(const Table& table, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < table.size() ? table[index] : table.back();
}

// decltype of the row's value member gives the plain enum type, so one template serves both
// tables.
template <class Table>
auto find(const Table& table, std::string_view text)
    -> std::optional<decltype(table.front().value)> {
  for (const auto& info : table) {
    if (text == info.name) return info.value;
  }
  return std::nullopt;
}

}  // namespace

const QualityInfo& quality_info(VideoQuality q) {
  return entry(kQualities, q);
}

const PresetInfo& preset_info(EncoderPreset p) {
  return entry(kPresets, p);
}

std::optional<VideoQuality> find_quality(std::string_view text) {
  return find(kQualities, text);
}

std::optional<EncoderPreset> find_preset(std::string_view text) {
  return find(kPresets, text);
}

}  // namespace brisko::capture_recording
