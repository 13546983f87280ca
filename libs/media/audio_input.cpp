/*
 * Decides which microphones are offered and in which format, and captures one of them on a feed
 * thread. Enumerated devices become handles with format ranges, one range is chosen per device,
 * and init() takes its device from the resulting map. The feed thread goes from capturing to
 * stopped to ended; other threads reach it through its control channel and get buffers or replies
 * back through channels. One watcher thread, shared by the feeds under a user count, raises an
 * atomic generation when the default microphone changes, and each feed compares it with the value
 * it last saw.
 */
#include "libs/media/audio_input.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "foundation/log.h"
#include "foundation/threads.h"
#include "platform/audio_devices/audio_devices.h"

namespace brisko::media {
namespace {

namespace ad = platform::audio_devices;
constexpr std::string_view kTarget = "ravo_media::feeds::audio_input";
// A lost device is tried this many times, a second apart, before capture stops.
constexpr std::uint32_t kMaxLossFailures = 5;
constexpr std::chrono::seconds kRetryPause{1};
// One wait for a buffer; control messages and the default-device flag are looked at between.
constexpr std::chrono::milliseconds kReadWait{100};
// A stopped feed looks at its control channel this often.
constexpr std::chrono::seconds kStoppedPoll{5};
// The watcher looks at the default microphone this often (and at once on a device event).
constexpr std::chrono::milliseconds kWatchPoll{500};

// A format without a counterpart gives none; to_handle then leaves the native range out and offers
// 32-bit float alone.
std::optional<DeviceSampleFormat> from_device(ad::SampleFormat f) {
  switch (f) {
    case ad::SampleFormat::U8:
      return DeviceSampleFormat::U8;
    case ad::SampleFormat::S16:
      return DeviceSampleFormat::I16;
    case ad::SampleFormat::S32:
      return DeviceSampleFormat::I32;
    case ad::SampleFormat::F32:
      return DeviceSampleFormat::F32;
    default:
      return std::nullopt;
  }
}

// Each range has the device's one rate as both minimum and maximum. A 16-bit stereo device at
// 48000 Hz yields I16 and F32, both 48000-48000, and choose_input_config takes F32 because it is
// wider.
InputDeviceHandle to_handle(const ad::InputDevice& d) {
  InputDeviceHandle h;
  h.id = d.id;
  if (!d.name.empty()) h.name = d.name;
  std::vector<InputConfigRange> ranges;
  // The device's own format first; the server also delivers 32-bit float at the same rate.
  if (auto native = from_device(d.spec.format)) {
    ranges.push_back({d.spec.channels, d.spec.rate, d.spec.rate, std::nullopt, *native});
  }
  if (d.spec.format != ad::SampleFormat::F32) {
    ranges.push_back(
        {d.spec.channels, d.spec.rate, d.spec.rate, std::nullopt, DeviceSampleFormat::F32});
  }
  h.ranges = ranges;
  return h;
}

ad::SampleFormat to_device(DeviceSampleFormat f) {
  return f == DeviceSampleFormat::F32 ? ad::SampleFormat::F32 : ad::SampleFormat::S16;
}

// Watcher state: one thread while feeds run; the generation only grows.
std::atomic<std::uint64_t> g_generation{0};
// Guards g_listener_users, g_listener_stop and g_listener_thread (not g_generation, an atomic).
std::mutex g_listener_mutex;
// Feeds that have called start_default_mic_listener() and not yet stop_default_mic_listener().
int g_listener_users = 0;
// A new flag is made for each watcher thread, and the thread holds its own reference, so replacing
// the flag for a later watcher leaves the earlier one still told to stop.
std::shared_ptr<std::atomic<bool>> g_listener_stop;
// Never destroyed: the watcher may still be running when the process exits.
std::thread& g_listener_thread = *new std::thread();

// Compares the default microphone's id with the last one seen and raises the generation on a
// difference. The id read before the loop is the baseline and counts as no change. If that read
// finds nothing, the first id found later does count as one.
void default_mic_listener(std::shared_ptr<std::atomic<bool>> stop) {
  auto watch = ad::watch_changes();
  if (!watch) {
    log::error(kTarget, "❌ 麦克风监听器：创建设备枚举器失败: {}", watch.error());
    return;
  }
  auto read = [] {
    auto id = ad::default_input_id();
    return id && *id ? **id : std::string();
  };
  std::string current = read();
  log::warn(kTarget, "✅ 麦克风设备监听器已启动（轮询模式），初始设备: {}",
            current.empty() ? "未知" : current);
  std::uint32_t polls = 0;
  while (!stop->load()) {
    (*watch)->wait_for_change(kWatchPoll);
    // The stop may have come during the wait; leaving here saves another device query.
    if (stop->load()) break;
    // On every 20th pass, so about every 10 seconds while no device event cuts the 500 ms waits
    // short.
    if ((polls + 1) % 20 == 0) log::debug(kTarget, "💓 麦克风监听器心跳: 正在监听设备变更...");
    ++polls;
    auto id = ad::default_input_id();
    // A failed query is not the same as "no default": the last id is kept and the next pass asks
    // again.
    if (!id) continue;
    if (!*id) {
      // Clearing the id below makes a lasting absence count once; later passes find it already
      // empty and stay quiet.
      if (!current.empty()) {
        log::warn(kTarget,
                  "⚠️ 无法获取默认麦克风设备（可能所有设备都断开）");
        g_generation.fetch_add(1);
        current.clear();
      }
      continue;
    }
    if (**id == current) continue;
    log::warn(kTarget, "🎤 检测到默认麦克风设备变更！");
    log::warn(kTarget, "   旧设备: {}", current.empty() ? "未知" : current);
    log::warn(kTarget, "   新设备: {}", **id);
    g_generation.fetch_add(1);
    log::warn(kTarget, "   ✅ 已设置设备变更标志");
    current = **id;
  }
  log::warn(kTarget, "✅ 麦克风设备监听器已停止");
}

// Keeps the first two samples of each interleaved frame. With six channels of 4-byte samples a
// frame is 24 bytes, so 2400 bytes are 100 frames and become 800 bytes. Bytes after the last whole
// frame are dropped. Needs at least two channels, or the copy would reach past the frame.
void cut_channels(AudioInputSamples& s, std::uint16_t channels) {
  const std::size_t bps = bytes_per_sample(s.format);
  const std::size_t frame = bps * channels;
  const std::size_t frames = s.data.size() / frame;
  std::vector<std::uint8_t> out(frames * 2 * bps);
  for (std::size_t f = 0; f < frames; ++f) {
    std::copy_n(s.data.begin() + static_cast<long>(f * frame), 2 * bps,
                out.begin() + static_cast<long>(f * 2 * bps));
  }
  s.data = std::move(out);
}

// The state machine of one feed. It is built and run on the feed's own thread and its fields are
// touched there alone, so they need no lock; other threads talk to it through control_ and the
// subscriber channels.
class FeedThread {
 public:
  FeedThread(InputDeviceHandle device, InputConfig config, Receiver<AudioInputControl> control)
      : device_(std::move(device)), config_(config), control_(std::move(control)) {}

