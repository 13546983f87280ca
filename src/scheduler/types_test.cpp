// The task records' JSON forms in both directions and the texts of refused records.
#include "src/scheduler/types.h"

#include <gtest/gtest.h>

namespace {

using namespace brisko::scheduler;
using nlohmann::json;

// Returns the refusal text, or "(read)" when the record is accepted, so a wrongly accepted record
// shows up as a plain string mismatch. json::parse throws on malformed text, so each case has to
// be well-formed JSON that only the record reader refuses.
std::string config_error(const std::string& text) {
  auto r = deserialize_task_config(json::parse(text));
  return r ? std::string("(read)") : r.error();
}

// Compares whole strings rather than parsed values, because field order and explicit nulls are
// part of the form and a parsed comparison would hide a change in either.
TEST(TaskRecords, RoundTripKeepsFieldOrderNullsAndParamKeyOrder) {
  TaskInfo info;
  info.config.id = "scheduled_recording_stop_1";
  info.config.name = "晨会";
  info.config.schedule = Weekly{1, "09:00:00"};
  info.config.command = "stop_recording_with_id";
  // The keys are given with recordingId first but are expected back with afterRecordingAction
  // first: nlohmann::json keeps object keys sorted, and "a" comes before "r".
  info.config.params = json::parse(R"({"recordingId":"r1","afterRecordingAction":"shutdown"})");
  // Failed is the one kind whose variant carries a value, so it is written as an object holding
  // the message, not as a bare string.
  info.status = TaskStatus::failed("超时");
  info.execution_count = 2;
  info.next_execution = 1700000000000;
  info.created_at = 1690000000000;
  const std::string compact = brisko::json::to_compact(info);
  EXPECT_EQ(
      compact,
      R"({"config":{"id":"scheduled_recording_stop_1","name":"晨会","description":null,)"
      R"("schedule":{"type":"weekly","weekday":1,"time":"09:00:00"},"command":"stop_recording_with_id",)"
      R"("params":{"afterRecordingAction":"shutdown","recordingId":"r1"},"maxRetries":0,"enabled":true},)"
      R"("status":{"failed":"超时"},"executionCount":2,"lastExecution":null,)"
      R"("nextExecution":1700000000000,"createdAt":1690000000000})");
  // The same record goes through the file form: pretty text with two-space indents, read back by
  // the list reader.
  const std::string file = task_file_text({info});
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"config\": {")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  auto back = deserialize_task_info_list(file);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  // The defaulted comparison covers every member, nested config and params included, so a field
  // lost in either direction fails here.
  EXPECT_EQ((*back)[0], info);
  EXPECT_EQ(task_file_text({}), "[]");
}

TEST(TaskRecords, ReadingAcceptsWhatThePagesAndOlderFilesSend) {
  // Tag last, unknown keys, keys of other kinds, optional keys left out.
  auto r = deserialize_task_config(json::parse(
      R"({"enabled":false,"maxRetries":3,"command":"x","extra":[1,{"a":2}],
          "schedule":{"time":"8:00","weekday":4,"type":"daily"},"name":"","id":""})"));
  ASSERT_TRUE(r) << r.error();
  // The tag decides the kind even though it comes last. The weekday key belongs to another kind
  // and is ignored, and "8:00" is kept as written, since reading does not check the clock format.
  EXPECT_EQ(r->schedule, TaskSchedule(Daily{"8:00"}));
  EXPECT_FALSE(r->description.has_value());
  EXPECT_FALSE(r->params.has_value());
  EXPECT_FALSE(r->enabled);
  // A plain status as a one-key object with null.
  auto info = deserialize_task_info_text(
      R"({"config":{"id":"a","name":"b","schedule":{"type":"cron","expression":"* * *"},"command":"c","maxRetries":0,"enabled":true},
          "status":{"pending":null},"executionCount":0,"createdAt":5})");
  ASSERT_TRUE(info) << info.error();
  // {"pending":null} reads the same as the bare string "pending". The record also leaves out
  // lastExecution and nextExecution, which are optional.
  EXPECT_EQ(info->status, TaskStatus::pending());
}

