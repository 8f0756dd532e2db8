#include "pendrel/scheduler/schedule.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"

namespace pendrel::scheduler {
namespace {

using date::days;
using date::local_days;
using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::seconds;
using SysSeconds = date::sys_seconds;

struct FieldSpec {
  const char* label;  // as the error names the field
  int min;
  int max;
};
constexpr FieldSpec kFieldSpecs[5] = {
    {"分", 0, 59}, {"时", 0, 23}, {"日", 1, 31}, {"月", 1, 12}, {"周", 0, 6}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else; out of int range fails.
std::optional<int> Atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One comma-separated field into its value set; throws the cause text.
std::vector<int> ParseField(std::string_view field, const FieldSpec& spec) {
  std::vector<int> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view item = Trim(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.empty()) throw common::Error("空的子表达式");
    std::string_view base = item;
    int step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      const auto s = Atoi(step_text);
      if (!s || *s <= 0) throw common::Error(fmt::format("非法步长 {}", common::Quote(step_text)));
      step = *s;
    }
    int lo = 0;
    int hi = 0;
    if (base == "*") {
      lo = spec.min;
      hi = spec.max;
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      const auto a = Atoi(Trim(base.substr(0, dash)));
      const auto b = Atoi(Trim(base.substr(dash + 1)));
      if (!a || !b) throw common::Error(fmt::format("非法范围 {}", common::Quote(base)));
      lo = *a;
      hi = *b;
    } else {
      const auto n = Atoi(base);
      if (!n) throw common::Error(fmt::format("非法数值 {}", common::Quote(base)));
      lo = hi = *n;
    }
    if (lo < spec.min || hi > spec.max || lo > hi) {
      throw common::Error(fmt::format("越界: {}-{} 不在 [{},{}]", lo, hi, spec.min, spec.max));
    }
    for (int v = lo; v <= hi; v += step) values.push_back(v);
    if (comma == std::string_view::npos) return values;
    start = comma + 1;
  }
}

template <std::size_t N>
void Fill(std::bitset<N>& set, const std::vector<int>& values) {
  for (int v : values) set.set(static_cast<std::size_t>(v));
}

// The instant of a local date and clock time in zone: the earliest of a repeated time,
// the change itself for a skipped one.
SysSeconds LocalInstant(const date::time_zone* zone, local_days day, int hour, int minute) {
  const date::local_seconds ls = day + std::chrono::hours(hour) + minutes(minute);
  return zone->to_sys(ls, date::choose::earliest);
}

// Instants as the engine holds them, with their nanosecond range checked, so a date far in
// the future reads as no run instead of overflowing.
std::optional<Instant> ToInstant(SysSeconds s) {
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  const std::int64_t c = s.time_since_epoch().count();
  if (c > kLimit || c < -kLimit) return std::nullopt;
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(s.time_since_epoch()));
}

// slot > t, exactly, for a whole-second slot.
bool After(SysSeconds slot, Instant t) { return slot > floor<seconds>(t); }

local_days LocalDay(const date::time_zone* zone, Instant t) {
  return floor<days>(zone->to_local(floor<seconds>(t)));
}

unsigned WeekdayOf(local_days d) { return date::weekday(d).c_encoding(); }

date::year_month_day Ymd(local_days d) { return date::year_month_day(d); }

unsigned LastDay(date::year y, date::month m) {
  return static_cast<unsigned>(date::year_month_day_last(y, date::month_day_last(m)).day());
}

struct Clock {
  int hour;
  int minute;
};

std::optional<Clock> TimeOf(const Timer& timer) {
  const auto hm = parseHM(timer.time);
  if (!hm) return std::nullopt;
  return Clock{hm->first, hm->second};
}

