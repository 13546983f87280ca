/*
 * Serves the pages' sound requests in two layers: blocking functions ending in `_now` do the work,
 * and the coroutines at the end hand them to the blocking pool. The three setters take the state's
 * timed lock first and hold it until they return. A preview is a thread that reads sound, measures
 * it and emits levels as events until its shared stop flag is set; the old thread of that kind is
 * joined before a new one starts. Microphone samples go another way: the feed gets
 * `sample_sender`, and the audio meter reads the other end.
 */
#include "src/audio/audio.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "foundation/events.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/threads.h"
#include "platform/audio_devices/audio_devices.h"
#include "src/audio_meter/audio_meter.h"
#include "src/capture_recording/loopback/pulse_app_audio.h"

namespace brisko::audio {
namespace {

namespace ad = platform::audio_devices;
constexpr std::string_view kTarget = "recorder_lib::audio";
// One wait of a preview for data; its stop flag is looked at between waits.
constexpr std::chrono::milliseconds kPreviewWait{100};
// Every tenth measured packet is sent to the pages.
constexpr int kPreviewEventEvery = 10;

// The setters' answer when the state lock could not be had within kStateLockWait.
std::string busy_text() {
  return "Any error: audio state busy";
}

// The flag is set before the join, because the thread may run on until it sees it; the other order
// could block forever. The caller waits here until the thread has ended. Afterwards the
// std::thread can be destroyed, which would terminate the program while it was still joinable.
void stop_preview(std::shared_ptr<std::atomic<bool>>& flag, std::thread& thread) {
  if (flag) flag->store(true);
  if (thread.joinable()) thread.join();
}

// Works on float samples because 0.0f is four zero bytes. True for an empty vector as well.
bool all_zero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Counts measured packets and sends every tenth level.
struct LevelEvents {
  std::string event;
  // Counts only the packets handed to packet(). The callers skip silent ones, so silence neither
  // emits nor moves the count.
  int counter = 0;
  void packet(const float* samples, std::size_t count) {
    const double level = rms_level(samples, count);
    // Packets 10, 20, 30 and so on emit. The level is that one packet's, not a mean over the ten.
    if (++counter % kPreviewEventEvery == 0) events::emit(event, level);
  }
};

// Body of the system preview thread. The command has already answered when this runs, so an error
// returned here reaches the log, not the page.
Status run_system_audio_preview(const std::string& device_id,
                                const std::shared_ptr<std::atomic<bool>>& stop) {
  auto stream = ad::open_output_monitor(device_id, std::nullopt);
  if (!stream) return fail("获取设备失败: " + stream.error().text);
  log::debug(kTarget, "🔊 系统音频格式: {} Hz, {} 声道, 采样格式: {}", (*stream)->spec().rate,
             (*stream)->spec().channels, 3);
  log::debug(kTarget, "✅ 系统音频预览捕获已启动");
  LevelEvents events{"audio-system-level-change"};
  ad::Packet p;
  while (!stop->load()) {
    const auto status = (*stream)->read(p, kPreviewWait);
    if (status == ad::ReadStatus::Failed) return fail("获取设备失败: " + (*stream)->error());
    // A server that plays nothing delivers zeros: like a packet marked silent, it gives no level.
    if (status != ad::ReadStatus::Data || p.bytes.empty() || all_zero(p.bytes)) continue;
    // The bytes are taken as 32-bit floats and counted across all channels: 3840 bytes are 960
    // samples.
    events.packet(reinterpret_cast<const float*>(p.bytes.data()), p.bytes.size() / 4);
  }
  return ok();
}

// Uses two threads: the capturer fills the channel on its own, and this one measures what arrives.
// As with the system preview, a failure is only logged.
Status run_app_audio_preview(std::uint32_t process_id,
                             const std::shared_ptr<std::atomic<bool>>& stop) {
  auto [tx, rx] = media::make_channel<media::TimestampedFrame>(100);
  // Shares the preview's flag with the capturer, so stop_preview reaches the capture thread
  // directly.
  capture_recording::loopback::CaptureStop capture_stop{stop};
  auto capturer = capture_recording::loopback::PulseAppAudioCapturer::create(
      std::move(tx), std::chrono::system_clock::now(), capture_stop, process_id, true);
  if (!capturer) return fail("获取默认音频设备失败: " + capturer.error());
  log::debug(kTarget, "🎵 应用音频格式: {} Hz, {} 声道", 48000, 2);
  log::debug(kTarget, "✅ 应用音频预览捕获已启动 (目标PID: {})", process_id);
  // The capturer, and the sender moved into it, belong to this thread's closure.
  std::thread capture =
      threads::start("app-loopback", [c = std::move(*capturer)]() mutable { std::move(c).run(); });
  LevelEvents events{"audio-app-level-change"};
  // The stop flag is not looked at here. The loop ends when the channel reports Closed, so frames
  // still queued at a stop may be measured first.
  while (true) {
    media::TimestampedFrame frame;
    const auto status = rx.recv_for(frame, kPreviewWait);
    if (status == RecvStatus::Closed) break;
    if (status != RecvStatus::Received || !frame.frame) continue;
    const auto* d = reinterpret_cast<const float*>(frame.frame->data[0]);
    // nb_samples counts per channel, and the two channels are read as interleaved in data[0]: 1024
    // samples give 2048 floats.
    const std::size_t n = static_cast<std::size_t>(frame.frame->nb_samples) * 2;
    if (n == 0 || std::all_of(d, d + n, [](float v) { return v == 0.0f; })) continue;
    events.packet(d, n);
  }
  // Needed even though the channel is closed: destroying a joinable std::thread terminates the
  // program.
  capture.join();
  return ok();
}

}  // namespace

// Joins both preview threads before the members go. It takes no lock, so no command may still be
// using the state.
AudioInputState::~AudioInputState() {
  if (system_preview) stop_preview(system_preview->stop_flag, system_preview->preview_thread);
  if (app_preview) stop_preview(app_preview->stop_flag, app_preview->preview_thread);
}

// The state keeps its sender for life, so dropping a microphone does not by itself close the
// channel to the meter.
std::shared_ptr<AudioInputState> make_audio_input_state() {
  auto [tx, rx] = audio_meter::audio_sample_channel();
  auto state = std::make_shared<AudioInputState>(std::move(tx));
  audio_meter::spawn_audio_meter(std::move(rx));
  return state;
}

// Root of the mean square over all channels together, as 20·log10: a constant 0.5 gives about
// -6.02, a full-scale sine about -3.01. The -96 stands in for log10(0) and is no floor: an RMS of
// 0.000001 gives -120.
double rms_level(const float* samples, std::size_t count) {
  if (count == 0) return -96.0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / static_cast<double>(count));
  return rms > 0 ? 20.0 * std::log10(rms) : -96.0;
}

