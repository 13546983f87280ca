/*
 * Runs PulseAudio capturers on their own threads, one at a time per controller. Starting or
 * restarting goes through `launch`, which hands a thread body a context with a new stop flag; the
 * body creates its capturer and runs it until it ends. A failed creation is only logged and ends
 * the thread, so the controller is not told. The controller has no lock of its own, so its methods
 * must not be called concurrently.
 */
#include "src/capture_recording/audio/loopback_threads.h"

#include "foundation/log.h"
#include "foundation/threads.h"
#include "src/capture_recording/loopback/pulse_app_audio.h"
#include "src/capture_recording/loopback/pulse_system_audio.h"

namespace brisko::capture_recording {
namespace {

constexpr std::string_view kTarget = "recorder_lib::capture_recording";
using capture_recording::loopback::PulseAppAudioCapturer;
using capture_recording::loopback::PulseSystemAudioCapturer;

// `success` may be null, which logs nothing. On failure the callback gets the error text and the
// thread body then simply returns.
template <class OnFailure>
void run_system(LoopbackContext c, const std::optional<std::string>& device, const char* success,
                OnFailure on_failure) {
  auto capturer =
      PulseSystemAudioCapturer::create(std::move(c.sender), c.start_time, c.stop, device);
  if (!capturer) {
    on_failure(capturer.error());
    return;
  }
  if (success) log::debug(kTarget, "{}", success);
  std::move(*capturer).run();
}

template <class OnFailure>
void run_app(LoopbackContext c, OnFailure on_failure) {
  auto capturer = PulseAppAudioCapturer::create(std::move(c.sender), c.start_time, c.stop,
                                                c.process_id, c.include_tree);
  if (!capturer) {
    on_failure(capturer.error());
    return;
  }
  std::move(*capturer).run();
}

}  // namespace

void system_audio_start_thread(LoopbackContext c) {
  // The sound is stamped from the recording's start, as every source is (not from this
  // thread's start, which a loaded machine runs later).
  auto device = c.device_id;
  run_system(std::move(c), device, "✅ WASAPI 系统音频捕获已启动", [](const std::string& e) {
    log::error(kTarget, "❌ WASAPI 系统音频捕获启动失败: {}", e);
  });
}

void system_audio_init_thread(LoopbackContext c) {
  // Copied before the move: a reference to the context's own `device_id` would see a moved-from
  // string by the time the capturer is created.
  auto device = c.device_id;
  run_system(std::move(c), device, nullptr, [](const std::string& e) {
    log::error(kTarget, "❌ WASAPI 系统音频捕获初始化失败: {}", e);
  });
}

void system_audio_capture_thread(LoopbackContext c) {
  auto device = c.device_id;
  run_system(std::move(c), device, "✅ WASAPI 系统音频捕获器已创建", [](const std::string& e) {
    log::error(kTarget, "❌ WASAPI 系统音频捕获失败: {}", e);
    log::error(kTarget, "   将只录制麦克风音频（如果已启用）");
  });
}

void system_audio_restart_thread(LoopbackContext c) {
  // The context's `device_id` is passed over on purpose: with no device named, the capturer takes
  // the default output.
  run_system(std::move(c), std::nullopt, nullptr, [](const std::string& e) {
    log::error(kTarget, "❌ WASAPI 系统音频捕获重启失败: {}", e);
  });
}

void app_audio_capture_thread(LoopbackContext c) {
  run_app(std::move(c), [](const std::string& e) {
    log::error(kTarget, "❌ WASAPI 应用音频捕获初始化失败: {}", e);
  });
}

void app_audio_restart_thread(LoopbackContext c) {
  run_app(std::move(c), [](const std::string& e) {
    log::error(kTarget, "❌ WASAPI 应用音频捕获重启失败: {}", e);
  });
}

LoopbackCapture::LoopbackCapture(media::Sender<media::TimestampedFrame> sender,
                                 StopFlag recording_stop,
                                 std::chrono::system_clock::time_point start_time,
                                 LoopbackTarget target)
    : sender_(std::move(sender)),
      recording_stop_(std::move(recording_stop)),
      start_time_(start_time),
      target_(std::move(target)) {}

// Destroying a `std::thread` that is still joinable terminates the process, so the join has to
// come before the members go.
LoopbackCapture::~LoopbackCapture() {
  stop_and_join();
}

void LoopbackCapture::launch(const char* thread_name, void (*body)(LoopbackContext)) {
  // Each launch needs a flag of its own: `stop_and_join` leaves the old one true, and reusing it
  // would tell the new capturer to stop at once. The recording's flag is shared by all launches.
  current_stop_ = CaptureStop{recording_stop_, std::make_shared<std::atomic<bool>>(false)};
  // The sender is copied, not moved, so that a later restart still has one to hand out.
  LoopbackContext context{sender_,
                          current_stop_,
                          start_time_,
                          target_.device_id,
                          target_.app_process_id.value_or(0),
                          target_.app_include_tree};
  thread_ = threads::start(thread_name, body, std::move(context));
}

void LoopbackCapture::start() {
  // A thread that has already returned, for instance after a failed creation, is still joinable,
  // so this does nothing until `stop_and_join` has been called.
  if (thread_.joinable()) return;
  // An application wins over a device: with both set, only the application is captured.
  if (target_.app_process_id) {
    launch("app-loopback", &app_audio_capture_thread);
  } else if (target_.device_id) {
    launch("system-loopback", &system_audio_init_thread);
  } else {
    launch("system-loopback", &system_audio_capture_thread);
  }
}

void LoopbackCapture::start_sound_only() {
  if (thread_.joinable()) return;
  launch("system-loopback", &system_audio_start_thread);
}

void LoopbackCapture::restart() {
  stop_and_join();
  // Tested after the join, so the old capturer is gone even when the recording has ended and no
  // new one starts; such a call is not counted in `restarts_`.
  if (recording_stop_ && recording_stop_->load()) return;
  ++restarts_;
  if (target_.app_process_id) {
    log::info(kTarget, "🎵 重启 WASAPI 应用音频捕获: PID={}, 包含子进程={}", *target_.app_process_id,
              target_.app_include_tree);
    launch("app-loopback", &app_audio_restart_thread);
  } else {
    log::info(kTarget, "🔊 重启 WASAPI 系统音频捕获，将使用新的默认设备...");
    launch("system-loopback", &system_audio_restart_thread);
  }
}

void LoopbackCapture::stop_and_join() {
  // The flag is null until the first launch. It must be raised before the join, which would
  // otherwise wait for a capturer nobody told to stop. A second call finds nothing to join.
  if (current_stop_.capturer) current_stop_.capturer->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace brisko::capture_recording
