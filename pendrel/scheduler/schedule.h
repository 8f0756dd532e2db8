#pragma once
// Schedule arithmetic of timers: the five-field cron grammar and NextRun, the first run of
// a timer strictly after an instant. Every clock time and calendar date of a schedule is
// read in the zone passed in (the engine passes the machine's zone, LocalZone); local
// instants are built with the system's time zone database (date/tz.h over
// /usr/share/zoneinfo). A clock time that does not exist on a day (the hour skipped when
// the clock goes forward) becomes the instant of the change; one that exists twice (the
// hour repeated when it goes back) is its first occurrence.
//
//   const date::time_zone* zone = scheduler::LocalZone();
//   if (auto at = scheduler::NextRun(common::Now(), zone, timer)) ... *at > now ...
//
// Pure functions, thread-safe.

#include <bitset>
#include <optional>
#include <string_view>
#include <utility>

#include <date/tz.h>

#include "common/timefmt.h"
#include "pendrel/scheduler/types.h"

namespace pendrel::scheduler {

using Instant = common::TimePoint;

// How far ahead a cron expression is searched; one whose next match lies further (only
// 29 February with the next leap day further away, or 31 February) never runs.
inline constexpr date::days kCronSearchWindow{366};

struct Cron {
  std::bitset<60> Minutes;
  std::bitset<24> Hours;
  std::bitset<32> Doms;  // 1-31
  std::bitset<13> Months;  // 1-12
  std::bitset<7> Weekdays;  // 0 = Sunday
  bool domStar = false;  // the day-of-month field was exactly "*"
  bool dowStar = false;  // the weekday field was exactly "*"

  // Whether the calendar day (in its own zone) passes the month and the day rule.
  bool MatchesDay(const date::local_days& day) const;
  // The first matching minute after t within kCronSearchWindow, or nullopt. It visits the
  // days of the window once each and, on a matching day, its matching clock minutes, so
  // an expression that never matches costs 366 day checks, not half a million minutes.
  std::optional<Instant> Next(Instant t, const date::time_zone* zone) const;
  // The same result by trying every minute of the window in turn: the reference that Next
  // is checked and measured against.
  std::optional<Instant> NextByMinuteScan(Instant t, const date::time_zone* zone) const;
};

// Throws common::Error with the texts "cron 表达式需要 5 段，得到 %d 段: %q" or
// "cron 分字段非法: <cause>" (时, 日, 月, 周 for the other fields), the cause being
// "空的子表达式", "非法步长 %q", "非法数值 %q", "非法范围 %q" or "越界: %d-%d 不在 [%d,%d]".
Cron ParseCron(std::string_view expression);

// Hour and minute of an exact "HH:MM" (00:00 to 23:59); nullopt otherwise.
std::optional<std::pair<int, int>> parseHM(std::string_view text);

// The timer's first run strictly after t, or nullopt when its schedule has none or cannot
// be read (unknown kind, bad time, date or cron text, out-of-range day, month or weekdays,
// non-positive interval). Never throws.
std::optional<Instant> NextRun(Instant t, const date::time_zone* zone, const Timer& timer);

// Whether the kind is one of once, daily, weekday, weekly, monthly and yearly, whose
// missed runs fire once late instead of being skipped.
bool IsCalendarKind(std::string_view sched_type);

// The machine's zone: TZ when it names a zone of the database, else the system's
// (/etc/localtime), else UTC.
const date::time_zone* LocalZone();

}  // namespace pendrel::scheduler
