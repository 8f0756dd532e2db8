#pragma once
// Runs a measured side in a child process of its own, so that its peak resident set is its
// own and not the bench's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

namespace bench {

// fn's result (trivially copyable) comes back through a pipe: {result, or none when the
// child failed; the child's peak RSS in KiB}.
template <typename T, typename Fn>
std::pair<std::optional<T>, long> InChildProcess(Fn&& fn) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const T result = fn();
    std::fflush(nullptr);
    _exit(write(fds[1], &result, sizeof result) == sizeof result ? 0 : 2);
  }
  close(fds[1]);
  T result{};
  const bool got = read(fds[0], &result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {got ? std::optional<T>(result) : std::nullopt, usage.ru_maxrss};
}

}  // namespace bench
