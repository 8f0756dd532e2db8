// Output throughput of a terminal session as the hub runs it: session::Manager with the
// topic's chat logger attached, against a plain 4096-byte forkpty read loop over the same
// child, in the same run. The child cats a workload file over and over (bench_util.h):
//   lines     coloured lines, carriage-return progress bars and some CJK text
//   longline  one long coloured line without a line feed
// Each run is a process of its own, so its peak resident set (ru_maxrss of the child) is
// that side's alone. Prints min/median/max of the rounds for each side, the ratio of the
// medians and the peak RSS. Both sides count the bytes that arrived; a run that lost any
// fails the benchmark (exit status 1), since a fast rate over lost output means nothing.
//
//   session_output_bench [MiB] [lines|longline|all] [claude|codex|kimi|none]
//   (defaults: 256, all, claude: the heaviest transcript cleaning)
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bench/bench_util.h"
#include "common/executor.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/session/manager.h"
#include "pendrel/session/state.h"

namespace {

constexpr int kRounds = 3;
constexpr std::string_view kExitNotice = "\r\n[进程已退出]\r\n";

bench::Run ManagerRun(const std::vector<std::string>& argv, const std::string& work_dir,
                      pendrel::chatlog::Chrome chrome) {
  std::atomic<long long> total{0};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  common::Executor exec;
  pendrel::session::Manager mgr(exec, [&](const std::string&, const std::string& text) {
    if (text != kExitNotice) total.fetch_add(static_cast<long long>(text.size()));
  });
  mgr.SetStateCallback([&](const std::string&, pendrel::session::SessionState state,
                           const std::string&) {
    if (state != pendrel::session::SessionState::kStopped) return;
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  pendrel::settings::CLITool tool;
  tool.Name = "bench";
  tool.Command = argv[0];
  tool.Args = pendrel::settings::StringList(argv.begin() + 1, argv.end());
  // The hub's logger of a topic: its transcript goes to the work folder's private folder.
  auto logger = pendrel::chatlog::NewLogger(work_dir, "bench", chrome);
  auto begin = bench::Clock::now();
  mgr.Start("bench", work_dir, tool, std::nullopt, logger, {});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }
  double secs = std::chrono::duration<double>(bench::Clock::now() - begin).count();
  return {static_cast<double>(total.load()) / secs, total.load(), 0};
}

pendrel::chatlog::Chrome ChromeNamed(std::string_view name) {
  if (name == "none") return pendrel::chatlog::Chrome::kNone;
  if (name == "codex") return pendrel::chatlog::Chrome::kCodex;
  if (name == "kimi") return pendrel::chatlog::Chrome::kKimi;
  return pendrel::chatlog::Chrome::kClaudeCode;
}

// One workload, rounds alternating the two sides. Returns false when output was lost.
bool Compare(const std::filesystem::path& root, bool long_line, long long mib,
             pendrel::chatlog::Chrome chrome) {
  const std::string workload = bench::MakeWorkload(long_line);
  const std::string file = (root / (long_line ? "longline.txt" : "lines.txt")).string();
  std::ofstream(file, std::ios::binary) << workload;
  const int copies = static_cast<int>(
      std::max<long long>(1, mib * 1024 * 1024 / static_cast<long long>(workload.size())));
  const long long expected = bench::TerminalBytes(workload, copies);
  const std::vector<std::string> argv = {"/bin/sh", "-c", bench::CatCommand(file, copies)};
  const std::string work = (root / "work").string();
  std::vector<bench::Run> plain, mgr;
  bool lost = false;
  for (int i = 0; i < kRounds; ++i) {
    plain.push_back(bench::InChild([&] { return bench::PlainLoop(argv); }));
    mgr.push_back(bench::InChild([&] { return ManagerRun(argv, work, chrome); }));
    for (const bench::Run* r : {&plain.back(), &mgr.back()}) {
      if (r->received == expected) continue;
      std::fprintf(stderr, "%s run %d got %lld of %lld bytes\n",
                   r == &plain.back() ? "plain" : "manager", i, r->received, expected);
      lost = true;
    }
  }
  std::printf("workload %s: %lld bytes per run, %d rounds\n", long_line ? "longline" : "lines",
              expected, kRounds);
  bench::PrintSide("plain forkpty read loop", plain);
  bench::PrintSide("session::Manager + chat logger", mgr);
  std::printf("  ratio of medians manager/plain: %.3f\n",
              bench::MedianRate(mgr) / bench::MedianRate(plain));
  return !lost;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const std::string which = argc > 2 ? argv[2] : "all";
  const auto chrome = ChromeNamed(argc > 3 ? argv[3] : "claude");
  // Keep the session's debug log, transcript and data away from the real home.
  auto root =
      std::filesystem::temp_directory_path() / ("session-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "work");
  setenv("HOME", root.c_str(), 1);
  setenv("APPDATA", (root / "appdata").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  bool ok = true;
  if (which == "all" || which == "lines") ok = Compare(root, false, mib, chrome) && ok;
  if (which == "all" || which == "longline") ok = Compare(root, true, mib, chrome) && ok;
  std::filesystem::remove_all(root);
  if (!ok) {
    std::printf("FAILED: output was lost in at least one run\n");
    return 1;
  }
  return 0;
}
