#include "pendrel/platform/child_exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "pendrel/platform/tool_path.h"

extern char** environ;

namespace pendrel::platform {
namespace {

// A child whose program was already gone when it asked for the parent-death signal.
constexpr int kOrphanedExit = 127;

// The one thread that forks children that end with the program. It is never joined: it
// must outlive every other thread, to the process's very end.
class ForkThread {
 public:
  static ForkThread& Get() {
    ForkThread* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    static std::mutex start_mu;
    std::lock_guard lock(start_mu);
    current = instance_.load(std::memory_order_acquire);
    if (current == nullptr) {
      current = new ForkThread();
      instance_.store(current, std::memory_order_release);
    }
    return *current;
  }

  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    wake_.notify_all();
    wake_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  ForkThread() {
    static const bool registered = [] {
      // A forked copy of this program has no such thread; it starts its own.
      ::pthread_atfork(nullptr, nullptr, [] { instance_.store(nullptr); });
      return true;
    }();
    (void)registered;
    // Signals for the program are handled by its other threads.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { Loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      wake_.notify_all();
    }
  }

  static inline std::atomic<ForkThread*> instance_{nullptr};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
};

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// --- Child side: async-signal-safe calls only. ---

[[noreturn]] void ChildFail(int report_fd, FailedStep step, int error) {
  const ChildReport report{step, error};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

// The parent may ignore or catch signals and block some; the program must start clean.
void ResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Keeps a descriptor clear of 0..2, so dup2 onto the standard descriptors cannot
// overwrite a source that is still needed.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Descriptors inherited from this program (other terminals, sockets, pipes) must not
// reach the program; the report pipe is close-on-exec already.
void MarkInheritedFdsCloexec(int max_fd) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Tries each candidate as execvp does; returns the errno to report.
int ExecCandidates(const ChildPlan& plan) {
  bool saw_eacces = false;
  int error = ENOENT;
  for (const char* path : plan.candidates) {
    ::execve(path, plan.argv.data(), plan.env);
    error = errno;
    if (error == EACCES) {
      saw_eacces = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      return error;
    }
  }
  return saw_eacces ? EACCES : error;
}

// --- Parent side. ---

std::optional<ChildReport> ReadReport(int fd) {
  ChildReport report{};
  auto* bytes = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::nullopt;
  if (got < sizeof report) return ChildReport{FailedStep::kExec, EIO};
  return report;
}

}  // namespace

std::string ChildSearchPath(const std::optional<std::vector<std::string>>& env) {
  if (!env) return ToolSearchPath();
  for (const std::string& entry : *env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::string(kDefaultSearchPath);
}

std::vector<std::string> SearchCandidates(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return {name};
  if (name.empty()) return {};
  std::vector<std::string> candidates;
  size_t start = 0;
  while (true) {
    const size_t end = path.find(':', start);
    const std::string_view dir = path.substr(start, end - start);
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return candidates;
}

ChildPlan MakeChildPlan(std::vector<std::string> candidates, const std::vector<std::string>& argv,
                        const std::optional<std::vector<std::string>>& env, const std::string& cwd,
                        int report_fd) {
  ChildPlan plan;
  // Moving the vector keeps its strings where they are, so the pointers stay valid.
  plan.candidate_store = std::move(candidates);
  for (const std::string& c : plan.candidate_store) plan.candidates.push_back(c.c_str());
  plan.argv = CStrings(argv);
  if (env) {
    plan.envp = CStrings(*env);
    plan.env = plan.envp.data();
  } else if (HasToolPath()) {
    plan.env_store = ChildEnvironment();
    plan.envp = CStrings(plan.env_store);
    plan.env = plan.envp.data();
  } else {
    plan.env = environ;
  }
  if (!cwd.empty()) plan.cwd = cwd.c_str();
  plan.report_fd = report_fd;
  return plan;
}

void RunOnForkThread(const std::function<void()>& fn) { ForkThread::Get().Run(fn); }

void RunChild(const ChildPlan& plan) {
  if (plan.death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, plan.death_signal);
    // The program ended between fork and prctl: the signal will never come.
    if (::getppid() != plan.parent) ::_exit(kOrphanedExit);
  }
  if (plan.new_group) ::setpgid(0, 0);
  ResetSignals();
  const int report_fd = AboveStdio(plan.report_fd);
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = AboveStdio(plan.stdio[i]);
    if (plan.stdio[i] >= 0 && sources[i] < 0) ChildFail(report_fd, FailedStep::kExec, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) {
      ChildFail(report_fd, FailedStep::kExec, errno);
    }
  }
  MarkInheritedFdsCloexec(plan.max_fd);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    ChildFail(report_fd, FailedStep::kChdir, errno);
  }
  ChildFail(report_fd, FailedStep::kExec, ExecCandidates(plan));
}

std::optional<ChildReport> AwaitExec(pid_t pid, int report_read) {
  const auto failure = ReadReport(report_read);
  if (failure) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return failure;
}

}  // namespace pendrel::platform
