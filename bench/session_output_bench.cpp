// Output throughput of a terminal session: a child writes 256 MiB into its terminal,
// read once through session::Manager (output callback that only counts bytes) and once
// by a plain 4096-byte read loop on the platform pty, in the same run. Prints both
// rates, their ratio and the growth of the peak resident set during the manager runs.
// Both rates count only the payload bytes that arrived; a run that lost any fails the
// benchmark (exit status 1), since a fast rate over lost output means nothing.
//
//   session_output_bench [MiB]      (default 256)
#include <sys/resource.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/executor.h"
#include "pendrel/platform/pty.h"
#include "pendrel/session/manager.h"
#include "pendrel/session/state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr char kPayloadByte = 'a';

// The payload bytes in text: the child writes only kPayloadByte, and anything else that
// arrives (the manager's exit notice) is not output of the child.
long long PayloadBytes(std::string_view text) {
  return static_cast<long long>(std::count(text.begin(), text.end(), kPayloadByte));
}

struct Run {
  double rate = 0;         // payload bytes received per second
  long long received = 0;  // payload bytes received
};

std::vector<std::string> ChildArgv(long long bytes) {
  return {"/bin/sh", "-c",
          "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' '" + kPayloadByte + "'"};
}

// Peak resident set of this process in KiB (VmHWM).
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Run PlainLoop(long long bytes) {
  pendrel::platform::PtyOptions options;
  options.argv = ChildArgv(bytes);
  options.cols = 220;
  options.rows = 50;
  auto begin = Clock::now();
  pendrel::platform::Pty pty = pendrel::platform::Pty::Start(options);
  char buf[4096];
  long long total = 0;
  for (std::size_t n; (n = pty.Read(buf, sizeof buf)) > 0;) {
    total += PayloadBytes(std::string_view(buf, n));
  }
  pty.Close();
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  if (total != bytes) std::fprintf(stderr, "plain loop got %lld of %lld bytes\n", total, bytes);
  return {static_cast<double>(total) / secs, total};
}

// Output callback calls of the last manager run.
std::atomic<long long> g_chunks{0};

Run ManagerRun(long long bytes, const std::string& work_dir) {
  std::atomic<long long> total{0};
  g_chunks = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  common::Executor exec;
  pendrel::session::Manager mgr(exec, [&](const std::string&, const std::string& text) {
    total.fetch_add(PayloadBytes(text), std::memory_order_relaxed);
    g_chunks.fetch_add(1, std::memory_order_relaxed);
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
  auto argv = ChildArgv(bytes);
  tool.Command = argv[0];
  tool.Args = pendrel::settings::StringList(argv.begin() + 1, argv.end());
  auto begin = Clock::now();
  mgr.Start("bench", work_dir, tool, std::nullopt, nullptr, {});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  const long long received = total.load();
  if (received != bytes) std::fprintf(stderr, "manager got %lld of %lld bytes\n", received, bytes);
  return {static_cast<double>(received) / secs, received};
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const long long bytes = mib * 1024 * 1024;
  // Keep the session's debug log and data away from the real home.
  auto root =
      std::filesystem::temp_directory_path() / ("session-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "work");
  setenv("HOME", root.c_str(), 1);
  setenv("APPDATA", (root / "appdata").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  double best_plain = 0;
  double best_mgr = 0;
  long rss_growth = 0;
  bool lost = false;
  for (int i = 0; i < kRounds; ++i) {
    const Run plain = PlainLoop(bytes);
    long before = PeakRssKiB();
    const Run mgr = ManagerRun(bytes, (root / "work").string());
    rss_growth = std::max(rss_growth, PeakRssKiB() - before);
    lost = lost || plain.received != bytes || mgr.received != bytes;
    best_plain = std::max(best_plain, plain.rate);
    best_mgr = std::max(best_mgr, mgr.rate);
  }
  std::printf("bytes per run:        %lld (%lld MiB), best of %d\n", bytes, mib, kRounds);
  std::printf("plain pty read loop:  %.1f MiB/s\n", best_plain / (1024 * 1024));
  std::printf("session::Manager:     %.1f MiB/s\n", best_mgr / (1024 * 1024));
  std::printf("ratio manager/plain:  %.3f\n", best_mgr / best_plain);
  std::printf("mean chunk (manager): %.0f bytes\n",
              static_cast<double>(bytes) / static_cast<double>(std::max(1LL, g_chunks.load())));
  std::printf("peak RSS growth:      %ld KiB (history limit 2048 KiB)\n", rss_growth);
  std::filesystem::remove_all(root);
  if (lost) {
    std::printf("FAILED: output was lost in at least one run\n");
    return 1;
  }
  return 0;
}
