#pragma once
// Internal: the shared child start used by Spawn and Pty::Start. Everything the child
// reads is built before fork into a ChildPlan, so between fork and exec only
// async-signal-safe calls happen. A chdir or exec failure comes back through a
// close-on-exec report pipe; end of file there means the exec succeeded.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::platform {

// execvp's search path when PATH is not set.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
// Upper bound for the descriptor loop when close_range is not available.
inline constexpr int kMaxFdLoop = 65536;

enum class FailedStep : int { kChdir = 1, kExec = 2 };

// Written by the child to the report pipe when it cannot exec.
struct ChildReport {
  FailedStep step;
  int error;
};

// The value of PATH that a child with env (std::nullopt: this process's) will see.
std::string ChildSearchPath(const std::optional<std::vector<std::string>>& env);

// The files execvp would try, in order. An empty PATH element is the current folder.
std::vector<std::string> SearchCandidates(const std::string& name, std::string_view path);

// Everything the child reads between fork and exec. Not copyable: candidates points into
// candidate_store.
struct ChildPlan {
  ChildPlan() = default;
  ChildPlan(ChildPlan&&) = default;
  ChildPlan& operator=(ChildPlan&&) = default;
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;

  std::vector<std::string> candidate_store;
  std::vector<const char*> candidates;
  std::vector<std::string> env_store;  // the environment built for the child, when any
  std::vector<char*> argv;
  std::vector<char*> envp;
  char* const* env = nullptr;
  const char* cwd = nullptr;
  bool new_group = false;       // setpgid(0, 0) first
  // Sent to the child when this program ends, however it ends (0: the child may outlive
  // it). parent is this program's pid, to catch an end that came before the child asked.
  int death_signal = 0;
  pid_t parent = 0;
  int stdio[3] = {-1, -1, -1};  // dup2'd onto 0..2 (-1: left as it is)
  int report_fd = -1;
  int max_fd = kMaxFdLoop;
};

// argv, env and cwd must outlive the plan.
ChildPlan MakeChildPlan(std::vector<std::string> candidates, const std::vector<std::string>& argv,
                        const std::optional<std::vector<std::string>>& env, const std::string& cwd,
                        int report_fd);

// Child side; never returns.
[[noreturn]] void RunChild(const ChildPlan& plan);

// Runs fn on a thread that lives as long as the process and waits for it. The kernel
// sends the parent-death signal when the thread that forked ends, not the process, so
// children that must end with the program are forked there and not on a worker that
// may finish the next moment.
void RunOnForkThread(const std::function<void()>& fn);

// Calls fork_fn (fork or forkpty) with every signal blocked, so no handler of this
// program runs in the child before RunChild has reset the dispositions. The child runs
// plan. Returns fork_fn's result; when it is -1, *fork_error holds its errno.
template <typename ForkFn>
pid_t ForkWithPlan(const ChildPlan& plan, ForkFn fork_fn, int* fork_error) {
  pid_t pid = -1;
  auto fork_now = [&] {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = fork_fn();
    if (pid == 0) RunChild(plan);
    *fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  };
  if (plan.death_signal != 0) {
    RunOnForkThread(fork_now);
  } else {
    fork_now();
  }
  return pid;
}

// Parent side, once the parent's copy of the report pipe's write end is closed: waits for
// the exec. On a failure the child is reaped and its report returned; std::nullopt when
// the exec succeeded.
std::optional<ChildReport> AwaitExec(pid_t pid, int report_read);

}  // namespace pendrel::platform
