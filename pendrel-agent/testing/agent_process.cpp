#include "pendrel-agent/testing/agent_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

extern char** environ;

namespace pagent::testing {

AgentProcess::AgentProcess(pendrel::test::PrivateHome& home, const std::vector<std::string>& extra) {
  (void)home;  // its variables are already in the environment
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& x : extra) env.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string bin = PAGENT_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  err_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  if (status_ >= 0) return true;
  return pendrel::test::Eventually(
      [this] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout, std::chrono::milliseconds(20));
}

void AgentProcess::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

bool AgentProcess::WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                           std::size_t from) {
  return pendrel::test::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return err_.find(needle, from) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(20));
}

std::string AgentProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::size_t AgentProcess::StderrSize() const {
  std::lock_guard lock(mu_);
  return err_.size();
}

}  // namespace pagent::testing
