// SSH throughput against the OpenSSH client, on one private sshd (tests/support's fixture,
// root key login on loopback) in the same run:
//   stream  64 MiB of a remote tool's terminal output (the remote cat of a workload file,
//           bench_util.h) through sshfs::Connection's pseudo terminal into
//           session::Manager with the topic's chat logger attached, as the hub runs a
//           remote terminal topic; against `ssh -T root@127.0.0.1 -p PORT cat FILE`
//           read from a pipe. Timed from the first byte to the end of the stream, so the
//           login shells of both sides are left out.
//   sftp    SFTPWriteFile of a 64 MiB file against `sftp -b` with one put of it; both
//           timed whole (connect, authentication, transfer).
// Rates are MiB of the file per second. Each run is a child process of its own; its peak
// RSS is that child's (for OpenSSH: the largest of ssh/sftp and its ssh, RUSAGE_CHILDREN).
// A run that delivered the wrong number of bytes fails the bench (exit status 1).
//
//   ssh_bench [MiB]   (default 64; needs root and /usr/sbin/sshd)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/executor.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/platform/process.h"
#include "pendrel/session/manager.h"
#include "pendrel/session/pty.h"
#include "pendrel/sshfs/connection.h"
#include "tests/support/sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr int kRounds = 3;
constexpr std::size_t kPipeChunk = 64 * 1024;
constexpr std::string_view kExitNotice = "\r\n[进程已退出]\r\n";

struct Side {
  double rate = 0;         // file bytes per second
  long long received = 0;  // bytes that arrived (terminal bytes on the pseudo-terminal side)
  long peak_rss_kib = 0;
};

struct Setup {
  fs::path home, file, work;
  std::string url;  // ssh://root@127.0.0.1:port/work
  int port = 0;
  long long file_bytes = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The remote cat through the hub's session manager, from the first chunk to the stop.
Side ManagerStream(const Setup& s) {
  std::atomic<long long> total{0};
  std::atomic<bool> first_seen{false};
  Clock::time_point first{};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  common::Executor exec;
  pendrel::session::Manager mgr(exec, [&](const std::string&, const std::string& text) {
    if (!first_seen.exchange(true)) first = Clock::now();
    if (text != kExitNotice) total.fetch_add(static_cast<long long>(text.size()));
  });
  mgr.SetStateCallback(
      [&](const std::string&, pendrel::session::SessionState state, const std::string&) {
        if (state != pendrel::session::SessionState::kStopped) return;
        std::lock_guard lock(mu);
        stopped = true;
        cv.notify_all();
      });
  auto logger = pendrel::chatlog::NewLogger(s.work.string(), "bench",
                                            pendrel::chatlog::Chrome::kClaudeCode);
  pendrel::sshfs::ConnectLimits limits;
  limits.pty_ready = std::chrono::seconds(30);
  auto conn = pendrel::sshfs::Connection::NewConnection(pendrel::sshfs::ParseRemotePath(s.url),
                                                        limits);
  const std::string cmd = conn->PrepareLaunchCommand(pendrel::sshfs::RemoteOS::kLinux,
                                                     s.work.string(), {}, "stty sane",
                                                     "cat", {s.file.string()});
  auto console = pendrel::session::newRemotePTY(conn, conn->ExecRemotePTYStream(cmd),
                                                bench::kCols, bench::kRows);
  mgr.StartOnConsole("bench", s.work.string(), "bench", std::move(console), cmd, logger, {});
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }
  const double secs = Seconds(Clock::now() - first);
  return {static_cast<double>(s.file_bytes) / secs, total.load(), 0};
}

std::vector<std::string> OpenSSHOptions(const Setup& s) {
  return {"-i", (s.home / ".ssh" / "id_ed25519").string(), "-o",
          "UserKnownHostsFile=" + (s.home / ".ssh" / "known_hosts").string(), "-o",
          "StrictHostKeyChecking=yes", "-o", "BatchMode=yes"};
}