TEST(TaskRecords, RefusedRecordsName) {
  // A valid schedule shared by the cases that test some other field, so the schedule cannot be
  // what gets refused.
  const std::string sched = R"("schedule":{"type":"once","delay_ms":1})";
  struct C {
    std::string text;
    std::string error;
  };
  // Each text is expected to yield one exact error. The second case lacks id, maxRetries and
  // enabled, and the first in field order is named. A weekday of 256 is one above the u8 maximum
  // of 255, and 1.0 is refused for a u64 although it is whole. The array case shows that a record
  // may also be given by position, but 7 elements do not fill the 8 fields.
  const C cases[] = {
      {R"({"id":"a","name":"b",)" + sched + R"(,"command":"c","maxRetries":0})",
       "missing field `enabled`"},
      {R"({"name":"b",)" + sched + R"(,"command":"c"})", "missing field `id`"},
      {R"({"id":"a","name":"b","schedule":{"type":"dateTime","timestamp_ms":1.0},"command":"c","maxRetries":0,"enabled":true})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"a","name":"b","schedule":{"type":"weekly","weekday":256,"time":"1:00"},"command":"c","maxRetries":0,"enabled":true})",
       "invalid value: integer `256`, expected u8"},
      {R"({"id":"a","name":"b","schedule":{"type":"weekly","weekday":-1,"time":"1:00"},"command":"c","maxRetries":0,"enabled":true})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"id":"a","name":"b","schedule":{"type":"Daily","time":"1:00"},"command":"c","maxRetries":0,"enabled":true})",
       "unknown variant `Daily`, expected one of `once`, `interval`, `dateTime`, `daily`, "
       "`weekly`, `monthly`, `cron`"},
      {R"({"id":"a","name":"b","schedule":{"time":"1:00"},"command":"c","maxRetries":0,"enabled":true})",
       "missing field `type`"},
      {R"({"id":"a","name":"b","schedule":{"type":"daily"},"command":"c","maxRetries":0,"enabled":true})",
       "missing field `time`"},
      {R"({"id":"a","name":"b",)" + sched + R"(,"command":"c","maxRetries":"0","enabled":true})",
       "invalid type: string \"0\", expected u32"},
      {R"(["a","b",null,{"type":"once","delay_ms":1},"c",null,0])",
       "invalid length 7, expected struct TaskConfig with 8 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct TaskConfig"},
  };
  for (const C& c : cases) EXPECT_EQ(config_error(c.text), c.error) << c.text;
}

// Uses the text reader, whose errors carry a position. The checks compare only the start or a part
// of the message, so they do not depend on exact columns.
TEST(TaskRecords, TaskFileErrorsRefuseTheWholeListWithAPosition) {
  const std::string good =
      R"({"config":{"id":"a","name":"b","schedule":{"type":"once","delay_ms":1},"command":"c","maxRetries":0,"enabled":true},"status":"pending","executionCount":0,"createdAt":1})";
  const std::string without_created =
      R"({"config":{"id":"b","name":"b","schedule":{"type":"once","delay_ms":1},"command":"c","maxRetries":0,"enabled":true},"status":"pending","executionCount":0})";
  auto r = deserialize_task_info_list("[" + good + ",\n" + without_created + "]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("missing field `createdAt` at line 2 column")) << r.error();

  // Swaps the status for a bare "failed" by cutting around "pending", which is 9 characters with
  // its quotes. A failed status needs its message, so the bare string is refused.
  auto bare_failed =
      deserialize_task_info_list("[" + good.substr(0, good.find("\"pending\"")) + "\"failed\"" +
                                 good.substr(good.find("\"pending\"") + 9) + "]");
  ASSERT_FALSE(bare_failed);
  EXPECT_TRUE(
      bare_failed.error().starts_with("invalid type: unit variant, expected newtype variant"))
      << bare_failed.error();

  // The repeated id has to be tested from text: json::parse would merge the two keys into one
  // before a record reader could see them.
  auto twice = deserialize_task_info_list(
      R"([{"config":{"id":"a","id":"b","name":"b","schedule":{"type":"once","delay_ms":1},"command":"c","maxRetries":0,"enabled":true},"status":"pending","executionCount":0,"createdAt":1}])");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `id` at line 1")) << twice.error();

  // The first 40 characters end inside the key "schedule", before its closing quote, so the text
  // stops in the middle of a string.
  auto cut = deserialize_task_info_list("[" + good.substr(0, 40));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find(" at line 1 column"), std::string::npos) << cut.error();
}

}  // namespace
