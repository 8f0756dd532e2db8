// Child processes by fork and execve. Everything the child needs (argv, envp, the PATH
// candidates, the descriptors) is prepared before fork, so the child runs only
// async-signal-safe calls until exec. Exec and chdir failures come back through a
// close-on-exec pipe: end of file there means the exec succeeded.
#include "pendrel/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/error.h"
#include "common/fd.h"
#include "pendrel/platform/child_exec.h"
#include "pendrel/platform/command_not_found.h"
#include "pendrel/platform/tool_path.h"

namespace pendrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using common::UniqueFd;

// Short enough that waits end soon after the child is gone, long enough not to spin.
constexpr std::chrono::milliseconds kPollInterval{5};
// Checking a group scans /proc, so it is polled less often.
constexpr std::chrono::milliseconds kGroupPollInterval{20};
// The destructor must not hold its caller long; a child that ignores SIGTERM gets SIGKILL.
constexpr std::chrono::milliseconds kDestructorGrace{500};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::string StartContext(const SpawnOptions& options) {
  return "启动 " + options.argv[0] + " 失败";
}

Pipe MakePipe(const SpawnOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw common::Error::FromErrno(StartContext(options), errno);
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Standard error shares the output pipe, so both streams arrive in the order written.
bool JoinsStderr(const SpawnOptions& options) {
  return options.stderr_to_stdout && options.capture_stdout;
}

// The child's standard descriptors (-1: inherited) and the parent's ends of the pipes.
struct Stdio {
  UniqueFd child[3];
  UniqueFd parent[3];
};

Stdio MakeStdio(const SpawnOptions& options) {
  Stdio stdio;
  if (options.capture_stdin) {
    Pipe p = MakePipe(options);
    stdio.child[0] = std::move(p.read);
    stdio.parent[0] = std::move(p.write);
  } else if (options.stdin_null) {
    stdio.child[0].Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdio.child[0].Valid()) throw common::Error::FromErrno(StartContext(options), errno);
  }
  const bool capture[3] = {false, options.capture_stdout,
                           options.capture_stderr && !JoinsStderr(options)};
  for (int target = 1; target < 3; ++target) {
    if (!capture[target]) continue;
    Pipe p = MakePipe(options);
    stdio.child[target] = std::move(p.write);
    stdio.parent[target] = std::move(p.read);
  }
  if (options.stderr_null && !capture[2] && !JoinsStderr(options)) {
    stdio.child[2].Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!stdio.child[2].Valid()) throw common::Error::FromErrno(StartContext(options), errno);
  }
  return stdio;
}

// The plan adds to the shared one the child's own group, its standard descriptors and
// a descriptor loop bound by the open-file limit.
ChildPlan MakePlan(const SpawnOptions& options, std::vector<std::string> candidates,
                   const Stdio& stdio, int report_fd) {
  ChildPlan plan =
      MakeChildPlan(std::move(candidates), options.argv, options.env, options.cwd, report_fd);
  plan.new_group = true;
  if (!options.outlive_program) {
    plan.death_signal = SIGTERM;
    plan.parent = ::getpid();
  }
  for (int i = 0; i < 3; ++i) plan.stdio[i] = stdio.child[i].Get();
  if (JoinsStderr(options)) plan.stdio[2] = plan.stdio[1];
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(kMaxFdLoop)) {
    plan.max_fd = static_cast<int>(limit.rlim_cur);
  }
  return plan;
}

// --- Parent side. ---

pid_t ForkChild(const ChildPlan& plan, const SpawnOptions& options) {
  int fork_error = 0;
  const pid_t pid = ForkWithPlan(
      plan, [] { return ::fork(); }, &fork_error);
  if (pid < 0) throw common::Error::FromErrno(StartContext(options), fork_error);
  return pid;
}

int WaitPidRetrying(pid_t pid, int* status, int flags) {
  while (true) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

[[noreturn]] void ThrowReport(const SpawnOptions& options, const ChildReport& report) {
  if (report.step == FailedStep::kChdir) {
    throw common::Error::FromErrno(StartContext(options) + ": 无法进入工作文件夹 " + options.cwd,
                                   report.error);
  }
  if (report.error == ENOENT) {
    throw CommandNotFound(StartContext(options), std::strerror(ENOENT), options.argv[0],
                          ChildSearchPath(options.env));
  }
  throw common::Error::FromErrno(StartContext(options), report.error);
}

ExitStatus DecodeStatus(int status) {
  ExitStatus decoded;
  if (WIFEXITED(status)) decoded.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) decoded.signal = WTERMSIG(status);
  return decoded;
}

