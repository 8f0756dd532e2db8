#pragma once
// Tests only: the built pendrel-agent as a child process with a private data directory,
// its standard error collected by a reader thread. Not thread-safe beyond that reader.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace pagent::testing {

class AgentProcess {
 public:
  // Starts PAGENT_BIN with the current environment plus extra ("NAME=value").
  AgentProcess(pendrel::test::PrivateHome& home, const std::vector<std::string>& extra);
  ~AgentProcess();  // SIGKILL when still running, then reaped
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool WaitExit(std::chrono::milliseconds timeout);
  int ExitStatus() const { return status_; }  // -1 until reaped; 128+N for a signal
  void Signal(int sig);
  // Until standard error holds needle (counted from `from` bytes on).
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0);
  std::string Stderr() const;
  std::size_t StderrSize() const;
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mu_;
  std::string err_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace pagent::testing
