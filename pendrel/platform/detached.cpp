// Detached children: fork with every signal blocked, setsid in the child, then the shared
// child start (child_exec.h) with the output on the caller's descriptor. The child stays
// this process's child, so its end is seen through waitpid and a pidfd, never by pid
// text; it is only left to init when this process ends.
#include "pendrel/platform/detached.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "common/error.h"
#include "common/fd.h"
#include "pendrel/platform/child_exec.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::UniqueFd;

// Without a pidfd a wait polls this often.
constexpr std::chrono::milliseconds kPollInterval{20};
// A process given SIGKILL ends at once; this only bounds a wait on one stuck in the kernel.
constexpr std::chrono::milliseconds kKillWait{5000};
constexpr std::string_view kDeletedMark = " (deleted)";
constexpr int kTcpEstablished = 1;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

ExitStatus DecodeStatus(int status) {
  ExitStatus decoded;
  if (WIFEXITED(status)) decoded.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) decoded.signal = WTERMSIG(status);
  return decoded;
}

std::string StartContext(const DetachedOptions& options) { return "启动 " + options.argv[0] + " 失败"; }

UniqueFd OpenNull(int flags, const DetachedOptions& options) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.Valid()) throw common::Error::FromErrno(StartContext(options), errno);
  return fd;
}

ChildPlan MakeDetachedPlan(const DetachedOptions& options, int in, int out, int report_fd) {
  ChildPlan plan = MakeChildPlan(SearchCandidates(options.argv[0], ChildSearchPath(std::nullopt)),
                                 options.argv, std::nullopt, options.cwd, report_fd);
  plan.stdio[0] = in;
  plan.stdio[1] = out;
  plan.stdio[2] = out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(kMaxFdLoop)) {
    plan.max_fd = static_cast<int>(limit.rlim_cur);
  }
  return plan;
}

// Waits until fd turns readable, cancel_fd does, or timeout passes (negative: no limit).
void PollReadable(int fd, int cancel_fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  const int count = cancel_fd >= 0 ? 2 : 1;
  if (::poll(fds, count, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count())) < 0 &&
      errno != EINTR) {
    std::this_thread::sleep_for(kPollInterval);  // never spin on a failing poll
  }
}

std::optional<uid_t> RealUidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      uid_t uid = 0;
      if (fields >> uid) return uid;
    }
  }
  return std::nullopt;
}

std::string Resolved(const std::string& file) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(file, ec), ec);
  return ec ? fs::path(file).lexically_normal().string() : p.string();
}

std::unordered_set<std::string> ResolvedSet(const std::vector<std::string>& files) {
  std::unordered_set<std::string> set;
  for (const auto& f : files) {
    if (!f.empty()) set.insert(Resolved(f));
  }
  return set;
}

bool OwnAndRunning(pid_t pid, const std::unordered_set<std::string>& files) {
  if (RealUidOf(pid) != ::getuid()) return false;
  const std::string exe = ExecutableOf(pid);
  return !exe.empty() && files.contains(exe);
}

// The socket inodes among pid's open descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.back() == ']') {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// "0100007F" (IPv4, bytes in host order) or the 32-digit IPv6 form: 127.0.0.0/8, ::1 and
// ::ffff:127.x.x.x are loopback.
bool LoopbackHex(std::string_view hex) {
  if (hex.size() == 8) return hex.substr(6, 2) == "7F";
  if (hex.size() != 32) return false;
  if (hex == "00000000000000000000000001000000") return true;
  return hex.substr(0, 24) == "0000000000000000FFFF0000" && hex.substr(30, 2) == "7F";
}

bool TableHasConnection(const std::string& table, const std::set<std::string>& inodes, int port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto colon = remote.find(':');
    if (colon == std::string::npos || !inodes.contains(inode)) continue;
    if (std::stoi(state, nullptr, 16) != kTcpEstablished) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
    if (LoopbackHex(std::string_view(remote).substr(0, colon))) return true;
  }
  return false;
}

}  // namespace

DetachedProcess::~DetachedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<ExitStatus> DetachedProcess::TryReap() {
  if (status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // ECHILD: reaped elsewhere (SIGCHLD ignored); how it ended is unknown.
  status_ = r == pid_ ? DecodeStatus(status) : ExitStatus{};
  return status_;
}

bool DetachedProcess::Alive() {
  std::lock_guard lock(mu_);
  return !TryReap().has_value();
}

void DetachedProcess::AwaitEnd(std::chrono::milliseconds timeout, int cancel_fd) {
  if (pidfd_ >= 0) return PollReadable(pidfd_, cancel_fd, timeout);
  const auto step = timeout.count() < 0 ? kPollInterval : std::min(timeout, kPollInterval);
  if (cancel_fd >= 0) return PollReadable(cancel_fd, -1, step);
  std::this_thread::sleep_for(step);
}

std::optional<ExitStatus> DetachedProcess::Wait(std::stop_token stop) {
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback wake(stop, [fd = cancel.Get()] {
    const std::uint64_t one = 1;
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
  });
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (auto done = TryReap()) return done;
    }
    if (stop.stop_requested()) return std::nullopt;
    AwaitEnd(cancel.Valid() ? std::chrono::milliseconds(-1) : kPollInterval, cancel.Get());
  }
}

