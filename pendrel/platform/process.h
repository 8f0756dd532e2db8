#pragma once
// Child processes: argv exec with an explicit environment, each child in its own process
// group, stop by SIGTERM to the group, SIGKILL after a grace period, then reap; and the
// list of this user's processes from /proc.
//
//   SpawnOptions o; o.argv = {"/bin/sh", "-c", "echo hi"}; o.capture_stdout = true;
//   Process p = Spawn(o);          // throws common::Error when the exec fails
//   std::string out = p.ReadAllStdout();
//   int status = p.Wait();
//
// A Process is move-only and owns its pid, group and pipe ends; its destructor stops and
// reaps a child that is still running. One thread at a time may use one Process.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::platform {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no "/"
  // Full environment as "KEY=VALUE"; std::nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: this process's folder
  bool capture_stdin = false;   // a pipe to the child's standard input
  bool capture_stdout = false;  // a pipe from its standard output
  bool capture_stderr = false;  // a pipe from its standard error (else: inherited)
  bool stdin_null = false;      // /dev/null as standard input when not captured
  // With capture_stdout: standard error goes into the same pipe (capture_stderr is ignored).
  bool stderr_to_stdout = false;
  // /dev/null as standard error when it is neither captured nor joined to the output.
  bool stderr_null = false;
  // A child gets SIGTERM when this program ends, also when it is killed; a program
  // started for the user (an editor, a terminal) sets this and stays.
  bool outlive_program = false;
};

// How a finished child ended.
struct ExitStatus {
  int code = -1;    // exit code when exited normally, else -1
  int signal = 0;   // terminating signal, else 0
  bool Success() const { return code == 0; }
};

class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  bool Valid() const { return pid_ > 0; }
  // Pipe ends (-1 when not captured). Owned by the Process; CloseStdin() closes input.
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  void CloseStdin();
  // Hands the input pipe's end to the caller (-1 when not captured), so another thread
  // can write it while this one reads the output.
  int TakeStdin();

  // Blocks until the child ends and reaps it.
  ExitStatus Wait();
  // Reaps without blocking; std::nullopt while it still runs.
  std::optional<ExitStatus> TryWait();
  // Waits up to timeout; std::nullopt when it is still running then.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  // SIGTERM to the whole group, SIGKILL to the group after grace, then reap.
  ExitStatus Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Reads standard output until end of file (capture_stdout must be set).
  std::string ReadAllStdout();
  // One read of standard output: bytes read, 0 at end of file; throws common::Error
  // ("读取输出失败: cause").
  std::size_t ReadStdout(char* buf, std::size_t size);

 private:
  friend Process Spawn(const SpawnOptions& options);
  void Release();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the child in its own process group with default signal dispositions and an
// empty signal mask. An exec or chdir failure is reported back through a close-on-exec
// pipe and thrown as common::Error ("启动 %s 失败: cause"); a program that is not found
// as CommandNotFound (command_not_found.h).
[[nodiscard]] Process Spawn(const SpawnOptions& options);

// Signals a whole process group: SIGTERM, then SIGKILL after grace when any member is
// still alive. Does not reap (the group leader's owner does).
void KillProcessGroup(pid_t pgid, std::chrono::milliseconds grace);

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::string name;                  // /proc/<pid>/comm
  std::vector<std::string> cmdline;  // /proc/<pid>/cmdline split at NUL
};

// Processes of this user (real uid) only, from /proc. Entries that vanish while being
// read are skipped.
std::vector<ProcessInfo> ListOwnProcesses();
// pid's descendants among procs (children, grandchildren, ...), in breadth-first order.
std::vector<ProcessInfo> Descendants(const std::vector<ProcessInfo>& procs, pid_t pid);

// Writes all of data to a pipe; a reader that has gone away gives EPIPE (returned as the
// errno, 0 on success) rather than SIGPIPE, whatever the process does with that signal.
int WritePipe(int fd, std::string_view data);

// Looks a program up as execvp would (argv[0] with "/" is taken as it is). Empty when
// it is not found or not executable.
std::string FindExecutable(const std::string& name);

}  // namespace pendrel::platform