  // The generation is read at the start, so changes from before this feed do not stop it. At the
  // end the subscribers go first: stopping the watcher may join its thread, and the receivers
  // should see their channels close without waiting for that.
  void run() {
    log::debug(kTarget, "Starting audio capture with device: {}, config: {}",
               device_.name.value_or("Unknown"), to_string(config_));
    start_default_mic_listener();
    seen_generation_ = default_mic_generation();
    run_states();
    subscribers_.clear();
    stream_.reset();
    stop_default_mic_listener();
  }

 private:
  // What run_states() does next. Build leads to Stopped or End and Stopped leads to End, so a
  // stopped feed does not capture again.
  enum class Next { Build, Stopped, End };

  void run_states() {
    Next next = Next::Build;
    while (next != Next::End) {
      next = next == Next::Build ? build_and_run() : stopped();
    }
  }

  // Handles one control message; false when the thread must end.
  enum class Control { None, Handled, SwitchedAway, End };
  // Takes at most one message and does not wait for one. None means the channel was empty, Handled
  // that the stream may go on, SwitchedAway that stream_ is now null and must be reopened, End
  // that the thread must finish, on a Shutdown or a channel that can deliver nothing more.
  Control take_control() {
    AudioInputControl msg;
    const RecvStatus status = control_.try_recv(msg);
    if (status == RecvStatus::Empty) return Control::None;
    if (status != RecvStatus::Received) {
      log::warn(kTarget, "Control receiver is unreachable! Shutting down audio capture");
      return Control::End;
    }
    if (std::holds_alternative<Shutdown>(msg)) {
      log::debug(kTarget, "Received shutdown signal for audio capture");
      return Control::End;
    }
    if (auto* attach = std::get_if<AttachSender>(&msg)) {
      subscribers_.push_back(std::move(attach->sender));
      log::debug(kTarget, "New audio sender attached");
      return Control::Handled;
    }
    auto& sw = std::get<SwitchDevice>(msg);
    // The device already in use: the running stream is left alone and the current configuration is
    // the answer. A device without a name does not match here.
    if (device_.name && *device_.name == sw.name) {
      SwitchReply reply = config_;
      (void)sw.reply.try_send(reply);
      return Control::Handled;
    }
    log::debug(kTarget, "Switching audio device to: {}", sw.name);
    // The old stream is closed before the new device is looked up. If the name is unknown, device_
    // and config_ stay as they were, and the caller reopens the old device.
    stream_.reset();
    InputDeviceMap map = list_input_devices();
    if (auto entry = map.take(sw.name)) {
      device_ = std::move(entry->device);
      config_ = entry->config;
      // Sent before the device is opened, so this reply means "found and chosen", not "capturing".
      SwitchReply reply = config_;
      (void)sw.reply.try_send(reply);
    } else {
      log::error(kTarget, "Failed to find audio device: {}", sw.name);
      SwitchReply reply = AudioInputError{AudioInputError::Kind::DeviceUnreachable, sw.name};
      (void)sw.reply.try_send(reply);
    }
    // Returned for a found and an unknown name alike, since the stream is closed in both cases.
    return Control::SwitchedAway;
  }

