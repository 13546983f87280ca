// The threads that run a recording's loopback capture (system sound of an output device, or
// one application's sound) and the controller that starts and restarts them. A restart stops
// and joins the capturer it replaces before the new one starts, so sound is never doubled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "src/capture_recording/loopback/loopback.h"

namespace brisko::capture_recording {

using capture_recording::loopback::CaptureStop;
using capture_recording::loopback::StopFlag;

struct LoopbackContext {
  media::Sender<media::TimestampedFrame> sender;
  CaptureStop stop;
  std::chrono::system_clock::time_point start_time;
  std::optional<std::string> device_id;  // system variants
  std::uint32_t process_id = 0;          // application variants
  bool include_tree = false;             // application variants
};

// Thread bodies; each builds its capturer on its own thread, logs the outcome and runs it.
void system_audio_start_thread(
    LoopbackContext context);  // sound-only recordings; takes its own start time
void system_audio_init_thread(LoopbackContext context);
void system_audio_capture_thread(LoopbackContext context);
void system_audio_restart_thread(LoopbackContext context);  // always the default output
void app_audio_capture_thread(LoopbackContext context);
void app_audio_restart_thread(LoopbackContext context);

// What a recording's loopback captures.
struct LoopbackTarget {
  std::optional<std::string> device_id;         // none: the default output
  std::optional<std::uint32_t> app_process_id;  // set: that application instead of a device
  bool app_include_tree = true;
};

// Owns the one running loopback capturer of a recording.
class LoopbackCapture {
 public:
  LoopbackCapture(media::Sender<media::TimestampedFrame> sender, StopFlag recording_stop,
                  std::chrono::system_clock::time_point start_time, LoopbackTarget target);
  ~LoopbackCapture();  // stops and joins
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  void start();
  // A recording of sound alone: the capture thread takes its own start instant.
  void start_sound_only();
  // After a default-output change: the running capturer is stopped and joined, then a new one
  // starts (the application again, or the default output).
  void restart();
  void stop_and_join();
  std::uint64_t restarts() const { return restarts_; }

 private:
  void launch(const char* thread_name, void (*body)(LoopbackContext));
  media::Sender<media::TimestampedFrame> sender_;
  StopFlag recording_stop_;
  std::chrono::system_clock::time_point start_time_;
  LoopbackTarget target_;
  CaptureStop current_stop_;
  std::thread thread_;
  std::uint64_t restarts_ = 0;
};

}  // namespace brisko::capture_recording
