#pragma once
// Tests only: a child process (the built agent, a node peer) with its standard output and
// error collected by reader threads. Killed and reaped when destroyed.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.h"

namespace pagent::testing {

class Child {
 public:
  // argv[0] is the program's path; env_extra ("NAME=value") is added to this environment,
  // replacing a variable of the same name.
  Child(std::vector<std::string> argv, const std::vector<std::string>& env_extra);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool WaitExit(std::chrono::milliseconds timeout);
  int ExitStatus() const { return status_; }  // -1 until reaped; 128+N for a signal
  void Signal(int sig);
  // Until standard error (or output) holds needle, counted from `from` bytes on.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0);
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds timeout);
  std::string Stderr() const;
  std::string Stdout() const;
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::thread out_reader_, err_reader_;
};

// The built pendrel-agent, in the environment the test has set up (PrivateHome).
inline std::vector<std::string> AgentArgv() { return {PAGENT_BIN}; }

}  // namespace pagent::testing