// --- /proc. ---

std::optional<std::string> ReadProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  std::string content;
  if (common::ReadAll(fd.Get(), content) != 0) return std::nullopt;
  return content;
}

template <typename Int>
std::optional<Int> ParseInt(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct StatFields {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so the fields
// start after the last ')'.
std::optional<StatFields> ParseStat(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const auto ppid = ParseInt<pid_t>(fields[1]);
  const auto pgrp = ParseInt<pid_t>(fields[2]);
  if (fields[0].size() != 1 || !ppid || !pgrp) return std::nullopt;
  return StatFields{fields[0][0], *ppid, *pgrp};
}

// The pids listed in /proc, in no particular order.
std::vector<pid_t> ProcPids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto pid = ParseInt<pid_t>(it->path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

std::string ProcPath(pid_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The real uid: first field of the "Uid:" line.
std::optional<uid_t> RealUid(pid_t pid) {
  const auto status = ReadProcFile(ProcPath(pid, "status"));
  if (!status) return std::nullopt;
  const size_t line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  const size_t begin = status->find_first_not_of(" \t", line + 5);
  const size_t end = status->find_first_of(" \t\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
  return ParseInt<uid_t>(std::string_view(*status).substr(begin, end - begin));
}

std::vector<std::string> SplitCmdline(const std::string& raw) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t end = std::min(raw.find('\0', start), raw.size());
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

std::optional<ProcessInfo> ReadProcessInfo(pid_t pid) {
  const auto stat_text = ReadProcFile(ProcPath(pid, "stat"));
  const auto comm = ReadProcFile(ProcPath(pid, "comm"));
  const auto cmdline = ReadProcFile(ProcPath(pid, "cmdline"));
  if (!stat_text || !comm || !cmdline) return std::nullopt;
  const auto stat = ParseStat(*stat_text);
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.ppid = stat->ppid;
  info.pgid = stat->pgrp;
  info.name = *comm;
  if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
  info.cmdline = SplitCmdline(*cmdline);
  return info;
}

// True while the group has a member that is not a zombie. Orphaned zombies stay in the
// group until someone reaps them (some init processes never do), and they cannot be
// killed, so they do not count.
bool GroupHasLiveMembers(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  for (pid_t pid : ProcPids()) {
    const auto stat_text = ReadProcFile(ProcPath(pid, "stat"));
    const auto stat = stat_text ? ParseStat(*stat_text) : std::nullopt;
    if (stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') return true;
  }
  return false;
}

// Polls until the group has no live member or the deadline passes.
bool WaitGroupGone(pid_t pgid, Clock::time_point deadline) {
  while (GroupHasLiveMembers(pgid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kGroupPollInterval);
  }
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() { Release(); }

// Closing the pipes first lets a child that waits on its input see end of file.
void Process::Release() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  if (Valid() && !status_) Stop(kDestructorGrace);
  pid_ = -1;
  status_.reset();
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }

int Process::TakeStdin() { return std::exchange(stdin_fd_, -1); }

std::size_t Process::ReadStdout(char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(stdout_fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw common::Error::FromErrno("读取输出失败", errno);
  }
}

ExitStatus Process::Wait() {
  if (status_ || !Valid()) return status_.value_or(ExitStatus{});
  int status = 0;
  // ECHILD: reaped elsewhere (SIGCHLD ignored); the way it ended is unknown.
  status_ = WaitPidRetrying(pid_, &status, 0) == pid_ ? DecodeStatus(status) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> Process::TryWait() {
  if (status_ || !Valid()) return status_.value_or(ExitStatus{});
  int status = 0;
  const pid_t r = WaitPidRetrying(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? DecodeStatus(status) : ExitStatus{};
  return status_;
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  if (auto done = TryWait()) return done;
  const auto deadline = Clock::now() + timeout;
  // A pidfd turns readable when the child ends; without one, poll with short sleeps.
  // (Debian 12's <sys/pidfd.h> lacks C linkage, hence the raw system call.)
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TryWait();
    if (pidfd.Valid()) {
      pollfd pfd{pidfd.Get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kPollInterval));
    }
    if (auto done = TryWait()) return done;
  }
}

// The leader is signalled by pid as well: while unreaped its pid cannot be reused, and it
// may have left the group. The group is signalled only while it has live members, so a
// reaped leader's number is never used once the group is empty.
ExitStatus Process::Stop(std::chrono::milliseconds grace) {
  if (!Valid()) return status_.value_or(ExitStatus{});
  if (!status_ || GroupHasLiveMembers(pid_)) {
    const auto deadline = Clock::now() + grace;
    if (!status_) ::kill(pid_, SIGTERM);
    ::kill(-pid_, SIGTERM);
    if (!status_) WaitFor(grace);
    if (status_) WaitGroupGone(pid_, deadline);
    if (!status_) ::kill(pid_, SIGKILL);
    if (GroupHasLiveMembers(pid_)) ::kill(-pid_, SIGKILL);
  }
  return Wait();
}

std::string Process::ReadAllStdout() {
  if (stdout_fd_ < 0) throw common::Error("读取子进程输出失败: 没有捕获标准输出");
  std::string out;
  if (int err = common::ReadAll(stdout_fd_, out)) {
    throw common::Error::FromErrno("读取子进程输出失败", err);
  }
  return out;
}

Process Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw common::Error("启动子进程失败: 没有给出程序");
  std::vector<std::string> candidates =
      SearchCandidates(options.argv[0], ChildSearchPath(options.env));
  if (candidates.empty()) throw common::Error::FromErrno(StartContext(options), ENOENT);
  Stdio stdio = MakeStdio(options);
  Pipe report = MakePipe(options);
  const ChildPlan plan = MakePlan(options, std::move(candidates), stdio, report.write.Get());
  const pid_t pid = ForkChild(plan, options);
  // Also here, so the group exists before Spawn returns whichever side runs first; fails
  // harmlessly once the child has exec'd.
  ::setpgid(pid, pid);
  for (UniqueFd& fd : stdio.child) fd.Reset();
  report.write.Reset();
  if (const auto failure = AwaitExec(pid, report.read.Get())) {
    ThrowReport(options, *failure);
  }
  Process process;
  process.pid_ = pid;
  process.stdin_fd_ = stdio.parent[0].Release();
  process.stdout_fd_ = stdio.parent[1].Release();
  process.stderr_fd_ = stdio.parent[2].Release();
  return process;
}

void KillProcessGroup(pid_t pgid, std::chrono::milliseconds grace) {
  // 0 and 1 would mean this program's own group or every process (kill(-1)).
  if (pgid <= 1 || pgid == ::getpgrp()) return;
  const auto deadline = Clock::now() + grace;
  if (::kill(-pgid, SIGTERM) != 0 && errno == ESRCH) return;
  if (!WaitGroupGone(pgid, deadline)) ::kill(-pgid, SIGKILL);
}

std::vector<ProcessInfo> ListOwnProcesses() {
  const uid_t uid = ::getuid();
  std::vector<ProcessInfo> procs;
  for (pid_t pid : ProcPids()) {
    if (RealUid(pid) != uid) continue;
    if (auto info = ReadProcessInfo(pid)) procs.push_back(std::move(*info));
  }
  std::sort(procs.begin(), procs.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return procs;
}

std::vector<ProcessInfo> Descendants(const std::vector<ProcessInfo>& procs, pid_t pid) {
  std::unordered_multimap<pid_t, const ProcessInfo*> children;
  for (const ProcessInfo& p : procs) children.emplace(p.ppid, &p);
  std::vector<ProcessInfo> out;
  std::unordered_set<pid_t> seen{pid};
  std::deque<pid_t> queue{pid};
  while (!queue.empty()) {
    const pid_t parent = queue.front();
    queue.pop_front();
    auto [begin, end] = children.equal_range(parent);
    std::vector<const ProcessInfo*> level;
    for (auto it = begin; it != end; ++it) level.push_back(it->second);
    std::sort(level.begin(), level.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
    for (const ProcessInfo* child : level) {
      if (!seen.insert(child->pid).second) continue;
      out.push_back(*child);
      queue.push_back(child->pid);
    }
  }
  return out;
}

int WritePipe(int fd, std::string_view data) {
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE goes to the writing thread: blocked here, it stays pending and is taken below.
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  const int err = common::WriteAll(fd, data);
  if (err == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
}

std::string FindExecutable(const std::string& name) {
  for (const std::string& candidate : SearchCandidates(name, ToolSearchPath())) {
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace pendrel::platform
