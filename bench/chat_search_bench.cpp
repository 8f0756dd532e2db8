// History search against baselines over the same files, one thread on every side (the
// search runs on the caller's thread; ripgrep is held to it with -j 1).
//
// Writes 50,000 stored turns of one topic (100 per day over 500 days) in a private
// temporary folder, shaped like coding sessions: Chinese and English questions, thinking,
// answers, tool calls whose output is code (so the files hold \n, \" and \u003c escapes).
// Each side runs kRuns times and prints min / median / max, with the peak RSS of the side
// beside it (VmHWM, reset before each side; for ripgrep the largest child's ru_maxrss):
//   rare term    SearchDailyFilesQuery "ZebraFrobnicate", limit 20; only the three
//                oldest turns hold it, so every day file is looked at
//                against  rg -c -i -j 1 zebrafrobnicate <chat folder>       goal <= 2x
//   every file   SearchDailyFilesQuery "checkpointmarker", limit 1000 (the hub's page for
//                one topic of many); one turn a day holds it, so every file is parsed
//                against  reading and parsing every day file (tryReadDailyFile)  goal <= 1.5x
//                and      the same parse of files read into one buffer, as the search reads
// Exits 1 when a search finds other hits than the history holds, 2 when a goal is missed.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fileio.h"
#include "common/random.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/searchquery.h"
#include "pendrel/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace pendrel::acp;
using Clock = std::chrono::steady_clock;

constexpr int kDays = 500;
constexpr int kTurnsPerDay = 100;
constexpr int kRuns = 3;
constexpr int kRareHits = 3;
constexpr int kRareLimit = 20;
constexpr int kEveryFileLimit = 1000;
constexpr char kTopic[] = "bench-topic-0001";
constexpr char kRareQuery[] = "ZebraFrobnicate";
constexpr char kRareTerm[] = "zebrafrobnicate";
constexpr char kDailyTerm[] = "checkpointmarker";
constexpr double kRareGoal = 2.0;
constexpr double kEveryFileGoal = 1.5;

std::string CodeOutput(int n) {
  std::string out;
  for (int line = 0; line < 12; ++line) {
    out += fmt::format(
        "    if (cache_.size() > kLimit && entry->hits < {}) {{ Log(\"evict {}\"); "
        "std::vector<int> v; a && b; }}\n",
        n + line, line);
  }
  return out;
}

// A turn shaped like a coding session's: a question, thinking, an answer, two tool calls.
ChatTurn MakeTurn(int day, int n) {
  const common::ZonedTime start{
      common::FromUnixMillis(1704067200000LL + day * 86400000LL + n * 60000LL), 28800};
  ChatTurn t;
  t.ID = fmt::format("turn-{}-{}", day, n);
  const bool rare = day == 0 && n < 2 * kRareHits && n % 2 == 0;  // Chinese questions
  t.Question =
      n % 2 == 0
          ? fmt::format("请检查 src/module_{}.cpp 里的缓存失效逻辑，为什么第 {} 次请求会超时？{}",
                        n, day, rare ? "ZEBRAfrobnicate" : "")
          : fmt::format("Why does Request #{} time out after the Cache Reload on day {}?", n, day);
  t.Timestamp = start;
  t.DurationMS = 42000;
  const std::string body(400, static_cast<char>('a' + n % 26));
  t.Responses = {{t.ID + "-think", "thinking", "Looking at the cache eviction path. " + body, 0},
                 {t.ID + "-text", "text",
                  fmt::format("The timeout comes from a lock held across I/O. {}{}", body,
                              n == 50 ? " CheckpointMarker reached." : ""),
                  0}};
  t.ToolCalls = {{"call-1", "", "read", "Read file", "completed",
                  fmt::format(R"({{"path":"src/module_{}.cpp"}})", n), CodeOutput(n), "", 0},
                 {"call-2", "", "execute", "Run tests", "completed", "ctest -R cache",
                  "100% tests passed, 0 tests failed out of 12", "", 0}};
  t.ModelID = "model-large";
  t.Source = "local";
  t.Outcome = "complete_ack";
  return t;
}

void WriteHistory(const std::string& work_dir) {
  fs::create_directories(chatDir(work_dir, kTopic));
  for (int day = 0; day < kDays; ++day) {
    DailyFile doc;
    doc.Date = fmt::format("day-{:04d}", day);
    for (int n = 0; n < kTurnsPerDay; ++n) doc.Turns.push_back(MakeTurn(day, n));
    // Names sort like dates: older days first.
    atomicWriteFile(work_dir, dailyFilePath(work_dir, kTopic, fmt::format("2024-{:04d}", day)),
                    EncodeDailyFile(doc));
  }
}

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  std::vector<double> ms;  // sorted
  long peak_rss_kb = 0;
  double Median() const { return ms[ms.size() / 2]; }
};