ExitStatus DetachedProcess::Terminate(std::chrono::milliseconds grace) {
  auto signal = [this](int signo) -> std::optional<ExitStatus> {
    std::lock_guard lock(mu_);
    if (auto done = TryReap()) return done;
    // Not reaped yet, so the pid still names this child.
    const int r = pidfd_ >= 0 ? PidfdSignal(pidfd_, signo) : ::kill(pid_, signo);
    if (r != 0 && errno != ESRCH) throw common::Error(std::strerror(errno));
    return std::nullopt;
  };
  auto wait_until = [this](Clock::time_point deadline) -> std::optional<ExitStatus> {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (auto done = TryReap()) return done;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      AwaitEnd(left);
    }
  };
  if (auto done = signal(SIGTERM)) return *done;
  if (auto done = wait_until(Clock::now() + grace)) return *done;
  if (auto done = signal(SIGKILL)) return *done;
  return wait_until(Clock::now() + kKillWait).value_or(ExitStatus{});
}

std::shared_ptr<DetachedProcess> SpawnDetachedSession(const DetachedOptions& options) {
  if (options.argv.empty()) throw common::Error("启动子进程失败: 没有给出程序");
  UniqueFd in = OpenNull(O_RDONLY, options);
  UniqueFd null_out;
  if (options.output_fd < 0) null_out = OpenNull(O_WRONLY, options);
  const int out = options.output_fd >= 0 ? options.output_fd : null_out.Get();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw common::Error::FromErrno(StartContext(options), errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  const ChildPlan plan = MakeDetachedPlan(options, in.Get(), out, report_write.Get());
  int fork_error = 0;
  // A session of its own: no terminal's hang-up or Ctrl+C, no group signal of ours reaches it.
  const pid_t pid = ForkWithPlan(
      plan,
      [] {
        const pid_t p = ::fork();
        if (p == 0) ::setsid();
        return p;
      },
      &fork_error);
  if (pid < 0) throw common::Error::FromErrno(StartContext(options), fork_error);
  report_write.Reset();
  if (const auto failure = AwaitExec(pid, report_read.Get())) {
    std::string context = StartContext(options);
    if (failure->step == FailedStep::kChdir) context += ": 无法进入工作文件夹 " + options.cwd;
    throw common::Error::FromErrno(context, failure->error);
  }
  return std::shared_ptr<DetachedProcess>(new DetachedProcess(pid, PidfdOpen(pid)));
}

std::string ExecutableOf(pid_t pid) {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return {};
  if (exe.ends_with(kDeletedMark)) exe.resize(exe.size() - kDeletedMark.size());
  return exe;
}

std::vector<pid_t> OwnProcessesRunning(const std::vector<std::string>& files) {
  const auto wanted = ResolvedSet(files);
  std::vector<pid_t> found;
  if (wanted.empty()) return found;
  const pid_t self = ::getpid();
  for (const ProcessInfo& p : ListOwnProcesses()) {
    if (p.pid == self) continue;
    const std::string exe = ExecutableOf(p.pid);
    if (!exe.empty() && wanted.contains(exe)) found.push_back(p.pid);
  }
  return found;
}

void TerminateOwnProcess(pid_t pid, const std::vector<std::string>& files,
                         std::chrono::milliseconds grace) {
  if (pid <= 1) throw OpenFailed(std::strerror(ESRCH));
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd.Valid()) throw OpenFailed(std::strerror(errno));
  // Checked after opening: from here on the handle names this very process.
  if (!OwnAndRunning(pid, ResolvedSet(files))) throw OpenFailed("进程已结束或不再运行该程序");
  auto send = [&](int signo) {
    if (PidfdSignal(pidfd.Get(), signo) != 0 && errno != ESRCH) {
      throw common::Error(std::strerror(errno));
    }
  };
  auto ended = [&](std::chrono::milliseconds timeout) {
    pollfd pfd{pidfd.Get(), POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
  };
  send(SIGTERM);
  if (ended(grace)) return;
  send(SIGKILL);
  ended(kKillWait);
}

bool ConnectedToLoopbackPort(pid_t pid, int port) {
  const std::set<std::string> inodes = SocketInodes(pid);
  if (inodes.empty()) return false;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  try {
    return TableHasConnection(net + "tcp", inodes, port) ||
           TableHasConnection(net + "tcp6", inodes, port);
  } catch (const std::exception&) {
    return false;  // a line that does not parse: the kernel's format is not what we know
  }
}

}  // namespace pendrel::platform