  // Waits `pause` while still answering control messages; false when the thread must end.
  bool pause_with_control(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
      const Control c = take_control();
      if (c == Control::End) return false;
      // Sleeps only when nothing was waiting, so queued messages are handled back to back. A
      // switch made here takes effect at the next open, after the pause has run out.
      if (c == Control::None) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The outer loop opens the stream from the current device_ and config_, the inner one reads it.
  // Leaving the inner loop with break means "open again"; a return ends capture or the thread.
  Next build_and_run() {
    bool loss_warned = false;
    while (true) {
      log::debug(kTarget, "Building input stream with config: {}", to_string(config_));
      auto stream = ad::open_input(
          device_.id, ad::SampleSpec{to_device(config_.sample_format), config_.sample_rate,
                                     static_cast<std::uint8_t>(config_.channels)});
      if (!stream) {
        const std::string& text = stream.error().text;
        // Only a lost device counts towards the limit. Other open errors are logged and retried
        // after each pause for as long as they last.
        const bool lost = stream.error().kind == ad::DeviceErrorKind::DeviceGone;
        if (lost) {
          if (!loss_warned) {
            log::warn(kTarget, "⚠️ 麦克风设备已断开");
            log::warn(kTarget, "   录制将继续，但不包含麦克风音频");
            log::warn(kTarget, "   如需恢复麦克风，请停止并重新开始录制");
            loss_warned = true;
          }
          // Five attempts have four pauses between them, so a device that stays away is given up
          // about four seconds after the first failed open.
          if (++loss_failures_ >= kMaxLossFailures) {
            log::warn(kTarget,
                      "⚠️ 麦克风设备持续断开（{}次失败），停止麦克风捕获",
                      loss_failures_);
            log::warn(kTarget, "   视频录制将继续，但不包含麦克风音频");
            return Next::Stopped;
          }
        } else {
          log::error(kTarget, "Failed to build audio input stream: {}", text);
        }
        if (!pause_with_control(kRetryPause)) return Next::End;
        continue;
      }
      // A successful open ends the run of failures; the next loss starts again at one and warns
      // again.
      loss_failures_ = 0;
      stream_ = std::move(*stream);
      loss_warned = false;
      // Running.
      while (true) {
        // Any change of the default counts, even when this feed records another microphone.
        // Checked ahead of the read, so it is noticed within about one 100 ms wait.
        if (default_mic_generation() != seen_generation_) {
          log::warn(kTarget, "🎤 检测到麦克风设备变更");
          log::warn(kTarget, "   由于不同麦克风的参数（采样率、通道数等）可能不同");
          log::warn(kTarget, "   停止麦克风捕获，视频录制将继续");
          log::warn(kTarget, "   如需恢复麦克风，请停止并重新开始录制");
          seen_generation_ = default_mic_generation();
          // Releases the device now; the thread may stay in stopped() for a long time.
          stream_.reset();
          return Next::Stopped;
        }
        const Control c = take_control();
        if (c == Control::End) return Next::End;
        // stream_ is null after a switch, so the read below must not be reached.
        if (c == Control::SwitchedAway) break;  // rebuild on the (new) device
        ad::Packet packet;
        const ad::ReadStatus status = stream_->read(packet, kReadWait);
        if (status == ad::ReadStatus::TimedOut) continue;
        // Reopened at once and not counted as a failure. If the device is really gone, the open
        // reports that and the counting starts there.
        if (status == ad::ReadStatus::Failed) {
          log::error(kTarget, "❌ Failed to capture audio samples: {}", stream_->error());
          stream_.reset();
          break;
        }
        forward(std::move(packet));
      }
    }
  }

  // Turns a packet into samples stamped with its capture time and the present steady-clock time,
  // then offers them to each subscriber. A failed send marks the subscriber for removal after the
  // loop, so the indices stay valid while sending.
  void forward(ad::Packet packet) {
    AudioInputSamples samples;
    samples.data = std::move(packet.bytes);
    samples.format = config_.sample_format;
    samples.info.capture = Instant::from(packet.capture_time);
    samples.info.callback = Instant::from(std::chrono::steady_clock::now().time_since_epoch());
    if (log::enabled(log::Level::Debug)) {
      log::debug(kTarget, "📊 Received audio data from stream: {} bytes, format: {}, channels: {}",
                 samples.data.size(), short_name(samples.format), config_.channels);
    }
    // The device was opened with its full channel count, so config_.channels still describes the
    // packet's frames here; after the cut the samples hold two channels.
    if (config_.channels > 2) cut_channels(samples, config_.channels);
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
      if (!subscribers_[i].send(samples)) {
        log::warn(kTarget, "❌ Audio sender {} disconnected, error: receiver dropped", i);
        gone.push_back(i);
      }
    }
    if (!gone.empty()) {
      log::warn(kTarget, "🗑️ Removing {} disconnected audio senders: [{}]", gone.size(),
                fmt::join(gone, ", "));
      // Each gone entry is overwritten by the last one, from the highest index down. With four
      // senders and 0 and 2 gone, 3 moves into slot 2, then into slot 0, leaving 3 and 1. Going
      // upwards could move a gone sender into a lower slot and then index past the end. The
      // subscribers' order is not kept.
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        subscribers_[*it] = std::move(subscribers_.back());
        subscribers_.pop_back();
      }
    }
  }

