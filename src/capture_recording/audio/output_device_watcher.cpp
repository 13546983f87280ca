/*
 * Polls the default output on a thread of its own and calls back when its id differs from the last
 * one seen. start() first ends a previous thread, then blocks until the new one signals through a
 * promise. The two sides share the stop flag and the callback under its mutex; stop() sets the
 * flag and joins, so it can wait for a callback still running.
 */
#include "src/capture_recording/audio/output_device_watcher.h"

#include <future>
#include <string>

#include "foundation/log.h"
#include "foundation/threads.h"
#include "platform/audio_devices/audio_devices.h"

namespace brisko::capture_recording {
namespace {

constexpr std::string_view kTarget = "recorder_lib::capture_recording";
// The default is looked at this often even without a device event.
constexpr std::chrono::milliseconds kPoll{500};

std::string read_default() {
  // A failed query and an absent default both become an empty string.
  auto id = platform::audio_devices::default_output_id();
  return id && *id ? **id : std::string();
}

}  // namespace

void output_device_watcher_thread(
    std::shared_ptr<std::atomic<bool>> stop,
    std::shared_ptr<std::pair<std::mutex, OutputDeviceChangeCallback>> callback,
    std::function<void()> watching) {
  auto watch = platform::audio_devices::watch_changes();
  if (!watch) {
    log::error(kTarget, "创建设备枚举器失败: {}", watch.error());
    // Releases the blocked start(), which gets no error: the failure shows only in the log.
    if (watching) watching();
    return;
  }
  std::string last = read_default();
  if (watching) watching();
  log::debug(kTarget, "✅ 音频设备监听器已启动（轮询模式），初始设备: {}",
             last.empty() ? "未知" : last);
  while (!stop->load()) {
    (*watch)->wait_for_change(kPoll);
    if (stop->load()) break;
    std::string current = read_default();
    // Empty readings leave last alone: A, empty, A gives no callback, while A, empty, B gives one.
    if (!current.empty() && current != last) {
      log::info(kTarget, "🔊 检测到默认音频输出设备变更");
      log::debug(kTarget, "   旧设备: {}", last.empty() ? "未知" : last);
      log::debug(kTarget, "   新设备: {}", current);
      {
        std::lock_guard lock(callback->first);
        try {
          if (callback->second) callback->second();
        } catch (...) {
          log::error(kTarget, "audio device change callback failed");
        }
      }
      last = std::move(current);
    }
  }
  log::debug(kTarget, "✅ 音频设备监听器已停止");
}

void OutputDeviceWatcher::start(OutputDeviceChangeCallback callback) {
  stop();
  stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<std::pair<std::mutex, OutputDeviceChangeCallback>>();
  shared->second = std::move(callback);
  std::promise<void> watching;
  auto started = watching.get_future();
  // std::function needs a copyable callable and a promise can only be moved, hence the shared_ptr
  // around it.
  thread_ = threads::start(
      "output-watcher", output_device_watcher_thread, stop_flag_, shared,
      [p = std::make_shared<std::promise<void>>(std::move(watching))] { p->set_value(); });
  started.wait();
}

void OutputDeviceWatcher::stop() {
  if (stop_flag_) stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace brisko::capture_recording
