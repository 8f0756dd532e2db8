#pragma once
// Pieces shared by the terminal benchmarks: the workloads (a file the child cats over and
// over), the plain forkpty read loop that is their baseline, runs in a child process of
// their own (so each side's peak resident set is its own) and the min/median/max line.

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/child_run.h"
#include "pendrel/platform/pty.h"

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kWorkloadFileBytes = 4 * 1024 * 1024;
inline constexpr std::uint16_t kCols = 220;
inline constexpr std::uint16_t kRows = 50;

struct Run {
  double rate = 0;         // bytes received per second
  long long received = 0;  // bytes received
  long peak_rss_kib = 0;   // the measured side's process
};

// A workload file: lines (colours, progress bars redrawn with CR, CJK) or one long line.
inline std::string MakeWorkload(bool long_line) {
  std::string out;
  out.reserve(kWorkloadFileBytes + 4096);
  for (int i = 0; out.size() < kWorkloadFileBytes; ++i) {
    if (long_line) {
      out += "\x1b[3" + std::to_string(1 + i % 6) + "mword" + std::to_string(i) +
             "\x1b[0m 数据 ";
      continue;
    }
    out += "\x1b[32m✓\x1b[0m Compiling \x1b[1mcrate_" + std::to_string(i) + "\x1b[0m v0.1." +
           std::to_string(i % 10) + " (/work/src/module-" + std::to_string(i % 97) +
           ".rs) 编译完成\n";
    if (i % 16 == 0) {
      for (int p = 0; p <= 100; p += 10) {
        out += "\r\x1b[36m[" + std::string(p / 5, '#') + std::string(20 - p / 5, ' ') +
               "]\x1b[0m " + std::to_string(p) + "% downloading";
      }
      out += '\n';
    }
  }
  return out;
}

// The bytes a terminal shows for copies of the workload: every line feed becomes CR LF.
inline long long TerminalBytes(const std::string& workload, int copies) {
  return static_cast<long long>(copies) *
         static_cast<long long>(workload.size() + std::count(workload.begin(), workload.end(), '\n'));
}

// The shell command that cats file copies times.
inline std::string CatCommand(const std::string& file, int copies) {
  return "i=0; while [ $i -lt " + std::to_string(copies) + " ]; do cat '" + file +
         "'; i=$((i+1)); done";
}

inline Run PlainLoop(const std::vector<std::string>& argv) {
  pendrel::platform::PtyOptions options;
  options.argv = argv;
  options.cols = kCols;
  options.rows = kRows;
  auto begin = Clock::now();
  pendrel::platform::Pty pty = pendrel::platform::Pty::Start(options);
  char buf[4096];
  long long total = 0;
  for (std::size_t n; (n = pty.Read(buf, sizeof buf)) > 0;) total += static_cast<long long>(n);
  pty.Close();
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  return {static_cast<double>(total) / secs, total, 0};
}

// Runs fn in a child process; its result and the child's peak resident set come back.
template <typename Fn>
Run InChild(Fn fn) {
  auto [result, peak] = InChildProcess<Run>(fn);
  Run r = result.value_or(Run{});
  r.peak_rss_kib = peak;
  return r;
}

// R: Run or any record with rate and peak_rss_kib.
template <typename R>
double MedianRate(std::vector<R> runs) {
  std::sort(runs.begin(), runs.end(), [](const R& a, const R& b) { return a.rate < b.rate; });
  return runs[runs.size() / 2].rate;
}

// "name  min .. median .. max .. MiB/s  peak RSS .. KiB" over the runs.
template <typename R>
void PrintSide(const char* name, std::vector<R> runs) {
  std::sort(runs.begin(), runs.end(), [](const R& a, const R& b) { return a.rate < b.rate; });
  long rss = 0;
  for (const R& r : runs) rss = std::max(rss, r.peak_rss_kib);
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("  %-34s min %7.1f  median %7.1f  max %7.1f MiB/s   peak RSS %ld KiB\n", name,
              runs.front().rate / kMiB, runs[runs.size() / 2].rate / kMiB,
              runs.back().rate / kMiB, rss);
}

}  // namespace bench