  // Stays until a Shutdown or a closed channel, because the handles' owners may still send. Other
  // messages are taken and dropped.
  Next stopped() {
    // Capture has ended for good: subscribers are let go so their threads end and the mix goes
    // on without this microphone.
    subscribers_.clear();
    while (true) {
      const auto until = std::chrono::steady_clock::now() + kStoppedPoll;
      while (std::chrono::steady_clock::now() < until) {
        // Declared inside the loop so that a dropped message is destroyed on each pass together
        // with the sender it carries. That closes the channel of a late subscriber or of a waiting
        // switch request.
        AudioInputControl msg;
        const RecvStatus status = control_.try_recv(msg);
        if (status == RecvStatus::Received) {
          if (std::holds_alternative<Shutdown>(msg)) {
            log::debug(kTarget, "Received shutdown signal for audio capture");
            return Next::End;
          }
          continue;  // dropped: a waiting requester sees its channel close
        }
        if (status == RecvStatus::Closed) {
          log::warn(kTarget, "Control receiver is unreachable! Shutting down audio capture");
          return Next::End;
        }
        // The channel is looked at every 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Replaced together with config_, by a successful switch.
  InputDeviceHandle device_;
  // Carries the device's own channel count, even above two; forward() needs it to find the frames.
  InputConfig config_;
  Receiver<AudioInputControl> control_;
  // Destroying a sender is what tells its receiver that the feed is done with it.
  std::vector<Sender<AudioInputSamples>> subscribers_;
  // Null except while the inner loop of build_and_run() is reading.
  std::unique_ptr<ad::CaptureStream> stream_;
  // Lost-device failures since the last successful open.
  std::uint32_t loss_failures_ = 0;
  // The watcher generation this feed has already taken into account; any other value means a
  // change.
  std::uint64_t seen_generation_ = 0;
};

}  // namespace

bool InputDeviceMap::contains(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == name; });
}

// The first entry under a name wins, which is why the default device must be inserted before the
// enumerated ones.
bool InputDeviceMap::insert(std::string name, InputDeviceEntry entry) {
  if (contains(name)) return false;
  entries_.emplace_back(std::move(name), std::move(entry));
  return true;
}

// Moves the entry out and removes it, so a second take of the same name gives none.
std::optional<InputDeviceEntry> InputDeviceMap::take(const std::string& name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.first == name; });
  if (it == entries_.end()) return std::nullopt;
  InputDeviceEntry out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::vector<std::string> InputDeviceMap::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Sorts the ranges, then takes the first accepted format among those covering 48000 Hz, and
