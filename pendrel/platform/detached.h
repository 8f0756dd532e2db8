#pragma once
// Background programs that outlive this one: a detached start (own session, standard
// input on /dev/null, output on a descriptor the caller opened, never stopped by this
// program's end), waiting for and stopping such a child, and finding this user's
// processes that run a given program file.
//
//   UniqueFd log(open("agent.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
//   auto child = SpawnDetachedSession({.argv = {"/opt/x/agent"}, .cwd = "/opt/x",
//                                      .output_fd = log.Get()});
//   std::optional<ExitStatus> end = child->Wait(stop_token);  // nullopt: stop requested
//
// A DetachedProcess is shared: one thread may wait for it while others ask whether it
// lives or stop it. Destroying it closes only this program's handles; the child goes on.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "pendrel/platform/process.h"

namespace pendrel::platform {

struct DetachedOptions {
  std::vector<std::string> argv;  // argv[0] is a path
  std::string cwd;                // empty: this process's folder
  int output_fd = -1;             // standard output and error; -1: /dev/null
};

class DetachedProcess {
 public:
  ~DetachedProcess();
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // True until the child has ended; an ended child is reaped here and its status kept.
  bool Alive();
  // Blocks until the child ends and returns how (reaping it), or returns std::nullopt as
  // soon as stop is requested, leaving the child running.
  std::optional<ExitStatus> Wait(std::stop_token stop);
  // SIGTERM, SIGKILL when it is still running after grace; returns once it has ended.
  // Nothing to do for an ended child. Throws common::Error ("cause") when it cannot be
  // signalled.
  ExitStatus Terminate(std::chrono::milliseconds grace);

 private:
  friend std::shared_ptr<DetachedProcess> SpawnDetachedSession(const DetachedOptions&);
  DetachedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Reaps without blocking when the child has ended; the status once known.
  std::optional<ExitStatus> TryReap();
  // Waits up to timeout (negative: without limit) for the child's end, not reaping it.
  void AwaitEnd(std::chrono::milliseconds timeout, int cancel_fd = -1);

  const pid_t pid_;
  const int pidfd_;  // -1 when the kernel has no pidfd: waits then poll
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_
};

// Starts argv[0] in a session of its own with this process's environment. An exec or
// chdir failure is thrown as common::Error ("启动 %s 失败: cause").
[[nodiscard]] std::shared_ptr<DetachedProcess> SpawnDetachedSession(const DetachedOptions& options);

// The program file a process runs (/proc/<pid>/exe, a replaced file's " (deleted)" mark
// removed); empty when it cannot be read (another user's process, a zombie, gone).
std::string ExecutableOf(pid_t pid);

// This user's processes (real uid, this process excepted) whose program file is one of
// files (compared as absolute paths with links resolved), lowest pid first.
std::vector<pid_t> OwnProcessesRunning(const std::vector<std::string>& files);

// Stops one process of this user that runs one of files: SIGTERM, SIGKILL after grace.
// It is opened first (pidfd), so a pid that was reused meanwhile is never signalled.
// Throws OpenFailed when it cannot be opened or no longer runs such a file, and
// common::Error ("cause") when it cannot be signalled.
struct OpenFailed : common::Error {
  using common::Error::Error;
};
void TerminateOwnProcess(pid_t pid, const std::vector<std::string>& files,
                         std::chrono::milliseconds grace);

// True when pid holds an established TCP connection to port on this machine's loopback
// (IPv4 or IPv6). Reads /proc; false when it cannot.
bool ConnectedToLoopbackPort(pid_t pid, int port);

}  // namespace pendrel::platform
