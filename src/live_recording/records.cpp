/*
 * Gives each recording status its text and turns a page's task definition into the record that is
 * stored, copying it field by field.
 */
#include "src/live_recording/records.h"

namespace brisko::live_recording {

std::string_view status_text(LiveRecordingStatus status) {
  switch (status) {
    case LiveRecordingStatus::NotStarted:
      return "not_started";
    case LiveRecordingStatus::Monitoring:
      return "monitoring";
    case LiveRecordingStatus::Recording:
      return "recording";
    case LiveRecordingStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "not_started";
}

LiveRecordingTaskInfo task_from_config(const LiveStreamConfig& c) {
  LiveRecordingTaskInfo t;
  t.id = c.id;
  t.title = c.title;
  t.room_url = c.room_url;
  t.filename = c.filename;
  t.directory = c.directory;
  t.interval = c.interval;
  t.line = c.line;
  t.cookie = c.cookie;
  t.proxy = c.proxy;
  t.convert_to_mp4 = c.convert_to_mp4;
  t.live_urls = c.live_urls;
  // The page's own status text is dropped here.
  t.status = LiveRecordingStatus::NotStarted;
  return t;
}

}  // namespace brisko::live_recording
