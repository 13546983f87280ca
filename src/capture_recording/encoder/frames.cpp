/*
 * Hands captured pictures to the encoding thread without ever waiting: a frame is queued, or the
 * call fails and the caller must end its capture. A full queue also ends the recording through the
 * shared stop flag.
 */
#include "src/capture_recording/encoder/frames.h"

#include "foundation/events.h"
#include "foundation/log.h"

namespace brisko::capture_recording {
namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";
}

Status enqueue_video_frame(VideoQueue& queue, VideoFrame frame, std::atomic<bool>& stop_flag) {
  switch (queue.try_send(frame)) {
    case SendStatus::Sent:
      return ok();
    case SendStatus::Closed:
      // A stopped recording's encoder closes the queue when it has drained it.
      if (stop_flag.load()) {
        log::debug(kTarget, "Pipeline closed after the stop. Ending the capture.");
      } else {
        log::error(kTarget, "Pipeline is unreachable. Shutting down recording.");
      }
      return fail("视频通道不可达");
    case SendStatus::Full:
      break;
  }
  log::error(
      kTarget,
      "⚠️ [背压保护] 视频队列已满 ({}/{}), 自动停止录制以防止内存泄漏",
      queue.size(), queue.capacity());
  // The flag is set before the event goes out, so whoever reacts to the event already finds the
  // recording stopping.
  stop_flag.store(true);
  events::emit_to("recording-toolbar", "recording-auto-stopped-degraded",
                  {{"reason", "buffer_full"}, {"message", "视频缓冲区已满，自动停止录制"}});
  log::debug(kTarget, "✅ 已发送自动停止事件到 recording-toolbar");
  return fail("视频队列已满，自动停止录制");
}

}  // namespace brisko::capture_recording
