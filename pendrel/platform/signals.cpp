// Signal handlers that do as little as a handler may: the termination handler writes one
// byte to a self-pipe, the fatal handler calls the recorder once and re-raises with the
// default action. Everything else happens on ordinary threads.
#include "pendrel/platform/signals.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/error.h"

namespace pendrel::platform {
namespace {

// The handlers' only state: handlers are process-wide, so is what they reach.
std::atomic<int> g_termination_write_fd{-1};
std::atomic<bool> g_termination_active{false};
std::atomic<FatalSignalRecorder> g_fatal_recorder{nullptr};
std::atomic<bool> g_fatal_entered{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Room for the recorder after a stack overflow, when the thread's own stack is used up.
constexpr size_t kAltStackBytes = 64 * 1024;
// Never a signal number: tells the watcher to look at its stop token.
constexpr unsigned char kWakeByte = 0;
constexpr int kMaxStackFrames = 128;
constexpr size_t kDrainChunkBytes = 64;

void OnTerminationSignal(int signo) {
  const int saved_errno = errno;
  const int fd = g_termination_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // A full pipe drops the byte; the watcher has unread signals to deliver anyway.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void InstallTerminationHandler(int signo, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  [[maybe_unused]] const int r = ::sigaction(signo, &action, previous);
  assert(r == 0);
}

void OnFatalSignal(int signo) {
  if (!g_fatal_entered.exchange(true)) {
    if (FatalSignalRecorder recorder = g_fatal_recorder.load()) recorder(signo);
  }
  RaiseDefault(signo);
}

// Keeps an alternate stack that is already large enough (the sanitizers install one);
// otherwise installs one that lives as long as the process.
void EnsureAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAltStackBytes) {
    return;
  }
  void* memory = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kAltStackBytes);
}

std::string Demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// "#n 0xADDR symbol+0xOFF (module+0xOFF)": the module offset is what addr2line needs when
// the symbol is not exported.
std::string FormatFrame(int index, void* address) {
  std::string line = fmt::format("#{} {}", index, address);
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return line;
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    line += fmt::format(" {}+{:#x}", Demangle(info.dli_sname),
                        at - reinterpret_cast<uintptr_t>(info.dli_saddr));
  }
  line +=
      fmt::format(" ({}+{:#x})", info.dli_fname, at - reinterpret_cast<uintptr_t>(info.dli_fbase));
  return line;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The state letter of a stat line: the first field after the last ')' (the name before
// it may hold spaces and parentheses).
char StateOf(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

std::vector<pid_t> TaskIds() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    pid_t tid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && end == name.data() + name.size()) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGSEGV:
      return "segmentation violation";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGILL:
      return "illegal instruction";
    case SIGHUP:
      return "hangup";
    case SIGKILL:
      return "killed";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(signo);
  }
}

int SignalSubscription::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !pending_.empty(); });
  const int signo = pending_.front();
  pending_.pop_front();
  return signo;
}

int SignalSubscription::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !pending_.empty(); })) return 0;
  const int signo = pending_.front();
  pending_.pop_front();
  return signo;
}

void SignalSubscription::Deliver(int signo) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(signo);
  }
  cv_.notify_all();
}

TerminationSignals::TerminationSignals() {
  [[maybe_unused]] const bool was_active = g_termination_active.exchange(true);
  assert(!was_active && "only one TerminationSignals may exist at a time");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    g_termination_active.store(false);
    throw common::Error::FromErrno("监听终止信号失败", error);
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  try {
    watcher_ = std::jthread([this](std::stop_token stop) { WatchLoop(stop); });
  } catch (...) {
    ::close(read_fd_);
    ::close(write_fd_);
    g_termination_active.store(false);
    throw;
  }
  g_termination_write_fd.store(write_fd_);
  InstallTerminationHandler(SIGINT, &previous_int_);
  InstallTerminationHandler(SIGTERM, &previous_term_);
}

TerminationSignals::~TerminationSignals() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  g_termination_write_fd.store(-1);
  watcher_.request_stop();
  watcher_.join();
  ::close(read_fd_);
  ::close(write_fd_);
  g_termination_active.store(false);
}

std::shared_ptr<SignalSubscription> TerminationSignals::Subscribe() {
  auto subscription = std::make_shared<SignalSubscription>();
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(subscription);
  return subscription;
}

void TerminationSignals::WatchLoop(std::stop_token stop) {
  std::stop_callback wake(
      stop, [this] { [[maybe_unused]] ssize_t n = ::write(write_fd_, &kWakeByte, 1); });
  pollfd pfd{read_fd_, POLLIN, 0};
  unsigned char bytes[kDrainChunkBytes];
  while (!stop.stop_requested()) {
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
    ssize_t n = 0;
    while ((n = ::read(read_fd_, bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] != kWakeByte) Broadcast(bytes[i]);
      }
    }
  }
}

// Delivers outside the lock, so a subscriber may subscribe or drop its subscription.
void TerminationSignals::Broadcast(int signo) {
  std::vector<std::shared_ptr<SignalSubscription>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
    }
  }
  for (const auto& subscription : live) subscription->Deliver(signo);
}

void RaiseDefault(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
  // Signals whose default action does not end the process.
  ::_exit(128 + signo);
}

// SA_RESETHAND: a second fault of the same kind inside the recorder ends the process
// with the default action instead of recursing.
void InstallFatalSignalRecorder(FatalSignalRecorder recorder) {
  g_fatal_recorder.store(recorder);
  EnsureAltStack();
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int signo : kFatalSignals) ::sigaction(signo, &action, nullptr);
}

std::string CurrentStackTrace() {
  void* frames[kMaxStackFrames];
  const int count = ::backtrace(frames, kMaxStackFrames);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) out += FormatFrame(i - 1, frames[i]) + "\n";
  return out;
}

std::string ThreadList() {
  std::string out;
  for (pid_t tid : TaskIds()) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    const auto comm = ReadSmallFile(dir + "comm");
    const auto stat = ReadSmallFile(dir + "stat");
    if (!comm || !stat) continue;  // the thread ended meanwhile
    std::string name = *comm;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += fmt::format("thread {} [{}] {}\n", tid, name, StateOf(*stat));
  }
  return out;
}

}  // namespace pendrel::platform