// failing that the first accepted one at any rate. None when the ranges could not be read, no
// format is accepted or the device has no name.
std::optional<ChosenInput> choose_input_config(InputDeviceHandle device) {
  const std::string name = device.name.value_or("Unknown");
  log::debug(kTarget, "🎤 检查音频设备: {}", name);
  if (!device.ranges) {
    log::error(kTarget, "❌ 设备 '{}' 获取配置失败: {}", name, device.ranges.error());
    return std::nullopt;
  }
  std::vector<InputConfigRange> ranges = *device.ranges;
  log::debug(kTarget, "📋 设备 '{}' 支持 {} 个配置", name, ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    log::debug(kTarget, "  配置 {}: 采样率范围 {}-{}Hz, 格式 {}, 通道数 {}", i,
               ranges[i].min_sample_rate, ranges[i].max_sample_rate,
               short_name(ranges[i].sample_format), ranges[i].channels);
  }
  // Wider samples first, then the higher top rate. The sort is stable, so equal ranges stay in the
  // order the device gave them.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    const auto wa = bytes_per_sample(a.sample_format), wb = bytes_per_sample(b.sample_format);
    if (wa != wb) return wa > wb;
    return a.max_sample_rate > b.max_sample_rate;
  });
  std::vector<InputConfigRange> kept;
  for (const auto& r : ranges) {
    if (r.min_sample_rate <= 48000 && 48000 <= r.max_sample_rate) {
      kept.push_back(r);
    } else {
      log::debug(kTarget, "  ⚠️ 配置不支持48000Hz: {}-{}Hz", r.min_sample_rate,
                 r.max_sample_rate);
    }
  }
  log::debug(kTarget, "  ✓ 支持48000Hz的配置数: {}", kept.size());
  std::optional<InputConfigRange> chosen;
  for (const auto& r : kept) {
    if (is_accepted(r.sample_format)) {
      chosen = r;
      break;
    }
    log::debug(kTarget, "  ⚠️ FFmpeg不支持的格式: {}", short_name(r.sample_format));
  }
  if (!chosen) {
    log::debug(kTarget, "  ⚠️ 设备不支持48000Hz，尝试其他采样率...");
    // Goes through the full list in the same order; the ranges covering 48000 Hz were all refused
    // above, so one found here lacks that rate.
    for (const auto& r : ranges) {
      if (is_accepted(r.sample_format)) {
        chosen = r;
        log::debug(kTarget, "  ✓ 找到可用配置: 采样率 {}-{}Hz, 格式 {}", r.min_sample_rate,
                   r.max_sample_rate, short_name(r.sample_format));
        break;
      }
    }
  }
  if (!chosen) {
    log::warn(kTarget, "❌ 设备 '{}' 没有可用的配置（需要支持48000Hz且FFmpeg兼容的格式）", name);
    return std::nullopt;
  }
  // The rate is the top of the range, not 48000: a range of 8000-96000 Hz gives 96000.
  InputConfig config{chosen->channels, chosen->max_sample_rate, chosen->buffer_size,
                     chosen->sample_format};
  // The map is keyed by name, so a device without one cannot be offered even if its format fits.
  if (!device.name) return std::nullopt;
  log::debug(kTarget, "✅ 设备 '{}' 可用，选择配置: 采样率 {}Hz, 格式 {}", *device.name,
             config.sample_rate, short_name(config.sample_format));
  std::string final_name = *device.name;
  return ChosenInput{std::move(final_name), std::move(device), config};
}

