#include "pendrel/scheduler/schedule.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::scheduler {
namespace {

const date::time_zone* Zone(const char* name) { return date::locate_zone(name); }

// "2026-03-29 01:59:30" read in zone; for a repeated time, "+0100" or "+0200" after it
// picks the occurrence.
Instant At(const date::time_zone* z, const std::string& text) {
  std::istringstream in(text);
  date::local_seconds ls;
  in >> date::parse("%F %T", ls);
  EXPECT_FALSE(in.fail()) << text;
  std::string offset;
  in >> offset;
  date::sys_seconds s = z->to_sys(ls, date::choose::earliest);
  if (!offset.empty() && date::format("%z", date::zoned_time(z, s)) != offset) {
    s = z->to_sys(ls, date::choose::latest);
  }
  return Instant(s.time_since_epoch());
}

// The answer as local text with its offset, or "none".
std::string Show(const date::time_zone* z, const std::optional<Instant>& at) {
  if (!at) return "none";
  return date::format("%F %T %z", date::zoned_time(z, date::floor<std::chrono::seconds>(*at)));
}

Timer Kind(std::string kind) {
  Timer t;
  t.schedType = std::move(kind);
  return t;
}
Timer Daily(std::string hm) {
  Timer t = Kind("daily");
  t.time = std::move(hm);
  return t;
}
Timer WithTime(std::string kind, std::string hm) {
  Timer t = Kind(std::move(kind));
  t.time = std::move(hm);
  return t;
}
Timer Weekly(std::vector<int> days, std::string hm) {
  Timer t = WithTime("weekly", std::move(hm));
  t.weekdays = std::move(days);
  return t;
}
Timer Monthly(int dom, std::string hm) {
  Timer t = WithTime("monthly", std::move(hm));
  t.dayOfMonth = dom;
  return t;
}
Timer Yearly(int month, int dom, std::string hm) {
  Timer t = WithTime("yearly", std::move(hm));
  t.month = month;
  t.dayOfMonth = dom;
  return t;
}
Timer Once(std::string d, std::string hm) {
  Timer t = WithTime("once", std::move(hm));
  t.date = std::move(d);
  return t;
}
Timer Every(int minutes) {
  Timer t = Kind("interval");
  t.everyMinutes = minutes;
  return t;
}
Timer CronOf(std::string expr) {
  Timer t = Kind("cron");
  t.cron = std::move(expr);
  return t;
}

struct NextCase {
  const char* what;
  const char* zone;
  Timer timer;
  const char* asked;  // local time, optionally with the offset of a repeated hour
  const char* want;   // local time with offset, or "none"
};

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kNewYork = "America/New_York";

TEST(NextRunTest, EveryKindInTable) {
  const std::vector<NextCase> cases = {
      // cron
      {"workdays at nine, from Friday", kBerlin, CronOf("0 9 * * 1-5"), "2026-01-02 10:00:00", "2026-01-05 09:00:00 +0100"},
      {"either day field, a Monday first", kBerlin, CronOf("0 9 1 * 1"), "2026-01-02 10:00:00", "2026-01-05 09:00:00 +0100"},
      {"either day field, the first first", kBerlin, CronOf("0 9 1 * 1"), "2026-01-27 10:00:00", "2026-02-01 09:00:00 +0100"},
      {"both day fields star: every day", kBerlin, CronOf("0 9 * * *"), "2026-01-03 10:00:00", "2026-01-04 09:00:00 +0100"},
      {"*/1 is no star: either rule, every day", kBerlin, CronOf("0 9 */1 * 1"), "2026-01-06 10:00:00", "2026-01-07 09:00:00 +0100"},
      {"quarter hours mid-minute", kBerlin, CronOf("*/15 * * * *"), "2026-01-02 10:07:30", "2026-01-02 10:15:00 +0100"},
      {"quarter hours on the minute: never the same", kBerlin, CronOf("*/15 * * * *"), "2026-01-02 10:15:00", "2026-01-02 10:30:00 +0100"},
      {"single value with a step is that value", kBerlin, CronOf("5/15 10 * * *"), "2026-01-02 10:06:00", "2026-01-03 10:05:00 +0100"},
      {"range with a step", kBerlin, CronOf("10-50/20 10 * * *"), "2026-01-02 10:31:00", "2026-01-02 10:50:00 +0100"},
      {"29 February beyond the window", kBerlin, CronOf("0 0 29 2 *"), "2026-03-01 00:00:00", "none"},
      {"29 February within the window", kBerlin, CronOf("0 0 29 2 *"), "2027-03-05 00:00:00", "2028-02-29 00:00:00 +0100"},
      {"31 February never", kBerlin, CronOf("0 0 31 2 *"), "2026-01-01 00:00:00", "none"},
      {"month end on the 31st", kBerlin, CronOf("0 12 31 * *"), "2026-04-01 00:00:00", "2026-05-31 12:00:00 +0200"},
      {"skipped hour never matches", kBerlin, CronOf("30 2 * * *"), "2026-03-28 03:00:00", "2026-03-30 02:30:00 +0200"},
      {"repeated hour: first pass", kBerlin, CronOf("30 2 * * *"), "2026-10-25 00:00:00", "2026-10-25 02:30:00 +0200"},
      {"repeated hour: second pass", kBerlin, CronOf("30 2 * * *"), "2026-10-25 02:30:00 +0200", "2026-10-25 02:30:00 +0100"},
      {"repeated hour: then the next day", kBerlin, CronOf("30 2 * * *"), "2026-10-25 02:30:00 +0100", "2026-10-26 02:30:00 +0100"},
      {"New York skipped hour", kNewYork, CronOf("30 2 * * *"), "2026-03-07 12:00:00", "2026-03-09 02:30:00 -0400"},
      {"New York repeated hour, second pass", kNewYork, CronOf("30 1 * * *"), "2026-11-01 01:30:00 -0400", "2026-11-01 01:30:00 -0500"},
      {"every minute across the change", kBerlin, CronOf("* * * * *"), "2026-03-29 01:59:00", "2026-03-29 03:00:00 +0200"},
      {"bad cron has none", kBerlin, CronOf("61 * * * *"), "2026-01-01 00:00:00", "none"},
      // daily
      {"daily at the very instant: tomorrow", kBerlin, Daily("08:00"), "2026-01-02 08:00:00", "2026-01-03 08:00:00 +0100"},
      {"daily before the time: today", kBerlin, Daily("08:00"), "2026-01-02 07:59:59", "2026-01-02 08:00:00 +0100"},
      {"daily keeps its clock time over the change", kBerlin, Daily("09:00"), "2026-03-28 10:00:00", "2026-03-29 09:00:00 +0200"},
      {"daily in the skipped hour: the change", kBerlin, Daily("02:30"), "2026-03-28 03:00:00", "2026-03-29 03:00:00 +0200"},
      {"daily after the skipped slot", kBerlin, Daily("02:30"), "2026-03-29 03:00:00", "2026-03-30 02:30:00 +0200"},
      {"daily in the repeated hour: the first", kBerlin, Daily("02:30"), "2026-10-25 00:00:00", "2026-10-25 02:30:00 +0200"},
      {"daily in the repeated hour: once only", kBerlin, Daily("02:30"), "2026-10-25 02:30:00 +0200", "2026-10-26 02:30:00 +0100"},
      {"daily New York skipped hour", kNewYork, Daily("02:30"), "2026-03-08 00:00:00", "2026-03-08 03:00:00 -0400"},
      {"daily New York repeated hour", kNewYork, Daily("01:30"), "2026-11-01 01:30:00 -0400", "2026-11-02 01:30:00 -0500"},
      {"daily bad time", kBerlin, Daily("24:00"), "2026-01-02 07:00:00", "none"},
      // weekly
      {"weekly on a Wednesday after its time", kBerlin, Weekly({3}, "09:00"), "2026-01-07 10:00:00", "2026-01-14 09:00:00 +0100"},
      {"weekly later that day", kBerlin, Weekly({3}, "09:00"), "2026-01-07 08:00:00", "2026-01-07 09:00:00 +0100"},
      {"weekly ignores days outside 0-6", kBerlin, Weekly({9, 0}, "09:00"), "2026-01-07 10:00:00", "2026-01-11 09:00:00 +0100"},
      {"weekly with only a bad day", kBerlin, Weekly({9}, "09:00"), "2026-01-07 10:00:00", "none"},
      {"weekly with no days", kBerlin, Weekly({}, "09:00"), "2026-01-07 10:00:00", "none"},
      // monthly
      {"monthly 31 in April", kBerlin, Monthly(31, "09:00"), "2026-04-15 12:00:00", "2026-04-30 09:00:00 +0200"},
      {"monthly 31 in February", kBerlin, Monthly(31, "09:00"), "2026-02-10 12:00:00", "2026-02-28 09:00:00 +0100"},
      {"monthly 31 in a leap February", kBerlin, Monthly(31, "09:00"), "2028-02-10 12:00:00", "2028-02-29 09:00:00 +0100"},
      {"monthly past this month's day", kBerlin, Monthly(5, "09:00"), "2026-12-05 09:00:00", "2027-01-05 09:00:00 +0100"},
      {"monthly day 0", kBerlin, Monthly(0, "09:00"), "2026-01-01 00:00:00", "none"},
      {"monthly day 32", kBerlin, Monthly(32, "09:00"), "2026-01-01 00:00:00", "none"},
      // yearly
      {"yearly 29 February in a common year", kBerlin, Yearly(2, 29, "10:00"), "2025-01-10 00:00:00", "2025-02-28 10:00:00 +0100"},
      {"yearly 29 February after this year's", kBerlin, Yearly(2, 29, "10:00"), "2025-03-01 00:00:00", "2026-02-28 10:00:00 +0100"},
      {"yearly 29 February in a leap year", kBerlin, Yearly(2, 29, "10:00"), "2027-03-01 00:00:00", "2028-02-29 10:00:00 +0100"},
      {"yearly month 13", kBerlin, Yearly(13, 1, "10:00"), "2026-01-01 00:00:00", "none"},
      // weekday
      {"weekday on Friday evening", kBerlin, WithTime("weekday", "09:00"), "2026-01-02 19:00:00", "2026-01-05 09:00:00 +0100"},
      {"weekday on Saturday morning", kBerlin, WithTime("weekday", "09:00"), "2026-01-03 08:00:00", "2026-01-05 09:00:00 +0100"},
      {"weekday on Monday before", kBerlin, WithTime("weekday", "09:00"), "2026-01-05 08:00:00", "2026-01-05 09:00:00 +0100"},
      {"weekday on Tuesday after", kBerlin, WithTime("weekday", "09:00"), "2026-01-06 09:00:00", "2026-01-07 09:00:00 +0100"},
      // interval
      {"interval adds minutes, seconds kept", kBerlin, Every(90), "2026-01-02 10:07:30", "2026-01-02 11:37:30 +0100"},
      {"interval counts real time over the change", kBerlin, Every(60), "2026-03-29 01:30:00", "2026-03-29 03:30:00 +0200"},
      {"interval 0", kBerlin, Every(0), "2026-01-02 10:00:00", "none"},
      {"interval negative", kBerlin, Every(-5), "2026-01-02 10:00:00", "none"},
      // once
      {"once ahead", kBerlin, Once("2026-02-01", "07:30"), "2026-01-02 10:00:00", "2026-02-01 07:30:00 +0100"},
      {"once reached", kBerlin, Once("2026-02-01", "07:30"), "2026-02-01 07:30:00", "none"},
      {"once empty date", kBerlin, Once("", "07:30"), "2026-01-02 10:00:00", "none"},
      {"once short time", kBerlin, Once("2026-02-01", "7:30"), "2026-01-02 10:00:00", "none"},
      {"once 30 February", kBerlin, Once("2026-02-30", "07:30"), "2026-01-02 10:00:00", "none"},
      {"once short month", kBerlin, Once("2026-2-01", "07:30"), "2026-01-02 10:00:00", "none"},
      // kinds
      {"kind not in lower case", kBerlin, WithTime("Daily", "08:00"), "2026-01-02 07:00:00", "none"},
      {"empty kind", kBerlin, WithTime("", "08:00"), "2026-01-02 07:00:00", "none"},
  };
  for (const auto& c : cases) {
    const auto* z = Zone(c.zone);
    const Instant t = At(z, c.asked);
    const auto got = NextRun(t, z, c.timer);
    EXPECT_EQ(Show(z, got), c.want) << c.what;
    if (got) EXPECT_GT(*got, t) << c.what;
  }
}

TEST(NextRunTest, ParseHMAcceptsOnlyExactClockTimes) {
  const std::vector<std::pair<const char*, std::optional<std::pair<int, int>>>> cases = {
      {"00:00", std::pair{0, 0}}, {"23:59", std::pair{23, 59}}, {"09:05", std::pair{9, 5}},
      {"9:00", std::nullopt},     {"09:0", std::nullopt},       {"24:00", std::nullopt},
      {"09:60", std::nullopt},    {"09-00", std::nullopt},      {"0a:00", std::nullopt},
      {" 9:00", std::nullopt},    {"", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parseHM(text), want) << text;
}

TEST(CronTest, ErrorTexts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"60 * * * *", "cron 分字段非法: 越界: 60-60 不在 [0,59]"},
      {"* * * *", "cron 表达式需要 5 段，得到 4 段: \"* * * *\""},
      {"  * * * * * *  ", "cron 表达式需要 5 段，得到 6 段: \"* * * * * *\""},
      {"", "cron 表达式需要 5 段，得到 0 段: \"\""},
      {"*/0 * * * *", "cron 分字段非法: 非法步长 \"0\""},
      {"*/x * * * *", "cron 分字段非法: 非法步长 \"x\""},
      {"* * * * 7", "cron 周字段非法: 越界: 7-7 不在 [0,6]"},
      {"1,,2 * * * *", "cron 分字段非法: 空的子表达式"},
      {"1, * * * *", "cron 分字段非法: 空的子表达式"},
      {"a * * * *", "cron 分字段非法: 非法数值 \"a\""},
      {"* 1-x * * *", "cron 时字段非法: 非法范围 \"1-x\""},
      {"* -1 * * *", "cron 时字段非法: 非法范围 \"-1\""},
      {"* 24 * * *", "cron 时字段非法: 越界: 24-24 不在 [0,23]"},
      {"* * 0 * *", "cron 日字段非法: 越界: 0-0 不在 [1,31]"},
      {"* * ? * *", "cron 日字段非法: 非法数值 \"?\""},
      {"* * L * *", "cron 日字段非法: 非法数值 \"L\""},
      {"* * * 12-1 *", "cron 月字段非法: 越界: 12-1 不在 [1,12]"},
      {"* * * JAN *", "cron 月字段非法: 非法数值 \"JAN\""},
      {"* * * * MON", "cron 周字段非法: 非法数值 \"MON\""},
      {"* * * * 1#2", "cron 周字段非法: 非法数值 \"1#2\""},
      {"99 99 * * *", "cron 分字段非法: 越界: 99-99 不在 [0,59]"},
  };
  for (const auto& [expr, want] : cases) {
    EXPECT_EQ(test::ErrorOf([&] { (void)ParseCron(expr); }), want) << expr;
  }
}

