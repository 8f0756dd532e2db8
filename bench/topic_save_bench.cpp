// Cost of one topic-store save against the least a save must cost.
//
// Both benchmarks write the same 5,000-topic document in a private temporary folder:
//   StoreSave       a Rename, which rewrites topics.json atomically and then topics.json.bak
//   PlainWriteFsync write() + fsync() of the same bytes to one file, nothing else
// At the end the ratio of their median wall times is printed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/fileio.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/topic/store.h"
#include "pendrel/topic/topic.h"

namespace {

namespace fs = std::filesystem;
using pendrel::topic::Topic;

constexpr int kTopicCount = 5000;
constexpr int kSubTopicEvery = 5;  // every fifth topic is a sub-topic of the one before

// A document shaped like a busy user's: Chinese names, paths, tags, a few agent options.
std::vector<Topic> MakeTopics() {
  std::vector<Topic> topics;
  const common::ZonedTime created = common::ToLocal(common::FromUnixMillis(1767312000123));
  for (int i = 0; i < kTopicCount; ++i) {
    Topic t;
    t.id = fmt::format("{:08x}-0b7d-4e5a-9c6f-{:012x}", i, i * 7919);
    t.name = fmt::format("话题 {} <重构> & 测试", i);
    t.description = "把订单服务拆成两个模块，并补上缺失的单元测试";
    t.workDir = fmt::format("/home/dev/projects/shop-{}/backend", i % 40);
    t.toolId = i % 2 ? "claude" : "codex";
    t.modelId = "claude-sonnet-4";
    t.providerId = "anthropic-main";
    t.mode = "project";
    t.sessionType = i % 3 ? "acp" : "cli";
    t.hookCreated = true;
    t.tag = fmt::format("组{}", i % 12);
    if (i % kSubTopicEvery == kSubTopicEvery - 1) {
      t.parentId = topics.back().id;
      t.alias = "审阅";
    }
    if (i % 4 == 0)
      t.envVars = {{"HTTP_PROXY", "http://127.0.0.1:7890"}, {"NO_PROXY", "localhost"}};
    if (i % 3 == 0) t.acpConfigOptions = {{"mode", "plan"}, {"model", "opus"}};
    t.lastOutcome = "end_turn";
    t.lastReplyAt = t.lastActivityAt = created;
    t.createdAt = t.updatedAt = created;
    topics.push_back(std::move(t));
  }
  return topics;
}

// The temporary folder with the document in it, made once for both benchmarks.
struct Setup {
  fs::path dir;
  std::string bytes;
  std::shared_ptr<pendrel::topic::Store> store;

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "pendrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    bytes = pendrel::topic::EncodeDocument(MakeTopics());
    common::WriteFileAtomic(dir / "topics.json", bytes);
    store = pendrel::topic::NewStore(dir);
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void StoreSave(benchmark::State& state) {
  Setup& s = Shared();
  const std::string id = s.store->List().front()->id;
  int round = 0;
  for (auto _ : state) s.store->Rename(id, fmt::format("改名 {}", ++round));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes.size()));
}

void PlainWriteFsync(benchmark::State& state) {
  Setup& s = Shared();
  const fs::path path = s.dir / "plain.json";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string_view rest = s.bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) std::abort();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes.size()));
}

// The disk is shared with whatever else runs: repetitions, interleaved at random, and
// medians keep a burst of outside writes from landing on one side only.
constexpr int kRepetitions = 8;
BENCHMARK(PlainWriteFsync)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(StoreSave)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median wall time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  common::SetLogFile(std::fopen("/dev/null", "w"));  // the store's start-up lines
  // Interleaving by default; a flag given on the command line comes later and wins.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.Time("PlainWriteFsync");
  const double store = reporter.Time("StoreSave");
  if (plain > 0 && store > 0) {
    std::printf("document %zu bytes; StoreSave / PlainWriteFsync = %.2f\n", Shared().bytes.size(),
                store / plain);
  }
  benchmark::Shutdown();
  return 0;
}
