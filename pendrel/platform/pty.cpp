// Pseudo terminal by forkpty. Everything the child needs is prepared before the fork, so
// the child runs only async-signal-safe calls until exec; chdir and exec failures come
// back through a close-on-exec pipe (end of file there means the exec succeeded).
//
// The master is non-blocking and every wait on it also watches a wake pipe that Close
// writes, so Close never has to close a descriptor another thread is blocked on: it wakes
// the users, waits until none is left, and only then closes.
#include "pendrel/platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/fd.h"
#include "pendrel/platform/child_exec.h"
#include "pendrel/platform/command_not_found.h"
#include "pendrel/platform/process.h"

namespace pendrel::platform {
namespace {

using common::UniqueFd;

constexpr std::string_view kStartContext = "Failed to create console process";
constexpr std::string_view kClosedText = "pseudo console is closed";
// How long a Read waits on the master before it checks again whether the child has
// exited: short enough that the end of the stream comes promptly when a background
// process keeps the terminal open.
constexpr int kReadPollMs = 50;
// Wait between checks while the terminal has hung up but the child is not reaped yet.
constexpr int kHangupPollMs = 10;
constexpr int kWritePollMs = 200;
// The destructor must not hold its caller long.
constexpr std::chrono::milliseconds kDestructorGrace{500};

// --- Parent side. ---

[[noreturn]] void ThrowReport(const PtyOptions& options, const ChildReport& report) {
  const std::string what = report.step == FailedStep::kChdir ? "chdir " + options.cwd
                                                              : "exec " + options.argv[0];
  const std::string cause = what + ": " + std::strerror(report.error);
  if (report.step == FailedStep::kExec && report.error == ENOENT) {
    throw CommandNotFound(kStartContext, cause, options.argv[0], ChildSearchPath(options.env));
  }
  throw common::Error::Wrap(kStartContext, cause);
}

void WaitPidRetrying(pid_t pid, int flags, bool* reaped) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, flags);
  } while (r < 0 && errno == EINTR);
  // ECHILD: reaped elsewhere (SIGCHLD ignored); it is gone either way.
  if (r == pid || (r < 0 && errno == ECHILD)) *reaped = true;
}

pid_t ForkPty(const ChildPlan& plan, winsize size, int* master) {
  int fork_error = 0;
  const pid_t pid = ForkWithPlan(
      plan, [&] { return ::forkpty(master, nullptr, nullptr, &size); }, &fork_error);
  if (pid < 0) {
    throw common::Error::Wrap(kStartContext, std::string("forkpty: ") + std::strerror(fork_error));
  }
  return pid;
}

// Waits until fd (-1: none) is ready for events or the wake pipe is readable.
void WaitReady(int fd, short events, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
  ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
}

}  // namespace

struct Pty::State {
  std::mutex mu;
  std::condition_variable idle;
  UniqueFd master;     // closed only under mu with users == 0
  UniqueFd wake_read;  // becomes readable when Close begins
  UniqueFd wake_write;
  pid_t pid = -1;
  bool reaped = false;   // guarded by mu
  bool ended = false;    // end of stream seen by Read; guarded by mu
  bool closing = false;  // guarded by mu
  bool closed = false;   // guarded by mu
  int users = 0;         // calls using master outside mu; guarded by mu

  // Registers a call that uses the master; false once it must not be touched.
  bool Enter() {
    std::lock_guard lock(mu);
    if (closing || ended) return false;
    ++users;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--users == 0) idle.notify_all();
  }
  // Leave() on every path out of a call that entered.
  class UseGuard {
   public:
    explicit UseGuard(State* state) : state_(state) {}
    ~UseGuard() { state_->Leave(); }
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;

   private:
    State* state_;
  };
  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }
  bool TryReap() {
    std::lock_guard lock(mu);
    if (!reaped) WaitPidRetrying(pid, WNOHANG, &reaped);
    return reaped;
  }
};

