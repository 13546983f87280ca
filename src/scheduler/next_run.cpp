/*
 * Works out run times in Unix milliseconds from a schedule and a given now. Delays, intervals and
 * cron periods are plain sums that stop at the largest value, and a date-time is only compared
 * with now. Clock-based kinds take a longer path: now becomes local calendar fields, the clock
 * text becomes numbers, and both are joined into a local date-time that must map to exactly one
 * instant before it is turned back into milliseconds. An empty optional from any step ends the
 * calculation with no run. The helpers for missed starts use the same path for today's occurrence.
 */
#include "src/scheduler/next_run.h"

#include <charconv>
#include <ctime>
#include <limits>

namespace brisko::scheduler {
namespace {

// The calendar's reach, as the date library of the original rule had it: beyond it no kind has
// a next run.
constexpr long kMaxYear = 262'143;

// Holds the fields unchecked: a monthly schedule can put day 31 of April here, and
// exact_local_instant is what turns it down.
struct LocalDate {
  int year = 0;   // e.g. 2025
  int month = 0;  // 1-12
  int day = 0;    // 1-31
};

struct LocalDateTime {
  LocalDate date;
  int hour = 0, minute = 0, second = 0;
  int weekday_from_monday = 0;  // Monday 0 … Sunday 6
};

// Compares b with the room left above a before adding, because an unsigned sum would wrap to a
// small number. With a one below the maximum and b = 5 the room is 1, so the result is the
// maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::optional<LocalDateTime> to_local(std::uint64_t now_ms) {
  // Milliseconds are dropped here, so 1999 ms counts as second 1. Callers compare their results
  // with the full now_ms, not with this rounded value.
  const std::uint64_t secs = now_ms / 1000;
  // Must come before the cast: a larger count would not fit time_t and would turn into another
  // moment.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()))
    return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // Widened to long before adding 1900, so the sum is checked before line-by-line use as an int
  // year below.
  if (static_cast<long>(tm.tm_year) + 1900 > kMaxYear) return std::nullopt;
  LocalDateTime out;
  out.date = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  // tm_wday counts from Sunday 0, so Sunday gives (0 + 6) % 7 = 6 and Monday gives (1 + 6) % 7 =
  // 0.
  out.weekday_from_monday = (tm.tm_wday + 6) % 7;
  return out;
}

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be 1-12, since it indexes the table directly. exact_local_instant tests
// the month first for this reason.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The instant (Unix seconds) of a local date-time that exists exactly once in the zone.
std::optional<std::int64_t> exact_local_instant(const LocalDate& d, long hour, long minute,
                                                long second) {
  // mktime would carry 24:00 into the next day or minute 60 into the next hour, so out-of-range
  // values are refused here. The check also has to precede the casts to int below.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
    return std::nullopt;
  std::optional<std::time_t> found;
  // Asked once as standard time and once as daylight-saving time: a time the clock passes twice
  // reads back under both with two instants; one the clock skips reads back under neither.
  for (int dst : {0, 1}) {
    // Built afresh in each round, because mktime rewrites the fields it is given.
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    tm.tm_isdst = dst;
    // The result is not compared with -1, which is both the error value and the last second before
    // 1970. Reading it back below decides whether it is the wanted time.
    const std::time_t t = std::mktime(&tm);
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    // The wrong daylight-saving guess shifts the time: 08:30 in a Berlin winter, asked as summer
    // time, reads back as 07:30 and is dropped.
    if (back.tm_year != d.year - 1900 || back.tm_mon != d.month - 1 || back.tm_mday != d.day ||
        back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
      continue;
    // Two rounds that agree on one instant count as a single match. For Berlin's 02:30 on 26
    // October they give 00:30 and 01:30 UTC, so there is no answer.
    if (found && *found != t) return std::nullopt;
    found = t;
  }
  if (!found) return std::nullopt;
  return static_cast<std::int64_t>(*found);
}

// Instants before 1970 have no unsigned form and become none. The product cannot overflow, as the
// years handled here end just past kMaxYear.
std::optional<std::uint64_t> to_ms(std::optional<std::int64_t> secs) {
  if (!secs || *secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*secs) * 1000;
}

// Now's local date-time with its hour, then its minute, then its second replaced (each step a
// valid local date-time), sub-seconds 0.
std::optional<std::uint64_t> replace_time(const LocalDateTime& now, const LocalDate& date,
                                          const ClockTime& t) {
  // The order of replacement affects the result. If a zone skips 02:00-02:30 and now is 10:10, a
  // clock time of 02:45 is first tried as 02:10 and yields none, although 02:45 itself exists.
  if (!exact_local_instant(date, t.hour, now.minute, now.second)) return std::nullopt;
  if (!exact_local_instant(date, t.hour, t.minute, now.second)) return std::nullopt;
  return to_ms(exact_local_instant(date, t.hour, t.minute, t.second));
}

std::optional<std::uint64_t> candidate(const LocalDateTime& now, const ClockTime& t) {
  return replace_time(now, now.date, t);
}

// The clock time on the local calendar day `days` after now's date.
std::optional<std::uint64_t> calendar_day_at(const LocalDateTime& now, int days,
                                             const ClockTime& t) {
  std::tm tm{};
  tm.tm_year = now.date.year - 1900;
  tm.tm_mon = now.date.month - 1;
  // The day may run past the month's end; mktime carries it over, so 28 December plus 7 is day 35
  // and becomes 4 January.
  tm.tm_mday = now.date.day + days;
  tm.tm_hour = 12;  // noon: never inside a daylight-saving change
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return std::nullopt;
  // Only the normalised date is taken from tm; the noon hour served to find it. The clock time is
  // then checked in one go, without the steps of replace_time.
  return to_ms(exact_local_instant({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, t.hour, t.minute,
                                   t.second));
}

// Whole 24-hour days after a clock time can land before now late on a day the clock was set
// back; the run would then come round again at once, over and over. Such a step takes the
// clock time of the calendar day instead.
std::optional<std::uint64_t> not_before_now(std::uint64_t next, std::uint64_t now_ms,
                                            const LocalDateTime& now, int days,
                                            const ClockTime& t) {
  // Berlin, 26 October, 23:45 winter time (22:45 UTC): today's 00:30 was 22:30 UTC the evening
  // before, and 24 hours later is 22:30 UTC, 15 minutes before now. The calendar step gives 23:30
  // UTC instead.
  if (next > now_ms) return next;
  auto by_calendar = calendar_day_at(now, days, t);
  if (by_calendar && *by_calendar > now_ms) return by_calendar;
  return std::nullopt;
}

bool read_part(std::string_view part, std::uint32_t& out) {
  // Strips a single plus; in "++8" the second one then fails the digit test.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  // The text is all digits by now, so the remaining failure is a number above 32 bits, such as
  // 99999999999.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

// Splits at every colon and keeps empty pieces, so "08::30" has an empty minute and "08:30:" an
// empty second, and both fail in read_part.
std::optional<ClockTime> parse_clock_time(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    // After a trailing colon start equals the text's length, which substr still accepts, returning
    // an empty piece.
    start = colon + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  ClockTime t;
  if (!read_part(parts[0], t.hour) || !read_part(parts[1], t.minute)) return std::nullopt;
  if (parts.size() >= 3 && !read_part(parts[2], t.second)) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> calculate_next_execution(const TaskSchedule& schedule,
                                                      std::uint64_t now_ms) {
  // Done before the kinds are told apart, so even a plain delay has no next run when now lies
  // outside the calendar.
  const auto now = to_local(now_ms);
  if (!now) return std::nullopt;
  if (const auto* s = std::get_if<Once>(&schedule)) return saturating_add(now_ms, s->delay_ms);
  if (const auto* s = std::get_if<Interval>(&schedule))
    return saturating_add(now_ms, s->interval_ms);
  if (std::holds_alternative<Cron>(schedule)) return saturating_add(now_ms, kCronPeriodMs);
  if (const auto* s = std::get_if<DateTime>(&schedule)) {
    if (s->timestamp_ms > now_ms) return s->timestamp_ms;
    return std::nullopt;
  }
  if (const auto* s = std::get_if<Daily>(&schedule)) {
    auto t = parse_clock_time(s->time);
    if (!t) return std::nullopt;
    auto c = candidate(*now, *t);
    if (!c) return std::nullopt;
    // Strictly later: a task looked up at exactly its clock time moves on to the next day instead
    // of running twice.
    if (*c > now_ms) return c;
    return not_before_now(*c + kDayMs, now_ms, *now, 1, *t);
  }
  if (const auto* s = std::get_if<Weekly>(&schedule)) {
    auto t = parse_clock_time(s->time);
    if (!t || s->weekday > 6) return std::nullopt;
    // Schedules count weekdays from Sunday 0, while now counts from Monday 0. The range check
    // above keeps the index inside the table.
    static constexpr int kFromMonday[] = {6, 0, 1, 2, 3, 4, 5};
    const int target = kFromMonday[s->weekday];
    // The remainder of a negative number is negative in C++, hence the added 7: from Tuesday (1)
    // to Monday (0), -1 becomes 6 days.
    const int diff = ((target - now->weekday_from_monday) % 7 + 7) % 7;
    auto c = candidate(*now, *t);
    if (!c) return std::nullopt;
    // The base is today's occurrence even when the target is another day, so today's clock time
    // must exist too.
    if (diff > 0) return not_before_now(*c + diff * kDayMs, now_ms, *now, diff, *t);
    if (*c > now_ms) return c;
    return not_before_now(*c + kWeekMs, now_ms, *now, 7, *t);
  }
  // Monthly is what remains. A kind added to TaskSchedule without its own branch above would make
  // std::get throw here.
  const auto& m = std::get<Monthly>(schedule);
  auto t = parse_clock_time(m.time);
  if (!t) return std::nullopt;
  LocalDate this_month{now->date.year, now->date.month, m.day};
  // The day first, with now's clock time; then the clock time.
  if (!exact_local_instant(this_month, now->hour, now->minute, now->second)) return std::nullopt;
  auto c = replace_time(*now, this_month, *t);
  if (!c) return std::nullopt;
  if (*c > now_ms) return c;
  // The next month is tried once: day 31 after 31 January asks for 31 February and gives none, not
  // a run in March.
  LocalDate next = now->date.month == 12 ? LocalDate{now->date.year + 1, 1, m.day}
                                         : LocalDate{now->date.year, now->date.month + 1, m.day};
  return to_ms(exact_local_instant(next, t->hour, t->minute, t->second));
}

std::optional<std::uint64_t> daily_time_today(std::string_view time, std::uint64_t now_ms) {
  auto t = parse_clock_time(time);
  if (!t) return std::nullopt;
  auto now = to_local(now_ms);
  if (!now) return std::nullopt;
  return candidate(*now, *t);
}

std::optional<std::uint64_t> daily_time_tomorrow(std::string_view time, std::uint64_t now_ms) {
  auto today = daily_time_today(time, now_ms);
  if (!today) return std::nullopt;
  return *today + kDayMs;
}

std::set<std::string> collect_missed_daily_starts(const std::vector<TaskInfo>& tasks,
                                                  std::uint64_t now_ms) {
  std::set<std::string> out;
  for (const TaskInfo& task : tasks) {
    if (task.config.command != "show_recording_toolbar_window") continue;
    const auto* daily = std::get_if<Daily>(&task.config.schedule);
    if (!daily) continue;
    auto today = daily_time_today(daily->time, now_ms);
    // The 500 is added to the start, not taken from now_ms, where a small unsigned value would
    // wrap.
    if (!today || *today + 500 >= now_ms) continue;
    if (!task.config.params) continue;
    // The set merges tasks that name the same recording.
    if (auto id = get_recording_id_param(task.config.params)) out.insert(std::move(*id));
  }
  return out;
}

std::optional<std::string> get_recording_id_param(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  // The first key present decides: a recordingId of 42 gives none even when recording_id holds a
  // text.
  for (const char* key : {"recordingId", "recording_id"}) {
    auto it = params->find(key);
    if (it == params->end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brisko::scheduler
