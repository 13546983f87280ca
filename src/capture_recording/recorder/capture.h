// The capture side of a recording: the context the capture thread owns, the capture loop over
// either engine, the handling of each frame (cursor, crop, time stamp, queue) and the thread body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "libs/media/channel_ends.h"
#include "libs/media/data.h"
#include "platform/screen_capture/capture.h"
#include "src/capture_recording/encoder/frame_scheduler.h"
#include "src/capture_recording/encoder/frames.h"
#include "src/capture_recording/encoder/yuv_converter.h"
#include "src/cursor/cursor.h"

namespace brisko::capture_recording::recorder {

namespace sc = platform::screen_capture;

enum : std::uint32_t { kTargetWindow = 0, kTargetScreen = 1, kTargetArea = 2 };

// Where a capture thread's time goes, summed over one recording (steady clock), and how many
// frame slots it missed. Cheap enough to keep for every picture; logged once at the end.
struct CaptureStepTimes {
  // Pictures taken from the source, and frames handed to the encoder.
  std::uint64_t pictures = 0;
  std::uint64_t frames = 0;
  // Waiting for a picture's slot (idle), and the grab from request to the X server's reply.
  std::chrono::nanoseconds slot_wait{};
  std::chrono::nanoseconds grab{};
  // Reading the cursor and drawing it into its rows.
  std::chrono::nanoseconds cursor{};
  // The conversion to the encoder's format, shared out in bands of rows between the capture
  // thread and the conversion threads (start to end); composing a padded or cut picture and
  // drawing the cursor into it count as cursor time.
  std::chrono::nanoseconds convert{};
  // A frame buffer from the pool and the send to the encoder.
  std::chrono::nanoseconds handover{};
  // Frame slots of the recording's rate (from its start to the capture's end) that got no
  // picture: the capture fell behind. Zero for a capture that kept up.
  std::uint64_t missed_slots = 0;
};

// A capture target as the start needs it, resolved from the page's target and the screen list.
struct ResolvedTarget {
  std::uint32_t kind = kTargetScreen;  // kTargetWindow, kTargetScreen, kTargetArea
  std::uint32_t window_id = 0;
  // Screens and areas: the rectangle to grab, in desktop pixels.
  sc::Rect root_rect;
  // The monitor of the screen, of the area, or nearest to the window.
  std::optional<sc::MonitorHandle> monitor;
  // The window or area relative to that monitor's top-left corner: where the Desktop
  // Duplication picture of the whole monitor is cropped.
  sc::Rect capture_rect;
  // Size of the encoded video, both even.
  std::uint32_t video_width = 0;
  std::uint32_t video_height = 0;
};

struct CaptureContext {
  // What is recorded. A window's `capture_rect` follows the window when the Desktop
  // Duplication capture starts.
  ResolvedTarget target;
  std::unique_ptr<sc::Capturer> capturer;
  std::optional<cursor::CursorCache> cursor_cache;
  std::optional<sc::DamageMonitorCapturer> desktop_duplication;
  // What the Graphics Capture engine is asked for (root-window rectangle or window).
  std::shared_ptr<const sc::CaptureOptions> capture_options;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::chrono::system_clock::time_point start_time;
  bool draw_cursor = true;
  bool remove_yellow_border = false;
  FrameScheduler frame_scheduler{30};
  // The video channel to the encoding thread (240 frames); closed when the capture ends.
  std::shared_ptr<VideoQueue> video_queue;
  // Pixel buffers of encoded frames, reused for the next ones. Three cover what a keeping-up
  // encoder has in flight (one being converted, one queued, one being encoded: libx264 copies a
  // picture in as it takes it); a backlog beyond that allocates, and gives its buffers back to
  // the system once it has been encoded. Each one kept is 12 MB at 4K.
  std::shared_ptr<FrameBufferPool> frame_pool = std::make_shared<FrameBufferPool>(3);
  // Scratch rows of the conversion into the encoder's format: the cursor's rows of a picture,
  // or a whole picture that has to be padded or cut before converting.
  std::vector<std::uint8_t> cursor_band;
  FrameBuffer picture_scratch;
  std::uint32_t video_frame_count = 0;
  // Whether the recording toolbar can be told about events (an application handle is kept).
  bool app_handle_present = true;
  // The engine gate; replaceable for tests.
  std::function<bool()> engine_unsupported;
  CaptureStepTimes step_times;
  // Whether the capture has been told to the log as falling behind.
  bool behind_reported = false;
  // The recorded window went away: the capture's end is the recording's, not a failure.
  bool window_closed = false;
  // The conversion threads, started with the first picture.
  std::unique_ptr<ConversionWorkers> conversion_workers;
};

// The conversion threads a recording uses besides its capture thread: a few, fewer on a small
// machine.
unsigned conversion_thread_count();

// The step times of the last capture that ended in this process (benchmarks, tests).
CaptureStepTimes last_capture_step_times();

// The frames the running capture (or the last one) has handed to the encoder so far: how far a
// recording has got, whatever the machine's speed (tests wait on it).
std::uint64_t frames_handed_over();

// Runs the capture until the stop flag or the end of the source; an error text when it did not
// start or when the Desktop Duplication capture broke off.
Status capture_loop(CaptureContext& context);

// Takes and handles one frame; true when the capture loop must end.
bool handle_capture_frame(CaptureContext& context);

// Turns one captured picture into an encoder frame and queues it.
Status process_video_frame(CaptureContext& context, sc::BgraFrame frame);

// Sends `recording-capture-init-failed` to the recording toolbar.
void emit_capture_init_failed(const std::string& message, bool app_handle_present = true);

// The capture thread's body: sets `started`, runs the loop under a fault guard, sets `failed`
// when the capture failed or faulted, then drops the context (closing its channel ends).
void capture_thread(CaptureContext context, std::shared_ptr<std::atomic<bool>> started,
                    std::shared_ptr<std::atomic<bool>> failed);

}  // namespace brisko::capture_recording::recorder