// Inserts the default first, then the enumerated devices. The default usually turns up again in
// the enumeration; insert() refuses it there, so it stays in first place.
InputDeviceMap build_input_device_map(std::optional<InputDeviceHandle> default_device,
                                      Result<std::vector<InputDeviceHandle>> devices) {
  InputDeviceMap map;
  log::debug(kTarget, "🔍 检查默认音频输入设备...");
  std::optional<ChosenInput> def;
  if (default_device) def = choose_input_config(std::move(*default_device));
  if (def) {
    log::debug(kTarget, "✅ 默认设备可用: {}", def->name);
    map.insert(def->name, {std::move(def->device), def->config});
  } else {
    log::warn(kTarget, "⚠️ 没有找到可用的默认输入设备");
  }
  log::debug(kTarget, "🔍 枚举所有音频输入设备...");
  // A failed enumeration still leaves the default on offer.
  if (!devices) {
    log::error(kTarget, "❌ 无法访问音频输入设备: {}", devices.error());
    return map;
  }
  log::debug(kTarget, "📋 系统总共有 {} 个输入设备", devices->size());
  for (auto& d : *devices) {
    if (auto chosen = choose_input_config(std::move(d))) {
      // Of several microphones with one name, the first usable one is kept.
      map.insert(chosen->name, {std::move(chosen->device), chosen->config});
    }
  }
  log::debug(kTarget, "✅ 最终可用设备数: {}", map.size());
  for (const auto& n : map.names()) log::debug(kTarget, "  - {}", n);
  return map;
}

InputDeviceMap list_input_devices() {
  auto devices = ad::list_input_devices();
  std::optional<InputDeviceHandle> def;
  Result<std::vector<InputDeviceHandle>> handles = std::vector<InputDeviceHandle>{};
  if (devices) {
    for (const auto& d : *devices) {
      // The default is converted twice, once as the default and once as a list member; the map
      // drops the second.
      if (d.is_default) def = to_handle(d);
      handles->push_back(to_handle(d));
    }
  } else {
    handles = fail(devices.error());
  }
  return build_input_device_map(std::move(def), std::move(handles));
}