std::optional<local_days> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  const int y = *Atoi(s.substr(0, 4));
  const unsigned m = static_cast<unsigned>(*Atoi(s.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(*Atoi(s.substr(8, 2)));
  const date::year_month_day ymd{date::year(y), date::month(m), date::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return local_days(ymd);
}

std::optional<SysSeconds> NextOnce(Instant t, const date::time_zone* z, const Timer& timer, Clock c) {
  if (timer.date.empty()) return std::nullopt;
  const auto day = ParseDate(timer.date);
  if (!day) return std::nullopt;
  const SysSeconds slot = LocalInstant(z, *day, c.hour, c.minute);
  if (!After(slot, t)) return std::nullopt;
  return slot;
}

SysSeconds NextDaily(Instant t, const date::time_zone* z, Clock c) {
  const local_days d = LocalDay(z, t);
  const SysSeconds slot = LocalInstant(z, d, c.hour, c.minute);
  return After(slot, t) ? slot : LocalInstant(z, d + days(1), c.hour, c.minute);
}

std::optional<SysSeconds> NextWeekly(Instant t, const date::time_zone* z, const Timer& timer, Clock c) {
  std::bitset<7> listed;
  for (int w : timer.weekdays) {
    if (w >= 0 && w <= 6) listed.set(static_cast<std::size_t>(w));
  }
  if (listed.none()) return std::nullopt;
  const local_days d0 = LocalDay(z, t);
  for (int i = 0; i < 8; ++i) {
    const local_days d = d0 + days(i);
    const SysSeconds slot = LocalInstant(z, d, c.hour, c.minute);
    if (listed.test(WeekdayOf(d)) && After(slot, t)) return slot;
  }
  return std::nullopt;
}

std::optional<SysSeconds> NextMonthly(Instant t, const date::time_zone* z, const Timer& timer, Clock c) {
  if (timer.dayOfMonth < 1 || timer.dayOfMonth > 31) return std::nullopt;
  const date::year_month_day start = Ymd(LocalDay(z, t));
  const date::year_month ym0{start.year(), start.month()};
  for (int i = 0; i < 13; ++i) {
    const date::year_month ym = ym0 + date::months(i);
    const unsigned dom = std::min(static_cast<unsigned>(timer.dayOfMonth), LastDay(ym.year(), ym.month()));
    const SysSeconds slot = LocalInstant(z, local_days(ym / date::day(dom)), c.hour, c.minute);
    if (After(slot, t)) return slot;
  }
  return std::nullopt;
}

std::optional<SysSeconds> NextYearly(Instant t, const date::time_zone* z, const Timer& timer, Clock c) {
  if (timer.dayOfMonth < 1 || timer.dayOfMonth > 31 || timer.month < 1 || timer.month > 12) {
    return std::nullopt;
  }
  const date::year y0 = Ymd(LocalDay(z, t)).year();
  const date::month m(static_cast<unsigned>(timer.month));
  for (int i = 0; i < 5; ++i) {
    const date::year y = y0 + date::years(i);
    const unsigned dom = std::min(static_cast<unsigned>(timer.dayOfMonth), LastDay(y, m));
    const SysSeconds slot = LocalInstant(z, local_days(y / m / date::day(dom)), c.hour, c.minute);
    if (After(slot, t)) return slot;
  }
  return std::nullopt;
}

SysSeconds NextWeekday(Instant t, const date::time_zone* z, Clock c) {
  local_days d = LocalDay(z, t);
  if (!After(LocalInstant(z, d, c.hour, c.minute), t)) d += days(1);
  // Of seven consecutive days one is always Monday to Friday.
  while (WeekdayOf(d) == 0 || WeekdayOf(d) == 6) d += days(1);
  return LocalInstant(z, d, c.hour, c.minute);
}

std::optional<Instant> NextInterval(Instant t, int every_minutes) {
  if (every_minutes <= 0) return std::nullopt;
  const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(minutes(every_minutes));
  if (t.time_since_epoch() > Instant::duration::max() - step) return std::nullopt;
  return t + step;
}

std::optional<Instant> Lift(const std::optional<SysSeconds>& s) {
  if (!s) return std::nullopt;
  return ToInstant(*s);
}

}  // namespace

bool Cron::MatchesDay(const local_days& day) const {
  const date::year_month_day ymd(day);
  if (!Months.test(static_cast<unsigned>(ymd.month()))) return false;
  const bool dom = Doms.test(static_cast<unsigned>(ymd.day()));
  const bool dow = Weekdays.test(WeekdayOf(day));
  if (domStar) return dow;
  if (dowStar) return dom;
  return dom || dow;
}

std::optional<Instant> Cron::NextByMinuteScan(Instant t, const date::time_zone* zone) const {
  const auto first = floor<minutes>(floor<seconds>(t)) + minutes(1);
  const auto end = first + kCronSearchWindow;
  for (auto c = first; c < end; c += minutes(1)) {
    const auto local = zone->to_local(c);
    const local_days day = floor<days>(local);
    const auto hm = date::hh_mm_ss(local - day);
    if (Minutes.test(static_cast<std::size_t>(hm.minutes().count())) &&
        Hours.test(static_cast<std::size_t>(hm.hours().count())) && MatchesDay(day)) {
      return ToInstant(c);
    }
  }
  return std::nullopt;
}

std::optional<Instant> Cron::Next(Instant t, const date::time_zone* zone) const {
  const SysSeconds first = floor<minutes>(floor<seconds>(t)) + minutes(1);
  const SysSeconds end = first + kCronSearchWindow;
  const local_days last_day = floor<days>(zone->to_local(end));
  for (local_days d = floor<days>(zone->to_local(first)); d <= last_day; d += days(1)) {
    if (!MatchesDay(d)) continue;
    // Local clock order is absolute order except inside a repeated hour, whose minutes
    // occur twice: those are all collected, and the first single minute after t ends it.
    std::optional<SysSeconds> best;
    auto consider = [&](SysSeconds s) {
      if (s >= first && s < end && (!best || s < *best)) best = s;
    };
    bool done = false;
    for (int h = 0; h < 24 && !done; ++h) {
      if (!Hours.test(static_cast<std::size_t>(h))) continue;
      for (int m = 0; m < 60 && !done; ++m) {
        if (!Minutes.test(static_cast<std::size_t>(m))) continue;
        const date::local_seconds ls = d + std::chrono::hours(h) + minutes(m);
        const date::local_info info = zone->get_info(ls);
        if (info.result == date::local_info::nonexistent) continue;
        const SysSeconds s1{ls.time_since_epoch() - info.first.offset};
        if (info.result == date::local_info::ambiguous) {
          consider(s1);
          consider(SysSeconds{ls.time_since_epoch() - info.second.offset});
          continue;
        }
        if (s1 >= first) {
          consider(s1);
          done = true;
        }
      }
    }
    if (best) return ToInstant(*best);
  }
  return std::nullopt;
}

Cron ParseCron(std::string_view expression) {
  const std::string_view expr = Trim(expression);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && IsBlank(expr[i])) ++i;
    const std::size_t start = i;
    while (i < expr.size() && !IsBlank(expr[i])) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  if (fields.size() != 5) {
    throw common::Error(fmt::format("cron 表达式需要 5 段，得到 {} 段: {}", fields.size(), common::Quote(expr)));
  }
  std::vector<int> sets[5];
  for (std::size_t f = 0; f < 5; ++f) {
    try {
      sets[f] = ParseField(fields[f], kFieldSpecs[f]);
    } catch (const common::Error& e) {
      throw common::Error(fmt::format("cron {}字段非法: {}", kFieldSpecs[f].label, e.what()));
    }
  }
  Cron c;
  Fill(c.Minutes, sets[0]);
  Fill(c.Hours, sets[1]);
  Fill(c.Doms, sets[2]);
  Fill(c.Months, sets[3]);
  Fill(c.Weekdays, sets[4]);
  c.domStar = fields[2] == "*";
  c.dowStar = fields[4] == "*";
  return c;
}

