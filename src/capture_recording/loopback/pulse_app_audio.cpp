/*
 * Records what one process plays by opening a capture on its playing streams, adding their samples
 * together and sending the sum as stereo frames. create sets up the change watch and does a first
 * scan. run then loops: it rescans when the watch reports a change, reads the streams into their
 * pending buffers and mixes these into the longest one. While no capture is open, the loop sends
 * zeros covering the time since the last sound ended.
 */
#include "src/capture_recording/loopback/pulse_app_audio.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "foundation/log.h"
#include "platform/audio_devices/audio_devices.h"

namespace brisko::capture_recording::loopback {
namespace {

namespace ad = platform::audio_devices;
// The module name the system's logs have always used.
constexpr std::string_view kTarget = "recorder_lib::models::old_windows::wasapi_app_audio";
// One wait for data lasts at most this long, so several streams are served in turn and the
// stop condition is seen quickly.
constexpr std::chrono::milliseconds kPoll{10};
// Without any stream of the application, silence is sent in steps of this length (as a device
// that plays nothing would deliver it), so the recording keeps its sound track and timeline.
constexpr std::chrono::milliseconds kIdleStep{10};

}  // namespace

// The moves and the destructor are defined here because the header only declares CaptureStream and
// ChangeWatch, and unique_ptr needs the complete types to delete them.
PulseAppAudioCapturer::PulseAppAudioCapturer(PulseAppAudioCapturer&&) noexcept = default;
PulseAppAudioCapturer& PulseAppAudioCapturer::operator=(PulseAppAudioCapturer&&) noexcept = default;
PulseAppAudioCapturer::~PulseAppAudioCapturer() {
  // A moved-from capturer has a null watch_, so the clean-up and its log line happen once, in the
  // object that ended up with the resources.
  if (watch_) {
    captures_.clear();
    watch_.reset();
    log::debug(kTarget, "🎵 WASAPI 应用音频: 资源已清理");
  }
}

Result<PulseAppAudioCapturer> PulseAppAudioCapturer::create(
    media::Sender<media::TimestampedFrame> sender, std::chrono::system_clock::time_point start_time,
    CaptureStop stop, std::uint32_t process_id, bool include_tree) {
  // On Linux nearly every process descends from process 1, so with include_tree it would stand for
  // almost the whole system rather than one application.
  if (process_id == 0 || process_id == 1) return fail("激活音频接口失败: invalid process id");
  auto watch = ad::watch_changes();
  if (!watch) return fail("激活音频接口失败: " + watch.error());
  PulseAppAudioCapturer c;
  c.sender_ = std::move(sender);
  c.stop_ = std::move(stop);
  c.start_time_ = start_time;
  c.process_id_ = process_id;
  c.include_tree_ = include_tree;
  c.watch_ = std::move(*watch);
  log::debug(
      kTarget,
      "🎵 WASAPI 应用音频 (Process Loopback): 格式: {}Hz, {} 通道, {} 位 (IEEE Float), PID={}",
      kSampleRate, kChannels, 32, process_id);
  // The watch already exists at this point, so a stream that opens during the first scan can still
  // be reported as a change. Finding no stream is not an error; run sends silence until one
  // appears.
  c.rescan();
  log::debug(kTarget, "✅ WASAPI 应用音频捕获已启动 (Process Loopback): PID={}, 包含子进程={}",
             process_id, include_tree ? "true" : "false");
  return c;
}

// Only adds captures; ended ones are removed in run. If the streams cannot be listed, the open
// captures stay as they are until the next change triggers another scan.
void PulseAppAudioCapturer::rescan() {
  auto streams = ad::list_playing_streams();
  if (!streams) return;
  // Worked out again on every scan, so that child processes started since the last one are
  // included.
  const auto tree = ad::process_tree(process_id_, include_tree_);
  const std::set<std::uint32_t> pids(tree.begin(), tree.end());
  for (const auto& s : *streams) {
    // Skipping indexes already in captures_ matters: opening such a stream again would replace a
    // capture that is still being read.
    if (!s.process_id || !pids.contains(*s.process_id) || captures_.contains(s.index)) continue;
    // Every stream is requested in the same format, rate and channel count, which is what lets run
    // add them sample by sample.
    auto stream = ad::open_playing_stream(
        s.index, ad::SampleSpec{ad::SampleFormat::F32, kSampleRate, kChannels});
    if (!stream) {
      log::debug(kTarget, "🎵 WASAPI 应用音频: 无法捕获流 {}: {}", s.index, stream.error().text);
      continue;
    }
    log::debug(kTarget, "🎵 WASAPI 应用音频: 捕获流 {} (PID={})", s.index, *s.process_id);
    captures_[s.index].stream = std::move(*stream);
  }
}

void PulseAppAudioCapturer::run() && {
  // Moving into a local ties the resources to this call: they are released when run returns, and
  // not when the caller's object dies. `delivery` refers to self.sender_, so it has to be declared
  // after `self`.
  PulseAppAudioCapturer self = std::move(*this);
  LoopbackDelivery delivery(self.sender_, kTarget, "WASAPI 应用音频", "🎵");
  delivery.start_loop();
  bool channel_open = true;
  // End of the sound sent so far (or of the silence that stands for it), in seconds since the
  // start instant.
  std::optional<double> sent_until;
  auto send = [&](media::FramePtr frame, double timestamp) {
    if (!delivery.send(std::move(frame), timestamp, kSampleRate)) return false;
    sent_until = delivery.sent_until();
    return true;
  };
  while (channel_open && !self.stop_.is_set()) {
    if (self.captures_.empty()) {
      // This wait also paces the idle loop; without it the loop would spin while the application
      // plays nothing.
      if (self.watch_->wait_for_change(kIdleStep)) self.rescan();
      if (!self.captures_.empty()) continue;
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now() - self.start_time_)
              .count();
      // Silence begins where the last sent sound ended, so no gap is left: with sound sent up to
      // 2.00 and the clock at 2.50, 24000 zero sample frames are stamped 2.00. If the clock is
      // behind that end, the count is held at 0.
      const double from = sent_until.value_or(now);
      const auto samples = static_cast<std::size_t>(std::max(0.0, now - from) * kSampleRate);
      // The first idle pass has nothing to continue from, so it only notes the current time as the
      // point where silence starts.
      if (!sent_until || samples == 0) {
        sent_until = from;
        continue;
      }
      std::vector<float> zeros(samples * kChannels, 0.0f);
      media::FramePtr frame =
          stereo_frame_from_float(zeros, kChannels, kSampleRate, media::seconds_to_us(from), true);
      if (frame && !send(std::move(frame), from)) channel_open = false;
      continue;
    }
    // A zero wait only polls, so checking for changes does not delay the reading of open streams.
    if (self.watch_->wait_for_change(std::chrono::milliseconds(0))) self.rescan();

    // Collect what every stream has; the first one waits a little for data.
    bool first = true;
    for (auto it = self.captures_.begin(); it != self.captures_.end();) {
      ad::Packet packet;
      bool gone = false;
      auto timeout = first ? kPoll : std::chrono::milliseconds(0);
      first = false;
      while (true) {
        const auto status = it->second.stream->read(packet, timeout);
        // After the first packet the rest is read without waiting, so the inner loop ends as soon
        // as the stream has nothing more ready.
        timeout = std::chrono::milliseconds(0);
        if (status == ad::ReadStatus::TimedOut) break;
        if (status == ad::ReadStatus::Failed) {
          gone = true;  // the stream ended (the application closed it or went away)
          break;
        }
        // Keeps the time of the first sample of the run, as that becomes the frame's timestamp;
        // later packets only extend the run.
        if (it->second.pending.empty()) it->second.first_capture_time = packet.capture_time;
        const auto* f = reinterpret_cast<const float*>(packet.bytes.data());
        it->second.pending.insert(it->second.pending.end(), f, f + packet.bytes.size() / 4);
      }
      // An ended stream that still holds samples is kept for now, so that they are mixed and sent
      // before a later pass erases it.
      if (gone && it->second.pending.empty()) {
        log::debug(kTarget, "🎵 WASAPI 应用音频: 流 {} 已结束", it->first);
        it = self.captures_.erase(it);
      } else {
        ++it;
      }
    }

    // Send the longest pending run, with the other streams' samples added in.
    auto lead = std::max_element(self.captures_.begin(), self.captures_.end(),
                                 [](const auto& a, const auto& b) {
                                   return a.second.pending.size() < b.second.pending.size();
                                 });
    // Reached with no lead when the last capture was just erased, or with an empty one when no
    // stream had data in this round.
    if (lead == self.captures_.end() || lead->second.pending.empty()) continue;
    std::vector<float> mix = std::move(lead->second.pending);
    lead->second.pending.clear();
    const auto capture_time = lead->second.first_capture_time;
    for (auto& [index, capture] : self.captures_) {
      if (index == lead->first || capture.pending.empty()) continue;
      // The lead is the longest run, so `n` is the whole of the other one and nothing stays
      // pending. With 960 floats in the lead and 480 in another stream, the first 480 are summed
      // and the rest are the lead's alone.
      const std::size_t n = std::min(mix.size(), capture.pending.size());
      for (std::size_t i = 0; i < n; ++i) mix[i] += capture.pending[i];
      capture.pending.erase(capture.pending.begin(),
                            capture.pending.begin() + static_cast<long>(n));
    }
    const double timestamp = seconds_since(self.start_time_, capture_time);
    // The samples have already left the pending buffers, so skipping here discards them for good.
    if (timestamp < 0) {
      delivery.clock_behind(timestamp);
      continue;
    }
    media::FramePtr frame =
        stereo_frame_from_float(mix, kChannels, kSampleRate, media::seconds_to_us(timestamp));
    if (!frame) continue;
    if (!send(std::move(frame), timestamp)) channel_open = false;
  }
  delivery.finish(self.stop_.is_set(), kSampleRate);
}

}  // namespace brisko::capture_recording::loopback
