/*
 * Converts task records to and from JSON by handing each call to the generic json helpers, which
 * take field names and tags from the specialisations in types.h. A field added there needs no
 * change here.
 */
#include "src/scheduler/types.h"

namespace brisko::scheduler {

bool is_one_shot(const TaskSchedule& schedule) {
  return std::holds_alternative<Once>(schedule) || std::holds_alternative<DateTime>(schedule);
}

Result<TaskConfig> deserialize_task_config(const nlohmann::json& value) {
  return json::from_value<TaskConfig>(value);
}

Result<TaskSchedule> deserialize_task_schedule(const nlohmann::json& value) {
  return json::from_value<TaskSchedule>(value);
}

Result<std::vector<TaskInfo>> deserialize_task_info_list(std::string_view text) {
  return json::from_text<std::vector<TaskInfo>>(text);
}

Result<TaskInfo> deserialize_task_info_text(std::string_view text) {
  return json::from_text<TaskInfo>(text);
}

std::string task_file_text(const std::vector<TaskInfo>& tasks) {
  // Written out by hand, so an empty list gives exactly these two characters whatever the pretty
  // writer would do.
  if (tasks.empty()) return "[]";
  return json::to_pretty(tasks);
}

}  // namespace brisko::scheduler
