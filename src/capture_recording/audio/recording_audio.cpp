/*
 * Builds and tears down the sound pipeline of a recording. Microphone frames go to the mixer
 * through their own thread; loopback frames pass from the capture through an adapter thread. The
 * mixer thread sends the result down the channel that take_mixed() hands out. start() connects the
 * channels and adds both sources before the mixer moves into its thread, and join() takes the
 * parts down from the watcher to the helpers. The stop flag is shared with the caller, and
 * restart_mutex_ keeps a restart from overlapping the teardown.
 */
#include "src/capture_recording/audio/recording_audio.h"

#include "foundation/log.h"
#include "foundation/thread_guard.h"
#include "foundation/threads.h"
#include "libs/media/audio_mixer.h"
#include "src/capture_recording/audio/adapters.h"
#include "src/capture_recording/audio/microphone_thread.h"

namespace brisko::capture_recording {
namespace {

constexpr std::string_view kTarget = "recorder_lib::capture_recording";
// Restarts closer together than this are one device change seen twice.
constexpr std::chrono::seconds kRestartSpacing{2};
constexpr std::chrono::milliseconds kRestartWaitStep{50};

}  // namespace

Result<std::unique_ptr<RecordingAudio>> RecordingAudio::start(
    const RecordingAudioParams& p, std::shared_ptr<std::atomic<bool>> stop,
    std::chrono::system_clock::time_point capture_start) {
  auto audio = std::unique_ptr<RecordingAudio>(new RecordingAudio());
  audio->stop_ = stop;

  // 1. The mixer and the channel to the encoder.
  auto [mixed_tx, mixed_rx] = media::make_channel<media::FramePtr>(kMixedCapacity);
  audio->mixed_ = std::move(mixed_rx);
  media::AudioMixer mixer(std::move(mixed_tx), p.sample_rate, p.mic_gain_db, p.system_gain_db);
  mixer.set_start_time(capture_start);

  // 2. The two loopback channels, either side of the adapter.
  media::Sender<media::TimestampedFrame> capture_tx, mixer_side_tx;
  // Frames go capture_tx to capture_rx, through the adapter, then mixer_side_tx to mixer_side_rx.
  // Without system audio all four stay unconnected and unused.
  media::Receiver<media::TimestampedFrame> capture_rx, mixer_side_rx;
  if (p.capture_system_audio) {
    auto [ctx, crx] = media::make_channel<media::TimestampedFrame>(kLoopbackCapacity);
    auto [mtx, mrx] = media::make_channel<media::TimestampedFrame>(kLoopbackCapacity);
    capture_tx = std::move(ctx);
    capture_rx = std::move(crx);
    mixer_side_tx = std::move(mtx);
    mixer_side_rx = std::move(mrx);
  }

  // 3. The microphone.
  if (p.capture_microphone && p.microphone_device) {
    auto feed = media::AudioInputFeed::init(*p.microphone_device);
    if (auto* error = std::get_if<media::AudioInputError>(&feed)) {
      // Returning here destroys audio, and its destructor sets the caller's stop flag. No thread
      // has been started yet.
      return fail("初始化麦克风失败: " + error->debug());
    }
    audio->feed_ = std::move(std::get<media::AudioInputFeed>(feed));
    const auto& info = audio->feed_->audio_info();
    log::debug(kTarget, "🎤 麦克风实际采样率: {} Hz, 声道数: {}", info.sample_rate, info.channels);
    log::debug(kTarget, "⚙️ 用户设置采样率: {} Hz", p.sample_rate);
    // A mismatch is only logged; the source is added below with the device's own rate.
    if (info.sample_rate != p.sample_rate) {
      log::warn(kTarget, "⚠️ 采样率不匹配警告:");
      log::warn(kTarget, "   麦克风硬件采样率: {} Hz", info.sample_rate);
      log::warn(kTarget, "   用户设置采样率: {} Hz", p.sample_rate);
      log::warn(kTarget, "   建议: 在录制设置中将采样率改为 {} Hz 以获得最佳兼容性",
                info.sample_rate);
    }
    auto mic_tx = mixer.add_source(info);
    if (p.mic_noise_reduction) log::debug(kTarget, "🎤 麦克风降噪已启用（神经网络 AI 降噪）");
    MicrophoneContext context{audio->feed_->clone_sender(),
                              info,
                              info.sample_format == AV_SAMPLE_FMT_FLT
                                  ? media::DeviceSampleFormat::F32
                                  : media::DeviceSampleFormat::I16,
                              std::move(mic_tx),
                              p.mic_noise_reduction,
                              capture_start};
    audio->helpers_.push_back(threads::start("microphone", microphone_thread, std::move(context)));
  }

  // 4. System or application sound into the mixer.
  if (p.capture_system_audio) {
    log::debug(kTarget, "🔊 系统音频采样率: {} Hz (使用用户设置)", p.sample_rate);
    mixer.add_system_source(media::AudioInfo::packed_float_stereo(p.sample_rate),
                            std::move(mixer_side_rx));
  }

  // 5. The mixer thread.
  audio->source_count_ = mixer.source_count();
  log::debug(kTarget, "🎵 音频源数量: {}", audio->source_count_ > 0 ? "有音频源" : "无音频源");
  // With no source the mixer stays a local and dies on return together with its sender, which is
  // what closes the encoder's channel.
  if (audio->source_count_ > 0) {
    // The thread owns the mixer and shares both flags instead of pointing into RecordingAudio,
    // because join() may detach it and it can then outlive the object.
    audio->mixer_thread_ = threads::start(
        "mixer", [mixer = std::move(mixer), stop, done = audio->mixer_done_]() mutable {
          run_guarded(kTarget, "mixer", [&] { mixer.run(*stop); });
          { media::AudioMixer ended = std::move(mixer); }  // closes the encoder's channel
          // Set after the mixer is gone, so whoever sees the flag knows the channel's sender has
          // been dropped too.
          done->store(true);
        });
  }

  // 6. The adapter, then the capture itself and the watcher that follows the default output.
  if (p.capture_system_audio) {
    if (p.audio_only) {
      audio->helpers_.push_back(threads::start("audio-adapter", system_audio_adapter_thread,
                                               std::move(capture_rx), std::move(mixer_side_tx)));
    } else {
      audio->helpers_.push_back(threads::start(
          "audio-resampler", [rx = std::move(capture_rx), tx = std::move(mixer_side_tx),
                              rate = p.sample_rate]() mutable {
            system_audio_resampler_thread(std::move(rx), std::move(tx), rate);
          }));
    }
    LoopbackTarget target{p.system_audio_device, p.app_process_id, p.app_include_tree};
    audio->loopback_ =
        std::make_unique<LoopbackCapture>(std::move(capture_tx), stop, capture_start, target);
    // Sound of a single application takes the ordinary start() even in a recording of sound alone.
    if (p.audio_only && !p.app_process_id) {
      log::debug(kTarget, "🔊 仅录音模式：启动 WASAPI 系统音频捕获");
      audio->loopback_->start_sound_only();
    } else {
      audio->loopback_->start();
    }
    audio->watcher_ = std::make_unique<OutputDeviceWatcher>();
    // The raw pointer holds because the destructor runs join(), which ends the watcher thread
    // before the members go.
    RecordingAudio* self = audio.get();
    audio->watcher_->start([self] {
      // A change that comes soon after a restart is followed once the restarts are two seconds
      // apart (not dropped, so the capture ends on the last default); the recording's end cuts
      // the wait short.
      while (!self->stop_->load()) {
        std::chrono::steady_clock::time_point last;
        {
          std::lock_guard lock(self->restart_mutex_);
          last = self->last_restart_;
        }
        // A zero time means no restart yet, so the first change is followed at once. After a
        // restart at 10.0 s, a change seen at 10.5 s waits in 50 ms steps until about 12.0 s. The
        // mutex is released between steps, so join() is not held up by it.
        if (last == std::chrono::steady_clock::time_point{} ||
            std::chrono::steady_clock::now() - last >= kRestartSpacing) {
          break;
        }
        std::this_thread::sleep_for(kRestartWaitStep);
      }
      if (self->stop_->load()) return;
      log::info(kTarget, "🔊 检测到音频设备变更事件，尝试重启 Capturer...");
      self->restart_loopback();
    });
  }
  return audio;
}

RecordingAudio::~RecordingAudio() {
  if (stop_) stop_->store(true);
  join(std::chrono::seconds(30));
}

media::Receiver<media::FramePtr> RecordingAudio::take_mixed() {
  return std::move(mixed_);
}

void RecordingAudio::restart_loopback() {
  // Held through the whole restart, so join() cannot destroy the capture halfway. After join() the
  // pointer is null and the call does nothing.
  std::lock_guard lock(restart_mutex_);
  if (!loopback_) return;
  loopback_->restart();
  // Taken when the restart is over, so its own duration does not count towards the spacing.
  last_restart_ = std::chrono::steady_clock::now();
}

std::uint64_t RecordingAudio::loopback_restarts() const {
  std::lock_guard lock(restart_mutex_);
  // Falls back to 0 once join() has dropped the capture, so read the count before that.
  return loopback_ ? loopback_->restarts() : 0;
}

bool RecordingAudio::join(std::chrono::milliseconds bound) {
  // Must come before the lock below: stop() waits for the callback, which takes restart_mutex_
  // itself, so holding it here would deadlock.
  if (watcher_) watcher_->stop();
  {
    std::lock_guard lock(restart_mutex_);
    loopback_.reset();  // stops and joins the capturer; its sender goes, so the adapter ends
  }
  bool in_time = true;
  if (mixer_thread_.joinable()) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // std::thread has no timed join, so the done flag is polled. The bound covers this wait alone,
    // not the joins of the other threads.
    while (!mixer_done_->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mixer_done_->load()) {
      mixer_thread_.join();
    } else {
      log::warn(kTarget, "⚠️ 音频混合器线程未在 {} ms 内结束", bound.count());
      mixer_thread_.detach();
      in_time = false;
    }
  }
  // Released before the joins below, as the microphone thread among the helpers is fed from it.
  feed_.reset();
  for (auto& t : helpers_) {
    if (t.joinable()) t.join();
  }
  // A second join(), such as the destructor's after an explicit one, finds nothing left to wait
  // for and returns true, even if the first returned false.
  helpers_.clear();
  return in_time;
}

}  // namespace brisko::capture_recording