Pty Pty::Start(const PtyOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    throw common::Error::Wrap(kStartContext, "no program given");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw common::Error::Wrap(kStartContext, std::string("pipe: ") + std::strerror(errno));
  }
  UniqueFd report_read(fds[0]);
  // forkpty puts the terminal on 0..2 in the child; the report end must not sit there.
  UniqueFd report_write(fds[1] > 2 ? fds[1] : ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3));
  if (fds[1] <= 2) ::close(fds[1]);
  ChildPlan plan =
      MakeChildPlan(SearchCandidates(options.argv[0], ChildSearchPath(options.env)), options.argv,
                    options.env, options.cwd, report_write.Get());
  // The terminal goes with the program, as when its window is closed.
  plan.death_signal = SIGHUP;
  plan.parent = ::getpid();
  int master_fd = -1;
  const pid_t pid = ForkPty(plan, winsize{options.rows, options.cols, 0, 0}, &master_fd);
  UniqueFd master(master_fd);
  report_write.Reset();
  if (const auto failure = AwaitExec(pid, report_read.Get())) {
    ThrowReport(options, *failure);
  }
  ::fcntl(master.Get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(master.Get(), F_SETFL, ::fcntl(master.Get(), F_GETFL) | O_NONBLOCK);
  Pty pty;
  pty.state_ = std::make_unique<State>();
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    pty.state_->wake_read.Reset(fds[0]);
    pty.state_->wake_write.Reset(fds[1]);
  }
  pty.state_->master = std::move(master);
  pty.state_->pid = pid;
  return pty;
}

Pty::Pty() = default;
Pty::Pty(Pty&& other) noexcept = default;

Pty& Pty::operator=(Pty&& other) noexcept {
  if (this != &other) {
    if (state_) Close(kDestructorGrace);
    state_ = std::move(other.state_);
  }
  return *this;
}

Pty::~Pty() {
  if (state_) Close(kDestructorGrace);
}

pid_t Pty::Pid() const { return state_ ? state_->pid : -1; }

// The reap is checked before each read: when the child was already gone and the read
// then finds nothing, everything it wrote has been read.
size_t Pty::Read(char* buf, size_t len) {
  if (!state_ || !state_->Enter()) return 0;
  State::UseGuard guard(state_.get());
  while (true) {
    const bool reaped = state_->TryReap();
    const ssize_t n = ::read(state_->master.Get(), buf, len);
    if (n > 0) return static_cast<size_t>(n);
    // EIO (or 0): no process holds the terminal any more.
    const int err = n == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EIO) throw common::Error::FromErrno("read pty", err);
    if (reaped) {
      std::lock_guard lock(state_->mu);
      state_->ended = true;
      return 0;
    }
    if (state_->Closing()) return 0;
    if (err == EAGAIN) {
      WaitReady(state_->master.Get(), POLLIN, state_->wake_read.Get(), kReadPollMs);
    } else {
      WaitReady(-1, 0, state_->wake_read.Get(), kHangupPollMs);
    }
  }
}

size_t Pty::Write(std::string_view data) {
  if (!state_ || !state_->Enter()) throw common::Error(std::string(kClosedText));
  State::UseGuard guard(state_.get());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(state_->master.Get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw common::Error::FromErrno("write pty", errno);
    if (state_->Closing()) throw common::Error(std::string(kClosedText));
    WaitReady(state_->master.Get(), POLLOUT, state_->wake_read.Get(), kWritePollMs);
  }
  return done;
}

void Pty::Resize(unsigned short cols, unsigned short rows) {
  if (!state_ || !state_->Enter()) throw common::Error(std::string(kClosedText));
  State::UseGuard guard(state_.get());
  const winsize size{rows, cols, 0, 0};
  if (::ioctl(state_->master.Get(), TIOCSWINSZ, &size) != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "ResizePseudoConsole failed with status 0x%x", errno);
    throw common::Error(text);
  }
}

// The group is signalled before the master is closed, so the tool ends by SIGTERM (or
// SIGKILL after the grace period). SIGHUP goes with it, as when a terminal goes away:
// interactive shells ignore SIGTERM but end on a hang-up.
void Pty::Close(std::chrono::milliseconds grace) {
  if (!state_) return;
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    if (s.closing) {
      s.idle.wait(lock, [&] { return s.closed; });
      return;
    }
    s.closing = true;
    if (s.wake_write.Valid()) {
      [[maybe_unused]] ssize_t n = ::write(s.wake_write.Get(), "x", 1);
    }
    s.idle.wait(lock, [&] { return s.users == 0; });
  }
  if (!s.TryReap()) {
    ::kill(s.pid, SIGHUP);
    ::kill(s.pid, SIGTERM);
  }
  ::kill(-s.pid, SIGHUP);
  KillProcessGroup(s.pid, grace);
  if (!s.TryReap()) {
    ::kill(s.pid, SIGKILL);
    std::lock_guard lock(s.mu);
    WaitPidRetrying(s.pid, 0, &s.reaped);
  }
  std::lock_guard lock(s.mu);
  s.master.Reset();
  s.closed = true;
  s.idle.notify_all();
}

}  // namespace pendrel::platform