template <typename F>
Figures Measure(F&& f) {
  Figures out;
  ResetPeakRss();
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    f();
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(out.ms.begin(), out.ms.end());
  out.peak_rss_kb = PeakRssKb();
  return out;
}

void Print(const char* name, const Figures& f) {
  std::printf("  %-44s min %8.1f  median %8.1f  max %8.1f ms   peak RSS %7.1f MB\n", name,
              f.ms.front(), f.Median(), f.ms.back(), static_cast<double>(f.peak_rss_kb) / 1024);
}

bool Compare(const char* what, const Figures& side, const Figures& base, double goal) {
  const double ratio = side.Median() / base.Median();
  std::printf("  %s: median ratio %.2f (goal <= %.1f: %s)\n", what, ratio, goal,
              ratio <= goal ? "met" : "MISSED");
  return ratio <= goal;
}

std::size_t Search(const std::string& work_dir, const char* text, int limit) {
  const ParsedQuery parsed = ParseQuery(text);
  SearchPage page;
  SearchDailyFilesQuery(work_dir, kTopic, "bench", *parsed.query, std::nullopt, parsed.terms, 0,
                        limit, page);
  return page.results.size();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("chat-search-bench-" + common::RandomHex(6));
  const std::string work_dir = (root / "work").string();
  WriteHistory(work_dir);
  const fs::path dir = chatDir(work_dir, kTopic);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();
  std::printf("%d turns in %d day files, %.1f MB, %d runs a side, 1 thread\n", kDays * kTurnsPerDay,
              kDays, static_cast<double>(bytes) / 1e6, kRuns);

  std::size_t rare_hits = 0, daily_hits = 0, parsed_turns = 0;
  std::string rg_out;
  const Figures rare = Measure([&] { rare_hits = Search(work_dir, kRareQuery, kRareLimit); });
  const Figures rg = Measure([&] {
    pendrel::platform::SpawnOptions o;
    o.argv = {"rg", "-c", "-i", "-j", "1", kRareTerm, dir.string()};
    o.capture_stdout = true;
    pendrel::platform::Process p = pendrel::platform::Spawn(o);
    rg_out = p.ReadAllStdout();
    p.Wait();
  });
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const Figures rg_rss{rg.ms, children.ru_maxrss};
  const Figures daily =
      Measure([&] { daily_hits = Search(work_dir, kDailyTerm, kEveryFileLimit); });
  const std::vector<fs::path> files = listDailyFiles(dir).value_or(std::vector<fs::path>{});
  const Figures parse = Measure([&] {
    parsed_turns = 0;
    for (const fs::path& file : files) {
      if (const auto doc = tryReadDailyFile(file)) parsed_turns += doc->Turns.size();
    }
  });
  // The same parse, the files read into one buffer as the search reads them.
  std::size_t buffered_turns = 0;
  const Figures parse_buffered = Measure([&] {
    buffered_turns = 0;
    std::string buffer;
    for (const fs::path& file : files) {
      const auto bytes = common::ReadFileIfExistsInto(file, buffer);
      if (!bytes) continue;
      if (const auto doc = tryParseDailyFile(*bytes)) buffered_turns += doc->Turns.size();
    }
  });

  std::printf("rare term (%zu hits; rg %s):\n", rare_hits,
              rg_out.empty() ? "no output" : "matched");
  Print("SearchDailyFilesQuery \"ZebraFrobnicate\"", rare);
  Print("rg -c -i -j 1 zebrafrobnicate", rg_rss);
  const bool rare_met = Compare("search / rg", rare, rg_rss, kRareGoal);
  std::printf("term in every file (%zu hits; %zu turns parsed):\n", daily_hits, parsed_turns);
  Print("SearchDailyFilesQuery \"checkpointmarker\"", daily);
  Print("tryReadDailyFile of every file", parse);
  Print("one buffer + tryParseDailyFile of every file", parse_buffered);
  const bool daily_met = Compare("search / tryReadDailyFile", daily, parse, kEveryFileGoal);
  const bool buffered_met =
      Compare("search / one buffer + parse", daily, parse_buffered, kEveryFileGoal);

  std::error_code ec;
  fs::remove_all(root, ec);
  const auto all_turns = static_cast<std::size_t>(kDays * kTurnsPerDay);
  const bool right = rare_hits == kRareHits && daily_hits == static_cast<std::size_t>(kDays) &&
                     parsed_turns == all_turns && buffered_turns == all_turns;
  if (!right) return 1;
  return rare_met && daily_met && buffered_met ? 0 : 2;
}