// Rounds down, not towards zero, so nanos lies in 0 to 999999999 for negative times too: -1 ns
// becomes secs -1 and nanos 999999999. The member-wise comparison of Instant relies on this to
// order times correctly.
Instant Instant::from(std::chrono::nanoseconds t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return Instant{secs.count(), static_cast<std::uint32_t>((t - secs).count())};
}

std::chrono::nanoseconds Instant::to_duration() const {
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

std::string AudioInputError::display() const {
  switch (kind) {
    case Kind::Any:
      return "Any error: " + text;
    case Kind::DeviceUnreachable:
      return "Device unreachable: " + text;
    case Kind::TaskLaunch:
      return "Task launch error: " + text;
    case Kind::Io:
      return "IO error: " + text;
  }
  return text;
}

// The text is put between the quotes as it is, without escaping.
std::string AudioInputError::debug() const {
  const char* k = kind == Kind::Any                 ? "Any"
                  : kind == Kind::DeviceUnreachable ? "DeviceUnreachable"
                  : kind == Kind::TaskLaunch        ? "TaskLaunch"
                                                    : "Io";
  return fmt::format("{}(\"{}\")", k, text);
}

// Success means the device was listed with a usable format. It is opened later, on the feed
// thread, and a failure there does not reach the caller.
std::variant<AudioInputFeed, AudioInputError> AudioInputFeed::init(const std::string& name) {
  log::trace(kTarget, "Initializing audio input feed with device");
  log::debug(kTarget, "{}", name);
  InputDeviceMap map = list_input_devices();
  auto entry = map.take(name);
  if (!entry) {
    log::error(kTarget, "Failed to find audio device: {}", name);
    return AudioInputError{AudioInputError::Kind::DeviceUnreachable, name};
  }
  const AudioInfo info = AudioInfo::from_stream_config(entry->config);
  log::debug(kTarget, "Created audio info: {}", info.to_string());
  auto [tx, rx] = make_channel<AudioInputControl>(1);
  // Detached, so nobody joins it: a Shutdown message or the closing of the control channel is what
  // ends the thread.
  threads::start("mic-feed", [device = std::move(entry->device), config = entry->config,
                              rx = std::move(rx)]() mutable {
    FeedThread(std::move(device), config, std::move(rx)).run();
  }).detach();
  return AudioInputFeed(std::move(tx), info);
}

// Returns as soon as the message is sent; buffers follow once the feed has taken it. A stopped
// feed still accepts the message but drops it, and the receiver returned here then finds its
// channel closed.
std::optional<Receiver<AudioInputSamples>> AudioInputFeed::subscribe(
    Sender<AudioInputControl>& control) {
  auto [tx, rx] = make_channel<AudioInputSamples>(kSubscriberCapacity);
  if (!control.send(AttachSender{std::move(tx)})) return std::nullopt;
  return std::move(rx);
}

std::uint64_t default_mic_generation() {
  return g_generation.load();
}

void start_default_mic_listener() {
  std::lock_guard lock(g_listener_mutex);
  if (g_listener_users++ > 0) return;
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (g_listener_thread.joinable()) g_listener_thread.join();
  g_listener_stop = std::make_shared<std::atomic<bool>>(false);
  g_listener_thread = threads::start("mic-default", default_mic_listener, g_listener_stop);
}

// Calls must pair with start_default_mic_listener(); one with no users left is ignored. The last
// user sets the flag and joins the watcher, which may take until its current wait of up to 500 ms
// ends.
void stop_default_mic_listener() {
  std::thread ending;
  {
    std::lock_guard lock(g_listener_mutex);
    if (g_listener_users == 0 || --g_listener_users > 0) return;
    g_listener_stop->store(true);
    // Moved out under the lock and joined outside it, so a feed starting meanwhile can set up a
    // new watcher without waiting for this one.
    ending = std::move(g_listener_thread);
  }
  if (ending.joinable()) ending.join();
}

}  // namespace brisko::media