TEST(CronTest, FieldSetsAndStars) {
  const Cron c = ParseCron(" */15 10-20/5 * */1 1,3 ");
  EXPECT_EQ(c.Minutes, std::bitset<60>().set(0).set(15).set(30).set(45));
  EXPECT_EQ(c.Hours, std::bitset<24>().set(10).set(15).set(20));
  EXPECT_TRUE(c.domStar);
  EXPECT_FALSE(c.dowStar);  // a list is no star
  EXPECT_EQ(c.Months.count(), 12u);
  EXPECT_EQ(c.Weekdays, std::bitset<7>().set(1).set(3));
  EXPECT_EQ(ParseCron("5/15 * * * *").Minutes, std::bitset<60>().set(5));
  EXPECT_EQ(ParseCron("10-50/20 * * * *").Minutes, std::bitset<60>().set(10).set(30).set(50));
}

// The day-by-day search must give exactly what trying every minute gives, also over the
// skipped and repeated hours and for expressions that never match.
TEST(CronTest, BoundedSearchAgreesWithMinuteScan) {
  const std::vector<const char*> exprs = {
      "*/15 * * * *", "30 2 * * *",  "30 1 * * *",   "0 9 1 * 1",   "59 23 31 12 *",
      "0 */6 * * 0",  "* * * * *",   "15 2,3 * * *", "0 12 13 * 5", "0,30 1-3 25 10 *", "0,30 1-2 1 11 *"};
  const std::vector<std::pair<const char*, const char*>> starts = {
      {kBerlin, "2026-03-29 01:00:00"}, {kBerlin, "2026-10-25 01:59:00"},
      {kBerlin, "2026-10-25 02:30:00 +0100"}, {kBerlin, "2026-02-28 23:59:59"},
      {kNewYork, "2026-03-08 01:30:00"}, {kNewYork, "2026-11-01 01:15:00 -0400"},
      {kNewYork, "2027-12-31 23:59:00"}};
  for (const auto& [zone, start] : starts) {
    const auto* z = Zone(zone);
    const Instant t = At(z, start);
    for (const char* expr : exprs) {
      const Cron c = ParseCron(expr);
      EXPECT_EQ(Show(z, c.Next(t, z)), Show(z, c.NextByMinuteScan(t, z))) << expr << " from " << start << " " << zone;
    }
  }
  // Those that match rarely or never cost the scan a whole window: one start each.
  const auto* z = Zone(kBerlin);
  const Instant t = At(z, "2027-03-01 00:00:00");
  for (const char* expr : {"0 0 31 2 *"}) {
    const Cron c = ParseCron(expr);
    EXPECT_EQ(Show(z, c.Next(t, z)), Show(z, c.NextByMinuteScan(t, z))) << expr;
  }
}

TEST(NextRunTest, LocalZoneFollowsTZ) {
  test::ScopedEnv env({"TZ"});
  env.Set("TZ", "America/New_York");
  EXPECT_EQ(LocalZone()->name(), "America/New_York");
  env.Set("TZ", ":Europe/Berlin");
  EXPECT_EQ(LocalZone()->name(), "Europe/Berlin");
  env.Set("TZ", "/usr/share/zoneinfo/Asia/Shanghai");
  EXPECT_EQ(LocalZone()->name(), "Asia/Shanghai");
}

TEST(NextRunTest, CalendarKinds) {
  for (const char* k : {"once", "daily", "weekday", "weekly", "monthly", "yearly"}) EXPECT_TRUE(IsCalendarKind(k)) << k;
  for (const char* k : {"cron", "interval", "Daily", ""}) EXPECT_FALSE(IsCalendarKind(k)) << k;
}

}  // namespace
}  // namespace pendrel::scheduler