std::vector<std::string> list_audio_devices_now() {
  return media::list_input_devices().names();
}

// No label drops the feed, a label without a feed opens one, and a label with a feed asks that
// feed to switch. Each error return leaves mic_feed as it was. The waits add up: 20 s for the
// lock, then 10 s to send and 10 s for the reply.
Status set_mic_input_now(AudioInputState& state, std::optional<std::string> label) {
  // Deferred so that the next line can take the lock with a time limit.
  std::unique_lock lock(state.lock, std::defer_lock);
  if (!lock.try_lock_for(kStateLockWait)) return fail(busy_text());
  if (!label) {
    log::debug(kTarget, "removing mic in set_start_recording_options");
    state.mic_feed.reset();
    return ok();
  }
  if (!state.mic_feed) {
    auto feed = media::AudioInputFeed::init(*label);
    if (auto* error = std::get_if<media::AudioInputError>(&feed)) return fail(error->display());
    auto& opened = std::get<media::AudioInputFeed>(feed);
    auto control = opened.clone_sender();
    media::AudioInputControl attach = media::AttachSender{state.sample_sender};
    if (control.send_for(attach, kSwitchReplyWait) != SendStatus::Sent) {
      return fail("Any error: Failed to send attach command");
    }
    // Stored only once the sender is attached; after a failed send the new feed is dropped on
    // return and the state still holds none.
    state.mic_feed = std::move(opened);
    return ok();
  }
  // A fresh channel per switch, so an answer that comes too late for one command cannot be taken
  // for the next one's.
  auto [reply_tx, reply_rx] = media::make_channel<media::SwitchReply>(1);
  auto control = state.mic_feed->clone_sender();
  media::AudioInputControl message = media::SwitchDevice{*label, std::move(reply_tx)};
  if (control.send_for(message, kSwitchReplyWait) != SendStatus::Sent) {
    return fail("Any error: Failed to send switch command");
  }
  message = media::Shutdown{};  // drops our copy of the reply sender if the send failed
  media::SwitchReply reply;
  // A timeout and a closed channel give the same error; a feed that has stopped ends up here.
  if (reply_rx.recv_for(reply, kSwitchReplyWait) != RecvStatus::Received) {
    return fail("Any error: Failed to receive switch response");
  }
  if (auto* error = std::get_if<media::AudioInputError>(&reply)) return fail(error->display());
  // The feed object outlives the switch, so its stored format is replaced with the one in the
  // reply.
  state.mic_feed->set_audio_info(
      media::AudioInfo::from_stream_config(std::get<media::InputConfig>(reply)));
  return ok();
}

