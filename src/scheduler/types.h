// The records of a scheduled task: when it runs (TaskSchedule), what the pages define
// (TaskConfig), what the scheduler keeps (TaskInfo) and its state (TaskStatus), with their JSON
// forms. The same forms are the IPC argument `config`, the command results and the elements of
// the task file `scheduled_tasks.json`; the reading errors are the texts the page and the log see.
//
// Every instant is Unix time in milliseconds; clock times of day (`time`) are local wall-clock
// times (next_run.h says what they mean).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json_record.h"
#include "foundation/result.h"

namespace brisko::scheduler {

struct Once {
  std::uint64_t delay_ms = 0;
  bool operator==(const Once&) const = default;
};
struct Interval {
  std::uint64_t interval_ms = 0;
  bool operator==(const Interval&) const = default;
};
struct DateTime {
  std::uint64_t timestamp_ms = 0;
  bool operator==(const DateTime&) const = default;
};
struct Daily {
  std::string time;
  bool operator==(const Daily&) const = default;
};
struct Weekly {
  std::uint8_t weekday = 0;  // 0 Sunday … 6 Saturday
  std::string time;
  bool operator==(const Weekly&) const = default;
};
struct Monthly {
  std::uint8_t day = 0;
  std::string time;
  bool operator==(const Monthly&) const = default;
};
// The expression is kept and returned but not interpreted: the task runs every 60 s.
struct Cron {
  std::string expression;
  bool operator==(const Cron&) const = default;
};

// The alternatives in the order of their tags in the JSON form.
using TaskSchedule = std::variant<Once, Interval, DateTime, Daily, Weekly, Monthly, Cron>;

// `Once` and `DateTime` run once; the other kinds repeat.
bool is_one_shot(const TaskSchedule& schedule);

struct TaskStatus {
  enum class Kind { Pending, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Pending;
  std::string message;  // the error text of a failed run
  bool operator==(const TaskStatus&) const = default;

  static TaskStatus pending() { return {Kind::Pending, {}}; }
  static TaskStatus running() { return {Kind::Running, {}}; }
  static TaskStatus completed() { return {Kind::Completed, {}}; }
  static TaskStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

struct TaskConfig {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  TaskSchedule schedule;
  std::string command;
  // Handed to the executor unchanged. Its objects keep their keys in byte order.
  std::optional<nlohmann::json> params;
  std::uint32_t max_retries = 0;
  bool enabled = true;
  bool operator==(const TaskConfig&) const = default;
};

struct TaskInfo {
  TaskConfig config;
  TaskStatus status;
  std::uint32_t execution_count = 0;
  std::optional<std::uint64_t> last_execution;
  std::optional<std::uint64_t> next_execution;
  std::uint64_t created_at = 0;
  bool operator==(const TaskInfo&) const = default;
};

// Readers. From a JSON value (an IPC argument): errors carry no position. From JSON text (the
// task file): errors end " at line L column C"; one refused element refuses the whole list.
Result<TaskConfig> deserialize_task_config(const nlohmann::json& value);
Result<TaskSchedule> deserialize_task_schedule(const nlohmann::json& value);
Result<std::vector<TaskInfo>> deserialize_task_info_list(std::string_view text);
Result<TaskInfo> deserialize_task_info_text(std::string_view text);

// The task file's form: a pretty-written array ("[]" when empty), no final newline.
std::string task_file_text(const std::vector<TaskInfo>& tasks);

}  // namespace brisko::scheduler

template <>
struct brisko::json::Record<brisko::scheduler::Once> {
  using T = brisko::scheduler::Once;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::Once";
  static constexpr auto fields = std::make_tuple(brisko::json::field("delay_ms", &T::delay_ms));
};
template <>
struct brisko::json::Record<brisko::scheduler::Interval> {
  using T = brisko::scheduler::Interval;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::Interval";
  static constexpr auto fields =
      std::make_tuple(brisko::json::field("interval_ms", &T::interval_ms));
};
template <>
struct brisko::json::Record<brisko::scheduler::DateTime> {
  using T = brisko::scheduler::DateTime;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::DateTime";
  static constexpr auto fields =
      std::make_tuple(brisko::json::field("timestamp_ms", &T::timestamp_ms));
};
template <>
struct brisko::json::Record<brisko::scheduler::Daily> {
  using T = brisko::scheduler::Daily;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::Daily";
  static constexpr auto fields = std::make_tuple(brisko::json::field("time", &T::time));
};
template <>
struct brisko::json::Record<brisko::scheduler::Weekly> {
  using T = brisko::scheduler::Weekly;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::Weekly";
  static constexpr auto fields = std::make_tuple(brisko::json::field("weekday", &T::weekday),
                                                 brisko::json::field("time", &T::time));
};
template <>
struct brisko::json::Record<brisko::scheduler::Monthly> {
  using T = brisko::scheduler::Monthly;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::Monthly";
  static constexpr auto fields =
      std::make_tuple(brisko::json::field("day", &T::day), brisko::json::field("time", &T::time));
};
template <>
struct brisko::json::Record<brisko::scheduler::Cron> {
  using T = brisko::scheduler::Cron;
  static constexpr std::string_view expecting = "struct variant TaskSchedule::Cron";
  static constexpr auto fields = std::make_tuple(brisko::json::field("expression", &T::expression));
};
template <>
struct brisko::json::Tagged<brisko::scheduler::TaskSchedule> {
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view expecting = "internally tagged enum TaskSchedule";
  static constexpr auto names = std::to_array<std::string_view>(
      {"once", "interval", "dateTime", "daily", "weekly", "monthly", "cron"});
};
template <>
struct brisko::json::External<brisko::scheduler::TaskStatus> {
  using T = brisko::scheduler::TaskStatus;
  using K = T::Kind;
  static constexpr auto kind = &T::kind;
  static constexpr auto value = &T::message;
  static constexpr auto variants = std::to_array<brisko::json::Variant<K>>({
      {"pending", K::Pending},
      {"running", K::Running},
      {"completed", K::Completed},
      {"failed", K::Failed, true},
      {"cancelled", K::Cancelled},
  });
};
template <>
struct brisko::json::Record<brisko::scheduler::TaskConfig> {
  using T = brisko::scheduler::TaskConfig;
  static constexpr std::string_view expecting = "struct TaskConfig";
  static constexpr auto fields = std::make_tuple(
      brisko::json::field("id", &T::id), brisko::json::field("name", &T::name),
      brisko::json::field("description", &T::description),
      brisko::json::field("schedule", &T::schedule), brisko::json::field("command", &T::command),
      brisko::json::field("params", &T::params), brisko::json::field("maxRetries", &T::max_retries),
      brisko::json::field("enabled", &T::enabled));
};
template <>
struct brisko::json::Record<brisko::scheduler::TaskInfo> {
  using T = brisko::scheduler::TaskInfo;
  static constexpr std::string_view expecting = "struct TaskInfo";
  static constexpr auto fields = std::make_tuple(
      brisko::json::field("config", &T::config), brisko::json::field("status", &T::status),
      brisko::json::field("executionCount", &T::execution_count),
      brisko::json::field("lastExecution", &T::last_execution),
      brisko::json::field("nextExecution", &T::next_execution),
      brisko::json::field("createdAt", &T::created_at));
};
