/*
 * Records the monitor of one output device and sends each packet as a stereo frame dated from the
 * recording's start. create settles on a device, opens it and keeps the rate and channel count it
 * reports. run consumes the object and reads packets until it is stopped, a read fails or the
 * receiver is gone. Unlike the capturer for a single application, it sends nothing while the
 * device delivers nothing.
 */
#include "src/capture_recording/loopback/pulse_system_audio.h"

#include <cstring>

#include "foundation/log.h"
#include "platform/audio_devices/audio_devices.h"

namespace brisko::capture_recording::loopback {
namespace {

namespace ad = platform::audio_devices;
// The module name the system's logs have always used.
constexpr std::string_view kTarget = "recorder_lib::models::old_windows::wasapi_system_audio";
// How long one wait for device data lasts; the stop condition is checked between waits.
constexpr std::chrono::milliseconds kWait{1000};

}  // namespace

PulseSystemAudioCapturer::PulseSystemAudioCapturer(PulseSystemAudioCapturer&&) noexcept = default;
PulseSystemAudioCapturer& PulseSystemAudioCapturer::operator=(PulseSystemAudioCapturer&&) noexcept =
    default;
PulseSystemAudioCapturer::~PulseSystemAudioCapturer() {
  // A moved-from capturer has a null stream_, so only the object that holds the stream closes it
  // and logs.
  if (stream_) {
    stream_.reset();
    log::debug(kTarget, "🔊 WASAPI: 资源已清理");
  }
}

Result<PulseSystemAudioCapturer> PulseSystemAudioCapturer::create(
    media::Sender<media::TimestampedFrame> sender, std::chrono::system_clock::time_point start_time,
    CaptureStop stop, const std::optional<std::string>& device_id) {
  std::optional<std::string> device;
  if (!device_id) {
    log::debug(kTarget, "🔊 WASAPI: 使用默认音频输出设备（Loopback 模式）");
    auto def = ad::default_output_id();
    // Two separate failures: the lookup itself can fail, or it can succeed and report that there
    // is no default output.
    if (!def) return fail("获取默认音频输出设备失败: " + def.error());
    if (!*def) return fail("获取默认音频输出设备失败: no default output device");
    device = *def;
  } else {
    log::debug(kTarget, "🔊 WASAPI: 使用指定设备 ID: {}", *device_id);
    auto outputs = ad::list_output_devices();
    bool found = false;
    // If the devices cannot be listed, `found` stays false and the default output is used, just as
    // for an unknown id; only the logged reason differs.
    if (outputs) {
      for (const auto& d : *outputs) found = found || d.id == *device_id;
    }
    if (found) {
      device = *device_id;
    } else {
      log::warn(kTarget, "⚠️ WASAPI: 无法通过 ID 获取设备: {}，错误: {}", *device_id,
                outputs ? std::string("no such device") : outputs.error());
      log::warn(kTarget, "⚠️ WASAPI: 回退到默认设备");
      auto def = ad::default_output_id();
      if (!def) return fail("获取默认设备失败: " + def.error());
      if (!*def) return fail("获取默认设备失败: no default output device");
      device = *def;
    }
  }
  // No sample specification is requested, so the rate and channel count have to be read from the
  // opened stream.
  auto stream = ad::open_output_monitor(device, std::nullopt);
  if (!stream) return fail("初始化音频客户端失败: " + stream.error().text);

  PulseSystemAudioCapturer c;
  c.sender_ = std::move(sender);
  c.stop_ = std::move(stop);
  c.start_time_ = start_time;
  // The spec must be read before the stream is moved into c.stream_ below, which leaves *stream
  // null.
  c.sample_rate_ = (*stream)->spec().rate;
  c.channels_ = (*stream)->spec().channels;
  c.stream_ = std::move(*stream);
  log::debug(kTarget, "🔊 WASAPI: 音频格式: {}Hz, {} 通道, {} 位", c.sample_rate_, c.channels_, 32);
  log::debug(kTarget, "✅ WASAPI 系统音频捕获已启动");
  return c;
}

void PulseSystemAudioCapturer::run() && {
  // The local owns the stream for the length of this call, so the device is released on every way
  // out.
  PulseSystemAudioCapturer self = std::move(*this);
  LoopbackDelivery delivery(self.sender_, kTarget, "WASAPI", "🔊");
  delivery.start_loop();
  ad::Packet packet;
  while (!self.stop_.is_set()) {
    // A quiet device can delay the reaction to a stop by up to one wait, as the flags are tested
    // only between reads.
    const ad::ReadStatus status = self.stream_->read(packet, kWait);
    if (status == ad::ReadStatus::TimedOut) continue;
    if (status == ad::ReadStatus::Failed) {
      log::error(kTarget, "❌ WASAPI: 捕获音频包失败: 获取音频缓冲区失败: {}",
                 self.stream_->error());
      break;
    }
    const double timestamp = seconds_since(self.start_time_, packet.capture_time);
    if (timestamp < 0) {
      delivery.clock_behind(timestamp);
      continue;
    }
    // The span only views the packet's bytes, so it must be converted before the next read reuses
    // `packet`. For a stereo device, 3840 bytes are 960 floats or 480 sample frames.
    std::span<const float> samples(reinterpret_cast<const float*>(packet.bytes.data()),
                                   packet.bytes.size() / 4);
    media::FramePtr frame = stereo_frame_from_float(samples, self.channels_, self.sample_rate_,
                                                    media::seconds_to_us(timestamp));
    if (!frame) continue;
    if (!delivery.send(std::move(frame), timestamp, self.sample_rate_)) break;
  }
  // Also reached after a failed read or a closed channel; the stop line is then logged only if a
  // stop flag happens to be set as well.
  delivery.finish(self.stop_.is_set(), self.sample_rate_);
}

}  // namespace brisko::capture_recording::loopback