Result<std::vector<AudioOutputDeviceInfo>> list_audio_output_devices_now() {
  auto devices = ad::list_output_devices();
  if (!devices) return fail("创建设备枚举器失败: " + devices.error());
  std::vector<AudioOutputDeviceInfo> out;
  for (const auto& d : *devices)
    out.push_back({d.id, d.name.empty() ? "Unknown Device" : d.name, d.is_default});
  return out;
}

// Keeps the processes whose id is among the playing ones, sorted by display name.
std::vector<AudioProcessInfo> audio_processes_from(
    const std::vector<std::uint32_t>& playing_ids,
    const std::vector<std::pair<std::uint32_t, std::string>>& processes, std::uint32_t own_id) {
  std::vector<AudioProcessInfo> out;
  for (const auto& [pid, name] : processes) {
    if (std::find(playing_ids.begin(), playing_ids.end(), pid) == playing_ids.end()) continue;
    // The process that plays is the one captured; this program and the init process never are.
    if (pid == own_id || pid <= 1) continue;
    AudioProcessInfo info;
    info.process_id = pid;
    info.process_name = name;
    // Only a lower-case ending is cut: "b.exe" shows as "b", "A.EXE" stays whole. process_name
    // keeps the full name.
    info.display_name = name.ends_with(".exe") ? name.substr(0, name.size() - 4) : name;
    out.push_back(std::move(info));
  }
  // Compares bytes, so capitals come first: "A.EXE", "a", "b".
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.process_id == b.process_id; }),
            out.end());
  return out;
}

Result<std::vector<AudioProcessInfo>> get_audio_processes_now() {
  auto streams = ad::list_playing_streams();
  if (!streams) return fail("创建设备枚举器失败: " + streams.error());
  // Only the processes that play are read, each once: a walk over every process of the machine
  // would cost as much as it has processes, and a process in the middle of a fork holds up the
  // reading of its command line (this program's own included) until the fork is done.
  const std::uint32_t own = ad::own_process_id();
  std::vector<std::uint32_t> ids;
  for (const auto& s : *streams) {
    // Streams without a process id are left out. Filtering here already keeps this program's own
    // entry from being read below.
    if (s.process_id && *s.process_id != own && *s.process_id > 1) ids.push_back(*s.process_id);
  }
  std::sort(ids.begin(), ids.end());
  // std::unique drops only neighbours, hence the sort: {7, 5, 7} becomes {5, 7}.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::pair<std::uint32_t, std::string>> processes;
  for (const auto& p : ad::processes_of(ids)) processes.emplace_back(p.process_id, p.name);
  auto list = audio_processes_from(ids, processes, own);
  log::debug(kTarget, "🎵 获取到 {} 个有音频输出的应用", list.size());
  return list;
}

Result<std::uint32_t> get_default_output_sample_rate_now() {
  auto rate = ad::default_output_rate();
  if (!rate) return fail("获取默认音频输出设备失败: " + rate.error());
  log::debug(kTarget, "🔊 默认输出设备混音采样率: {} Hz", *rate);
  return *rate;
}

