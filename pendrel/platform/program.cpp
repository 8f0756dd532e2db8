#include "pendrel/platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/error.h"

extern char** environ;

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kGonePoll = std::chrono::milliseconds(20);

std::string Basename(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A process that has ended, reaped or not, is gone.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  // The state follows the command name, which is in parentheses and may hold blanks.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

uid_t RealUidOf(const fs::path& proc) {
  std::ifstream in(proc / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
  }
  return static_cast<uid_t>(-1);
}

bool NamedOneOf(const fs::path& proc, const std::vector<std::string>& names) {
  std::vector<std::string> seen;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (!ec) {
    std::string e = exe.string();
    // A replaced or deleted file reads "<path> (deleted)".
    if (const auto d = e.rfind(" (deleted)"); d != std::string::npos && d + 10 == e.size()) e.resize(d);
    seen.push_back(Basename(e));
  }
  std::ifstream cmd(proc / "cmdline");
  std::string arg0;
  std::getline(cmd, arg0, '\0');
  if (!arg0.empty()) seen.push_back(Basename(arg0));
  std::ifstream comm(proc / "comm");
  std::string name;
  std::getline(comm, name);
  if (!name.empty()) seen.push_back(name);
  for (const auto& s : seen) {
    for (const auto& n : names) {
      if (s == n) return true;
    }
  }
  return false;
}

}  // namespace

fs::path SelfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw common::Error::Wrap("/proc/self/exe", ec.message());
  return p;
}

void SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw common::Error("启动失败: 没有程序");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw common::Error::FromErrno("启动 " + argv[0] + " 失败", errno);
  if (pid > 0) return;
  // Child: only async-signal-safe calls from here on.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::execve(args[0], args.data(), environ);
  ::_exit(127);
}

std::vector<pid_t> FindOwnProcessesNamed(const std::vector<std::string>& names) {
  std::vector<pid_t> found;
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
    if (pid == self || RealUidOf(it->path()) != uid) continue;
    if (NamedOneOf(it->path(), names) && Alive(pid)) found.push_back(pid);
  }
  return found;
}

void TerminateProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  for (pid_t pid : pids) {
    if (pid > 1) ::kill(pid, SIGTERM);
  }
  const auto deadline = Clock::now() + grace;
  for (pid_t pid : pids) {
    while (pid > 1 && Alive(pid)) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(kGonePoll);
    }
  }
}

}  // namespace pendrel::platform