long ChildrenPeakRss() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// `ssh -T ... cat FILE` into a pipe, from the first byte to its end.
Side OpenSSHStream(const Setup& s) {
  pendrel::platform::SpawnOptions o;
  o.argv = {"ssh", "-T", "-p", std::to_string(s.port)};
  for (const std::string& opt : OpenSSHOptions(s)) o.argv.push_back(opt);
  o.argv.insert(o.argv.end(), {"root@127.0.0.1", "cat", s.file.string()});
  o.capture_stdout = true;
  o.stdin_null = true;
  auto ssh = pendrel::platform::Spawn(o);
  std::vector<char> buf(kPipeChunk);
  long long total = 0;
  Clock::time_point first{};
  for (ssize_t n; (n = ::read(ssh.StdoutFd(), buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (total == 0) first = Clock::now();
    total += n;
  }
  const double secs = Seconds(Clock::now() - first);
  (void)ssh.Wait();
  return {static_cast<double>(s.file_bytes) / secs, total, ChildrenPeakRss()};
}

Side SFTPWrite(const Setup& s, const std::string& data) {
  const auto begin = Clock::now();
  auto conn = pendrel::sshfs::Connection::NewConnection(pendrel::sshfs::ParseRemotePath(s.url));
  const std::string target = (s.work / "ours.bin").string();
  conn->SFTPWriteFile(target, data, 0644);
  const double secs = Seconds(Clock::now() - begin);
  conn->Close();
  return {static_cast<double>(data.size()) / secs, static_cast<long long>(fs::file_size(target)),
          0};
}

Side OpenSSHSFTP(const Setup& s) {
  const fs::path batch = s.work / "batch.txt";
  const fs::path target = s.work / "theirs.bin";
  std::ofstream(batch) << "put " << s.file.string() << " " << target.string() << "\n";
  pendrel::platform::SpawnOptions o;
  o.argv = {"sftp", "-q", "-b", batch.string(), "-P", std::to_string(s.port)};
  for (const std::string& opt : OpenSSHOptions(s)) o.argv.push_back(opt);
  o.argv.push_back("root@127.0.0.1");
  o.stdin_null = true;
  const auto begin = Clock::now();
  auto sftp = pendrel::platform::Spawn(o);
  (void)sftp.Wait();
  const double secs = Seconds(Clock::now() - begin);
  std::error_code ec;
  return {static_cast<double>(s.file_bytes) / secs,
          static_cast<long long>(fs::file_size(target, ec)), ChildrenPeakRss()};
}

template <typename Fn>
Side InChild(Fn fn) {
  auto [result, peak] = bench::InChildProcess<Side>(fn);
  Side r = result.value_or(Side{});
  if (r.peak_rss_kib == 0) r.peak_rss_kib = peak;
  return r;
}

// Rounds alternating the sides; false when a run delivered the wrong byte count.
template <typename Ours, typename Theirs>
bool Compare(const char* what, const char* ours_name, const char* theirs_name, long long ours_want,
             long long theirs_want, Ours ours, Theirs theirs) {
  std::vector<Side> a, b;
  bool ok = true;
  for (int i = 0; i < kRounds; ++i) {
    a.push_back(InChild(ours));
    b.push_back(InChild(theirs));
    if (a.back().received != ours_want || b.back().received != theirs_want) {
      std::fprintf(stderr, "%s run %d: %lld of %lld / %lld of %lld bytes\n", what, i,
                   a.back().received, ours_want, b.back().received, theirs_want);
      ok = false;
    }
  }
  std::printf("%s, %d rounds:\n", what, kRounds);
  bench::PrintSide(ours_name, a);
  bench::PrintSide(theirs_name, b);
  std::printf("  ratio of medians ours/OpenSSH: %.3f\n", bench::MedianRate(a) / bench::MedianRate(b));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 64;
  const fs::path root = fs::temp_directory_path() / ("ssh-bench-" + std::to_string(getpid()));
  Setup s;
  s.home = root / "home";
  s.work = root / "work";
  s.file = root / "stream.txt";
  fs::create_directories(s.home / ".ssh");
  fs::create_directories(s.work);
  setenv("HOME", s.home.c_str(), 1);
  setenv("APPDATA", (root / "appdata").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  bool ok = true;
  {
    pendrel::test::SshdFixture sshd(root / "sshd");
    sshd.TrustIn(s.home);
    sshd.AddClientKey(s.home / ".ssh" / "id_ed25519");
    s.port = sshd.Port();
    s.url = sshd.Url("root", s.work.string());

    const std::string workload = bench::MakeWorkload(false);
    // Whole copies of the workload, at least the size asked for.
    const long long size = static_cast<long long>(workload.size());
    const int copies = static_cast<int>(std::max<long long>(1, (mib * 1024 * 1024 + size - 1) / size));
    {
      std::ofstream out(s.file, std::ios::binary);
      for (int i = 0; i < copies; ++i) out << workload;
    }
    s.file_bytes = static_cast<long long>(fs::file_size(s.file));
    std::printf("file %lld bytes\n", s.file_bytes);
    ok = Compare("stream", "remote PTY -> Manager + chat log", "ssh -T cat",
                 bench::TerminalBytes(workload, copies), s.file_bytes,
                 [&] { return ManagerStream(s); }, [&] { return OpenSSHStream(s); }) && ok;
    std::string data;
    {
      std::ifstream in(s.file, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ok = Compare("sftp write", "Connection::SFTPWriteFile", "sftp -b put", s.file_bytes,
                 s.file_bytes, [&] { return SFTPWrite(s, data); }, [&] { return OpenSSHSFTP(s); }) &&
         ok;
  }
  fs::remove_all(root);
  if (!ok) {
    std::printf("FAILED: a run delivered the wrong number of bytes\n");
    return 1;
  }
  return 0;
}