// Without a device id this only stops the running preview. With one, success means that the thread
// was started, not that the device could be opened.
Status set_system_audio_preview_now(AudioInputState& state, std::optional<std::string> device_id) {
  std::unique_lock lock(state.lock, std::defer_lock);
  if (!lock.try_lock_for(kStateLockWait)) return fail(busy_text());
  if (state.system_preview) {
    // Joining under the lock cannot deadlock, as the preview thread never takes it.
    stop_preview(state.system_preview->stop_flag, state.system_preview->preview_thread);
    state.system_preview.reset();
  }
  if (!device_id) return ok();
  SystemAudioPreview preview;
  preview.output_device_id = *device_id;
  preview.stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copy of the id and a share of the flag, since the arguments end with
  // this call and `preview` is moved into the state.
  preview.preview_thread =
      threads::start("system-preview", [id = *device_id, stop = preview.stop_flag] {
        if (auto r = run_system_audio_preview(id, stop); !r)
          log::error(kTarget, "❌ 系统音频预览捕获失败: {}", r.error());
      });
  state.system_preview = std::move(preview);
  return ok();
}

// Follows the same steps as the system preview but has its own slot, so both kinds can run at
// once.
Status set_app_audio_preview_now(AudioInputState& state, std::optional<std::uint32_t> process_id) {
  std::unique_lock lock(state.lock, std::defer_lock);
  if (!lock.try_lock_for(kStateLockWait)) return fail(busy_text());
  if (state.app_preview) {
    stop_preview(state.app_preview->stop_flag, state.app_preview->preview_thread);
    state.app_preview.reset();
  }
  if (!process_id) return ok();
  AppAudioPreview preview;
  preview.target_process_id = *process_id;
  preview.stop_flag = std::make_shared<std::atomic<bool>>(false);
  preview.preview_thread =
      threads::start("app-preview", [pid = *process_id, stop = preview.stop_flag] {
        if (auto r = run_app_audio_preview(pid, stop); !r)
          log::error(kTarget, "❌ 应用音频预览捕获失败: {}", r.error());
      });
  state.app_preview = std::move(preview);
  return ok();
}

boost::asio::awaitable<std::vector<std::string>> list_audio_devices() {
  auto job = [] { return list_audio_devices_now(); };
  co_return co_await runtime::run_blocking(job);
}
// Answers an empty list at once, without touching a device or the pool.
boost::asio::awaitable<std::vector<std::vector<float>>> get_mic_waveforms() {
  co_return std::vector<std::vector<float>>{};
}
// Closures handed to run_blocking capture by reference only: g++ 12 destroys a by-value
// capture of a coroutine argument twice.
boost::asio::awaitable<Status> set_mic_input(AudioInputState& state,
                                             std::optional<std::string> label) {
  // The references stay valid because the coroutine frame holds `label` until the awaited job is
  // done; the state itself must outlive the call.
  auto job = [&] { return set_mic_input_now(state, label); };
  co_return co_await runtime::run_blocking(job);
}
boost::asio::awaitable<Result<std::vector<AudioOutputDeviceInfo>>> list_audio_output_devices() {
  co_return co_await runtime::run_blocking([] { return list_audio_output_devices_now(); });
}
boost::asio::awaitable<Result<std::vector<AudioProcessInfo>>> get_audio_processes() {
  co_return co_await runtime::run_blocking([] { return get_audio_processes_now(); });
}
boost::asio::awaitable<Result<std::uint32_t>> get_default_output_sample_rate() {
  co_return co_await runtime::run_blocking([] { return get_default_output_sample_rate_now(); });
}
boost::asio::awaitable<std::vector<std::vector<float>>> get_system_audio_waveforms() {
  co_return std::vector<std::vector<float>>{};
}
boost::asio::awaitable<Status> set_system_audio_preview(AudioInputState& state,
                                                        std::optional<std::string> device_id) {
  co_return co_await runtime::run_blocking(
      [&] { return set_system_audio_preview_now(state, device_id); });
}
boost::asio::awaitable<Status> set_app_audio_preview(AudioInputState& state,
                                                     std::optional<std::uint32_t> process_id) {
  co_return co_await runtime::run_blocking(
      [&] { return set_app_audio_preview_now(state, process_id); });
}

}  // namespace brisko::audio
