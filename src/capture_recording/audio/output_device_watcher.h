// Notices a switch of the default output device and calls a callback for each one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brisko::capture_recording {

using OutputDeviceChangeCallback = std::function<void()>;

class OutputDeviceWatcher {
 public:
  OutputDeviceWatcher() = default;
  ~OutputDeviceWatcher() { stop(); }
  OutputDeviceWatcher(const OutputDeviceWatcher&) = delete;
  OutputDeviceWatcher& operator=(const OutputDeviceWatcher&) = delete;

  // Starts the watcher thread and returns once it has read the current default (so a change
  // made after the return is seen); the callback runs on the thread, once per change of the
  // default output.
  void start(OutputDeviceChangeCallback callback);
  // Ends the thread and waits for it.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
};

// The thread body: polls the default output (every 500 ms, and at once on a device event).
// `watching` (when given) is called once the first default has been read, or the watch failed.
void output_device_watcher_thread(
    std::shared_ptr<std::atomic<bool>> stop,
    std::shared_ptr<std::pair<std::mutex, OutputDeviceChangeCallback>> callback,
    std::function<void()> watching = {});

}  // namespace brisko::capture_recording
