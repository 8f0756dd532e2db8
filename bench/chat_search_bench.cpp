// History search against a plain text scan of the same files.
//
// Writes 50,000 stored turns of one topic (100 per day over 500 days) in a private
// temporary folder, with a term that only the three oldest turns hold, so the search
// reads and parses nearly every day file. Then times, best of kRuns:
//   SearchDailyFilesQuery  the query "zebrafrobnicate", limit 20
//   rg -c zebrafrobnicate  ripgrep counting the raw matches in the chat folder
// and prints both times and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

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
constexpr int kRuns = 5;
constexpr char kTopic[] = "bench-topic-0001";
constexpr char kRareTerm[] = "zebrafrobnicate";

// A turn shaped like a coding session's: a question, thinking, an answer, two tool calls.
ChatTurn MakeTurn(int day, int n, bool rare) {
  const common::ZonedTime start{
      common::FromUnixMillis(1704067200000LL + day * 86400000LL + n * 60000LL), 28800};
  ChatTurn t;
  t.ID = fmt::format("turn-{}-{}", day, n);
  t.Question =
      fmt::format("请检查 src/module_{}.cpp 里的缓存失效逻辑，为什么第 {} 次请求会超时？{}", n, day,
                  rare ? kRareTerm : "");
  t.Timestamp = start;
  t.DurationMS = 42000;
  const std::string body(400, 'a' + n % 26);
  t.Responses = {
      {t.ID + "-think", "thinking", "Looking at the cache eviction path. " + body, 0},
      {t.ID + "-text", "text", "The timeout comes from a lock held across I/O. " + body, 0}};
  t.ToolCalls = {
      {"call-1", "", "read", "Read file", "completed",
       fmt::format(R"({{"path":"src/module_{}.cpp"}})", n), std::string(600, 'x'), "", 0},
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
    for (int n = 0; n < kTurnsPerDay; ++n) doc.Turns.push_back(MakeTurn(day, n, day == 0 && n < 3));
    // Names sort like dates: older days first.
    atomicWriteFile(work_dir, dailyFilePath(work_dir, kTopic, fmt::format("2024-{:04d}", day)),
                    EncodeDailyFile(doc));
  }
}

template <typename F>
double BestMillis(F&& f) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("chat-search-bench-" + common::RandomHex(6));
  const std::string work_dir = (root / "work").string();
  WriteHistory(work_dir);
  const auto dir = chatDir(work_dir, kTopic);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();

  const ParsedQuery parsed = ParseQuery(kRareTerm);
  std::size_t hits = 0;
  const double search_ms = BestMillis([&] {
    SearchPage page;
    SearchDailyFilesQuery(work_dir, kTopic, "bench", *parsed.query, std::nullopt, parsed.terms, 0,
                          20, page);
    hits = page.results.size();
  });
  std::string rg_out;
  const double rg_ms = BestMillis([&] {
    pendrel::platform::SpawnOptions o;
    o.argv = {"rg", "-c", kRareTerm, dir.string()};
    o.capture_stdout = true;
    pendrel::platform::Process p = pendrel::platform::Spawn(o);
    rg_out = p.ReadAllStdout();
    p.Wait();
  });

  std::printf("%d turns in %d day files, %.1f MB\n", kDays * kTurnsPerDay, kDays,
              static_cast<double>(bytes) / 1e6);
  std::printf("SearchDailyFilesQuery: %8.1f ms (%zu hits)\n", search_ms, hits);
  std::printf("rg -c:                 %8.1f ms (%s)\n", rg_ms,
              rg_out.empty() ? "no output" : "matched");
  std::printf("ratio search / rg:     %8.1f\n", search_ms / rg_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return hits == 3 ? 0 : 1;
}
