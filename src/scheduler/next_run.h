// The next-run rule: when a schedule runs next, in the machine's local time zone (the process's
// TZ, daylight saving included, read anew at every call), and the helpers the start-up load
// uses for daily scheduled recordings missed while the program was not running.
//
// A local date-time counts only when it exists exactly once in the zone: a clock time that a
// daylight-saving change skips or passes twice has no instant. Whole days added to an instant
// are exact 24-hour periods; only the step to the next month goes through the calendar. Pure
// functions of their arguments and the zone: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/scheduler/types.h"

namespace brisko::scheduler {

inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kWeekMs = 7 * kDayMs;
// How often a cron task runs: its expression is not interpreted.
inline constexpr std::uint64_t kCronPeriodMs = 60'000;

// The next run at or after `now_ms`, or none: a date-time that has passed, a clock text that
// does not read, a weekday above 6, a month without the day, a local time that does not exist
// exactly once, a now the calendar cannot hold. Sums that would pass 2^64-1 stop there.
std::optional<std::uint64_t> calculate_next_execution(const TaskSchedule& schedule,
                                                      std::uint64_t now_ms);

// Today's local occurrence of the clock time (before or after now), or none.
std::optional<std::uint64_t> daily_time_today(std::string_view time, std::uint64_t now_ms);
// daily_time_today + one day, or none.
std::optional<std::uint64_t> daily_time_tomorrow(std::string_view time, std::uint64_t now_ms);

// The recording ids of the daily "show_recording_toolbar_window" tasks whose start today lies
// more than 500 ms before now.
std::set<std::string> collect_missed_daily_starts(const std::vector<TaskInfo>& tasks,
                                                  std::uint64_t now_ms);

// The text of "recordingId", else (when that key is absent) of "recording_id", else none.
std::optional<std::string> get_recording_id_param(const std::optional<nlohmann::json>& params);

// "H:M" or "H:M:S" (further parts ignored), each an optional "+" and decimal digits; none for
// anything else. Values are not range-checked here.
struct ClockTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
};
std::optional<ClockTime> parse_clock_time(std::string_view text);

}  // namespace brisko::scheduler
