// The evaluation tick's cost with many cron timers: the next run of 10,000 cron timers
// (parse and search, as each tick does) by the day-by-day search, against the same count of
// plain minute-scan searches in the same run. Prints min/median/max of three runs of each
// and the ratio of the medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pendrel/scheduler/schedule.h"

namespace {

using Clock = std::chrono::steady_clock;
using pendrel::scheduler::Cron;
using pendrel::scheduler::Instant;
using pendrel::scheduler::ParseCron;

constexpr int kTimers = 10000;
constexpr int kRuns = 3;

// What users write, most of it frequent; one in a hundred names a rare day (29 February),
// which costs a minute scan the whole window.
std::vector<std::string> Expressions() {
  const std::vector<std::string> common = {
      "*/5 * * * *", "0 9 * * 1-5", "30 2 * * *",  "0 0 1 * *",   "15 10 * * 0",
      "0 */2 * * *", "45 17 * * 5", "0 8 1,15 * *", "0 12 * * 6", "10 3 28 * *"};
  std::vector<std::string> out;
  out.reserve(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    out.push_back(i % 100 == 99 ? "0 0 29 2 *" : common[static_cast<std::size_t>(i) % common.size()]);
  }
  return out;
}

template <typename Search>
double TimeTick(const std::vector<std::string>& exprs, Instant now, const date::time_zone* zone,
                Search search, long long& checksum) {
  const auto start = Clock::now();
  for (const std::string& e : exprs) {
    const Cron c = ParseCron(e);
    const auto at = search(c, now, zone);
    checksum += at ? at->time_since_epoch().count() % 1000003 : 1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s min %10.1f ms  median %10.1f ms  max %10.1f ms\n", what, ms.front(), ms[ms.size() / 2],
              ms.back());
}

}  // namespace

int main() {
  const auto* zone = date::locate_zone("Europe/Berlin");
  const auto exprs = Expressions();
  // A tick on 2 March 2026, so 29 February is a whole window away.
  const Instant now = Instant(date::sys_days(date::year(2026) / 3 / 2).time_since_epoch() + std::chrono::hours(9) +
                              std::chrono::seconds(17));
  std::vector<double> bounded;
  std::vector<double> scan;
  long long sum_bounded = 0;
  long long sum_scan = 0;
  for (int r = 0; r < kRuns; ++r) {
    bounded.push_back(TimeTick(exprs, now, zone, [](const Cron& c, Instant t, auto z) { return c.Next(t, z); },
                               sum_bounded));
    scan.push_back(TimeTick(exprs, now, zone,
                            [](const Cron& c, Instant t, auto z) { return c.NextByMinuteScan(t, z); }, sum_scan));
  }
  if (sum_bounded != sum_scan) {
    std::printf("results differ\n");
    return 1;
  }
  std::printf("next run of %d cron timers per tick\n", kTimers);
  Print("day-by-day search", bounded);
  Print("minute scan (baseline)", scan);
  std::sort(bounded.begin(), bounded.end());
  std::sort(scan.begin(), scan.end());
  std::printf("ratio of medians (search / scan): %.4f\n", bounded[kRuns / 2] / scan[kRuns / 2]);
  return 0;
}
