/*
 * Turns raw sample buffers into level events, one for each buffer received. Buffers enter through
 * a bounded channel and a detached thread takes them one at a time. Each is reduced to its peak in
 * dB, the peak goes into a window under its capture time, and the highest level in the window is
 * emitted. The loop owns the window, so no lock is needed. When the channel closes, the loop
 * returns and the thread ends.
 */
#include "src/audio_meter/audio_meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "foundation/log.h"
#include "foundation/threads.h"
#include "src/lib/typed_events/typed_events.h"

namespace brisko::audio_meter {
namespace {

constexpr std::string_view kTarget = "recorder_lib::audio_meter";
constexpr double kFloorDb = -96.0;

// Copies the bytes because a sample inside a byte buffer need not be aligned for T. The span must
// hold at least sizeof(T) bytes.
template <class T>
T load(std::span<const std::uint8_t> b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

}  // namespace

std::pair<media::Sender<media::AudioInputSamples>, media::Receiver<media::AudioInputSamples>>
audio_sample_channel() {
  return media::make_channel<media::AudioInputSamples>(kSampleChannelCapacity);
}

// Signed types are divided by their positive maximum, so the lowest value falls slightly below -1:
// I8 -128 gives about -1.008. Unsigned midpoints read about 0.5, not 0.
double read_sample_f64(media::DeviceSampleFormat format, std::span<const std::uint8_t> b) {
  using F = media::DeviceSampleFormat;
  switch (format) {
    case F::I8:
      return load<std::int8_t>(b) / 127.0;
    case F::I16:
      return load<std::int16_t>(b) / 32767.0;
    case F::I32:
      return load<std::int32_t>(b) / 2147483647.0;
    case F::I64:
      return static_cast<double>(load<std::int64_t>(b)) * std::ldexp(1.0, -63);
    case F::U8:
      return load<std::uint8_t>(b) / 255.0;
    case F::U16:
      return load<std::uint16_t>(b) / 65535.0;
    case F::U32:
      return load<std::uint32_t>(b) / 4294967295.0;
    case F::U64:
      return static_cast<double>(load<std::uint64_t>(b)) * std::ldexp(1.0, -64);
    case F::F32:
      return load<float>(b);
    case F::F64:
      return load<double>(b);
  }
  return 0.0;
}

double buffer_level(const media::AudioInputSamples& s) {
  const std::size_t size = media::bytes_per_sample(s.format);
  if (s.data.size() < size) return kFloorDb;
  std::uint32_t peak = 0;
  // Samples of all channels count alike, and an incomplete sample at the end is ignored.
  for (std::size_t i = 0; i + size <= s.data.size(); i += size) {
    double v = read_sample_f64(s.format, std::span(s.data).subspan(i, size)) * 32768.0;
    // Must come before the cast: clamp lets NaN through, and converting NaN to an integer is
    // undefined.
    if (std::isnan(v)) v = 0;
    v = std::clamp(v, -32768.0, 32767.0);
    const auto i16 = static_cast<std::int32_t>(v);  // truncated toward zero
    peak = std::max(peak, static_cast<std::uint32_t>(std::abs(i16)));
  }
  if (peak == 0) return kFloorDb;
  // A sample of 0.5 becomes 16384 and reads -6.02 dB. A peak of 32768 would come out just above 0,
  // so the clamp is needed.
  return std::clamp(20.0 * std::log10(peak / 32767.0), kFloorDb, 0.0);
}

// Keeps levels_ and by_level_ holding the same levels, one per instant, while times_ keeps arrival
// order and may repeat an instant.
void PeakWindow::push(media::Instant at, double level) {
  if (auto it = levels_.find(at); it != levels_.end()) {
    // Erasing through the iterator removes one entry; erasing by value would drop every equal
    // level.
    by_level_.erase(by_level_.find(it->second));
    it->second = level;
  } else {
    levels_.emplace(at, level);
  }
  by_level_.insert(level);
  times_.push_back(at);
  while (times_.size() >= 2) {
    const media::Instant newest = times_.back(), oldest = times_.front();
    if (newest < oldest) break;
    const auto diff = newest.to_duration() - oldest.to_duration();
    if (diff <= kWindow) break;
    // An instant pushed twice stands twice in times_ but once in levels_, so its second removal
    // finds nothing.
    if (auto it = levels_.find(oldest); it != levels_.end()) {
      by_level_.erase(by_level_.find(it->second));
      levels_.erase(it);
    }
    times_.pop_front();
  }
}

double PeakWindow::max() const {
  return by_level_.empty() ? kFloorDb : *by_level_.rbegin();
}

void run_audio_meter(media::Receiver<media::AudioInputSamples> receiver, PeakWindow window) {
  while (auto samples = receiver.recv()) {
    log::debug(kTarget, "📊 Audio meter received samples: {} bytes, format: {}",
               samples->data.size(), media::short_name(samples->format));
    const double level = buffer_level(*samples);
    log::debug(kTarget, "🔊 Calculated audio level: {} dB", level);
    window.push(samples->info.capture, level);
    const double max = window.max();
    log::debug(kTarget, "📈 Time window max level: {} dB", max);
    const lib::AudioInputLevelChange event{max};
    if (auto sent = lib::emit_named(lib::AudioInputLevelChange::event_name(), event.payload());
        sent) {
      log::debug(kTarget, "✅ Audio level event sent successfully: {} dB", max);
    } else {
      log::error(kTarget, "❌ Failed to emit audio level event: {}", sent.error());
    }
  }
}

void spawn_audio_meter(media::Receiver<media::AudioInputSamples> receiver) {
  threads::start("level-meter", [r = std::move(receiver)]() mutable {
    run_audio_meter(std::move(r), PeakWindow{});
  }).detach();
}

}  // namespace brisko::audio_meter
