#include "pendrel-agent/testing/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

extern char** environ;

namespace pagent::testing {

namespace {

std::thread Reader(int fd, std::mutex& mu, std::string& out) {
  return std::thread([fd, &mu, &out] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::vector<std::string>& env_extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // An extra entry replaces the inherited one of its name: a child reads the first.
  for (const auto& x : env_extra) {
    const std::string name = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(x);
  }
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  out_reader_ = Reader(out_fd_, mu_, out_);
  err_reader_ = Reader(err_fd_, mu_, err_);
}

Child::~Child() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::WaitExit(std::chrono::milliseconds timeout) {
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

void Child::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

bool Child::WaitFor(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from) {
  return pendrel::test::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return err_.find(needle, from) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(20));
}

bool Child::WaitForOut(const std::string& needle, std::chrono::milliseconds timeout) {
  return pendrel::test::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return out_.find(needle) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(20));
}

std::string Child::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Child::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

}  // namespace pagent::testing
