#pragma once
// Signal watching. Termination signals (SIGINT, SIGTERM) are caught by a handler that
// only writes to a self-pipe; a watcher thread fans each one out to every subscriber,
// so several parts of the program can each wait for "the first signal".
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) call one recorder, then the
// default action ends the process.
//
//   TerminationSignals signals;            // owned by main; installs the handlers
//   auto sub = signals.Subscribe();
//   int signo = sub->Wait();                // blocks until the next SIGINT/SIGTERM
//
// Only one TerminationSignals may exist at a time (signal handlers are process-wide).

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pendrel::platform {

// "interrupt" for SIGINT, "terminated" for SIGTERM, "segmentation violation" for
// SIGSEGV, "aborted" for SIGABRT and the like; "signal N" otherwise.
std::string SignalName(int signo);

class SignalSubscription {
 public:
  // Blocks until a signal arrives after subscribing (or one already queued); returns it.
  int Wait();
  // Waits at most timeout; 0 when none arrived.
  int WaitFor(std::chrono::milliseconds timeout);

 private:
  friend class TerminationSignals;
  void Deliver(int signo);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> pending_;  // guarded by mu_
};

class TerminationSignals {
 public:
  TerminationSignals();   // installs the SIGINT and SIGTERM handlers, starts the watcher
  ~TerminationSignals();  // restores the previous handlers, stops the watcher
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  std::shared_ptr<SignalSubscription> Subscribe();

 private:
  void WatchLoop(std::stop_token stop);
  void Broadcast(int signo);
  std::mutex mu_;
  std::vector<std::weak_ptr<SignalSubscription>> subscribers_;  // guarded by mu_
  // Self-pipe: the handler writes one byte per signal, the watcher reads them.
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction previous_int_ {};  // restored by the destructor
  struct sigaction previous_term_ {};
  std::jthread watcher_;  // last: stopped before the pipe closes
};

// Restores the default action of signo and raises it again, so the process ends the way
// the operating system ends it for that signal.
[[noreturn]] void RaiseDefault(int signo);

// Installs recorder for the fatal signals. The recorder runs once (a second fatal signal
// while it runs goes straight to the default action), then the default action ends the
// process. The recorder should do as little as it can: the process is broken.
using FatalSignalRecorder = void (*)(int signo);
void InstallFatalSignalRecorder(FatalSignalRecorder recorder);

// The calling thread's stack, one frame per line (symbol names where known). It allocates,
// so inside a fatal-signal recorder it is best effort.
std::string CurrentStackTrace();
// One line per thread of this process: "thread <tid> [<name>] <state>".
std::string ThreadList();

}  // namespace pendrel::platform
