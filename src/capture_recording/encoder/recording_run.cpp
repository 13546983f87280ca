/*
 * Remembers why a recording can't go on, a write error or too little room, so later checks and the
 * final verdict build on it. While recording, cannot_take_more also tells the toolbar; during the
 * drain, room_for_more only answers. written_whole comes last and fails on write errors alone, so
 * running out of room still counts as a whole file.
 */
#include "src/capture_recording/encoder/recording_run.h"

#include <algorithm>

#include "foundation/events.h"
#include "foundation/log.h"
#include "src/capture_recording/encoder/ffmpeg_util.h"

namespace brisko::capture_recording {

namespace {
constexpr std::string_view kTarget = "recorder_lib::capture_recording";

// A negative avio_tell result is an error code; cast unclamped, -22 would become an enormous size.
std::uint64_t bytes_written(AVIOContext* pb) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(avio_tell(pb), 0));
}
}  // namespace

void emit_set_up_failed(const std::string& message) {
  events::emit_to("recording-toolbar", "recording-capture-init-failed", {{"message", message}});
}

// The write error is tested first, so it is the reason reported even when room is short too. Each
// call that finds the error emits again, so the caller stops at the first true.
bool RecordingFileWatch::cannot_take_more(AVIOContext* pb, double seconds, std::uint64_t packets) {
  if (pb && pb->error < 0) {
    write_failure_ = "写入录制文件失败，录制已停止: " + av_error_with_code(pb->error);
    log::error(kTarget, "❌ {} {}", tag_, *write_failure_);
    emit_auto_stopped("write_failed", *write_failure_);
    return true;
  }
  if (!room_.out_of_room(bytes_written(pb), seconds, packets)) return false;
  emit_auto_stopped("disk_full", kDiskFullText);
  out_of_room_ = true;
  return true;
}

bool RecordingFileWatch::room_for_more(AVIOContext* pb, double seconds, std::uint64_t packets) {
  if (out_of_room_) return false;
  if (!room_.short_of_room(bytes_written(pb), seconds, packets)) return true;
  out_of_room_ = true;
  return false;
}

void RecordingFileWatch::flush_if_due(AVIOContext* pb) {
  if (flush_.due()) avio_flush(pb);
}

Status RecordingFileWatch::written_whole(const AVIOContext* pb) {
  // Catches errors that first show in the drain or trailer; an earlier message is kept.
  if (pb && pb->error < 0 && !write_failure_) {
    write_failure_ = "写入录制文件失败: " + av_error_with_code(pb->error);
  }
  if (write_failure_) return fail(*write_failure_);
  return ok();
}

}  // namespace brisko::capture_recording