std::optional<std::pair<int, int>> parseHM(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return std::pair{h, m};
}

bool IsCalendarKind(std::string_view k) {
  return k == "once" || k == "daily" || k == "weekday" || k == "weekly" || k == "monthly" || k == "yearly";
}

std::optional<Instant> NextRun(Instant t, const date::time_zone* zone, const Timer& timer) {
  try {
    const std::string& kind = timer.schedType;
    if (kind == "cron") return ParseCron(timer.cron).Next(t, zone);
    if (kind == "interval") return NextInterval(t, timer.everyMinutes);
    if (!IsCalendarKind(kind)) return std::nullopt;
    const auto clock = TimeOf(timer);
    if (!clock) return std::nullopt;
    if (kind == "once") return Lift(NextOnce(t, zone, timer, *clock));
    if (kind == "daily") return Lift(NextDaily(t, zone, *clock));
    if (kind == "weekly") return Lift(NextWeekly(t, zone, timer, *clock));
    if (kind == "monthly") return Lift(NextMonthly(t, zone, timer, *clock));
    if (kind == "yearly") return Lift(NextYearly(t, zone, timer, *clock));
    return Lift(NextWeekday(t, zone, *clock));
  } catch (const std::exception&) {
    // A cron text that does not parse, or a date the zone database cannot place.
    return std::nullopt;
  }
}

const date::time_zone* LocalZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (name.substr(0, kZoneDir.size()) == kZoneDir) name.remove_prefix(kZoneDir.size());
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      // Not a zone name (a POSIX rule text): the system's zone below.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("Etc/UTC");
  }
}

}  // namespace pendrel::scheduler
