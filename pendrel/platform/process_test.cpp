#include "pendrel/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/platform/pty.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr auto kDeadline = 5s;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pendrel-process-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = kDeadline) {
  return test::Eventually(pred, timeout);
}

// One line from the child, without its line end; fails the test on a silent child.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) {
      ADD_FAILURE() << "no line from the child";
      return line;
    }
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// Alive and not a zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

Process Start(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return Spawn(options);
}

Process SpawnCapturing(std::vector<std::string> argv,
                       std::optional<std::vector<std::string>> env = std::nullopt) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.capture_stdout = true;
  return Spawn(options);
}

TEST(ProcessTest, ArgvAndEnvironmentArriveByteForByte) {
  const std::string value = "two words 'single' \"double\" $HOME `id` ; \\n *";
  Process printf_child = SpawnCapturing({"/usr/bin/printf", "%s|", value, ""});
  EXPECT_EQ(printf_child.ReadAllStdout(), value + "||");
  EXPECT_TRUE(printf_child.Wait().Success());

  Process env_child = SpawnCapturing({"/usr/bin/env"}, {{"PENDREL_V=" + value, "EMPTY="}});
  EXPECT_EQ(env_child.ReadAllStdout(), "PENDREL_V=" + value + "\nEMPTY=\n");
  EXPECT_TRUE(env_child.Wait().Success());
}

TEST(ProcessTest, SearchesTheChildsPathAndStartsInCwd) {
  TempDir dir;
  const auto script = dir.path() / "pendrel-probe";
  std::ofstream(script) << "#!/bin/sh\nexec /bin/pwd\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_EQ(FindExecutable("pendrel-probe"), "");  // not on this process's PATH

  SpawnOptions options;
  options.argv = {"pendrel-probe"};
  options.env = std::vector<std::string>{"PATH=/nonexistent:" + dir.path().string()};
  options.cwd = dir.path();
  options.capture_stdout = true;
  Process child = Spawn(options);
  EXPECT_EQ(child.ReadAllStdout(), dir.path().string() + "\n");
  EXPECT_TRUE(child.Wait().Success());
}

TEST(ProcessTest, StartFailureThrowsAndLeavesNoZombie) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string message;
  };
  const Case cases[] = {
      {{"/nonexistent/pendrel-prog"},
       "",
       "启动 /nonexistent/pendrel-prog 失败: No such file or directory"},
      {{"pendrel-no-such-program"},
       "",
       "启动 pendrel-no-such-program 失败: No such file or directory"},
      {{"/etc/passwd"}, "", "启动 /etc/passwd 失败: Permission denied"},
      {{"/bin/true"},
       "/nonexistent/dir",
       "启动 /bin/true 失败: 无法进入工作文件夹 /nonexistent/dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    SpawnOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    try {
      Process child = Spawn(options);
      ADD_FAILURE() << "started";
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ProcessTest, ChildStartsCleanInItsOwnGroup) {
  // A leaked descriptor and changed signal state that must not reach the child.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(null_fd, F_DUPFD, 100);  // clear of the child's own 3
  ::close(null_fd);
  ASSERT_GE(leaked, 100);
  struct sigaction ignore {};
  struct sigaction caught {};
  struct sigaction old_pipe {};
  struct sigaction old_int {};
  struct sigaction old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGUSR1, &caught, &old_usr1);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);

  Process status_child = SpawnCapturing({"/bin/cat", "/proc/self/status"});
  Process fd_child = SpawnCapturing({"/bin/ls", "/proc/self/fd"}, std::vector<std::string>{});
  const std::string status = status_child.ReadAllStdout();
  const std::string fds = fd_child.ReadAllStdout();

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(leaked);

  for (const char* field : {"SigBlk", "SigIgn", "SigCgt"}) {
    EXPECT_EQ(test::OrdinarySignalBits(status, field), 0u) << field << " in\n" << status;
  }
  EXPECT_EQ(fds, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder

  Process sleeper = Start({"/bin/sleep", "30"});
  EXPECT_EQ(::getpgid(sleeper.Pid()), sleeper.Pid());
  EXPECT_NE(::getpgid(sleeper.Pid()), ::getpgrp());
}

TEST(ProcessTest, PipesAndExitStatus) {
  SpawnOptions options;
  options.argv = {"/bin/cat"};
  options.capture_stdin = true;
  options.capture_stdout = true;
  Process cat = Spawn(options);
  ASSERT_EQ(::write(cat.StdinFd(), "hello\n", 6), 6);
  cat.CloseStdin();
  EXPECT_EQ(cat.ReadAllStdout(), "hello\n");

  struct Case {
    const char* script;
    int code;
    int signal;
  };
  for (const Case& c : {Case{"exit 3", 3, 0}, Case{"kill -KILL $$", -1, SIGKILL}}) {
    SCOPED_TRACE(c.script);
    Process child = Start({"/bin/sh", "-c", c.script});
    const auto status = child.WaitFor(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
  }

  Process sleeper = Start({"/bin/sleep", "30"});
  EXPECT_FALSE(sleeper.WaitFor(20ms).has_value());
  EXPECT_FALSE(sleeper.TryWait().has_value());
}

TEST(ProcessTest, StderrJoinsTheOutputPipeInOrder) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"};
  options.capture_stdout = true;
  options.capture_stderr = true;  // the joined pipe wins
  options.stderr_to_stdout = true;
  Process child = Spawn(options);
  EXPECT_EQ(child.StderrFd(), -1);
  EXPECT_EQ(child.ReadAllStdout(), "out1\nerr1\nout2\nerr2\n");
  EXPECT_TRUE(child.Wait().Success());
}

TEST(ProcessTest, MoveKeepsOwnershipAndDestructorStopsTheChild) {
  pid_t pid = 0;
  {
    Process first = Start({"/bin/sleep", "30"});
    pid = first.Pid();
    Process second = std::move(first);
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Pid(), pid);
    Process third;
    third = std::move(second);
    EXPECT_TRUE(Running(pid));
  }
  EXPECT_FALSE(Running(pid));  // stopped and reaped, not a zombie
}

class StopTest : public ::testing::Test {
 protected:
  static constexpr auto kGrace = 300ms;
  // Far beyond what a busy machine adds to the grace, far below the sleeps' own 300 s.
  static constexpr auto kKilledWithin = 60s;

  // Starts a shell script that prints one line once it is ready.
  Process StartScript(const char* script, std::string* first_line) {
    Process child = SpawnCapturing({"/bin/sh", "-c", script});
    *first_line = ReadLine(child.StdoutFd());
    return child;
  }
};

TEST_F(StopTest, KillsALeaderThatIgnoresTerm) {
  std::string line;
  Process child = StartScript("trap '' TERM; echo ready; exec sleep 300", &line);
  ASSERT_EQ(line, "ready");
  const auto start = std::chrono::steady_clock::now();
  const ExitStatus status = child.Stop(kGrace);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_GE(elapsed, kGrace);
  EXPECT_LT(elapsed, kKilledWithin);
}

TEST_F(StopTest, KillsAGrandchildLeftInTheGroup) {
  // The background sleep inherits the ignored SIGTERM; the shell itself dies of it.
  std::string line;
  Process child = StartScript("trap '' TERM; sleep 300 & trap - TERM; echo $!; wait", &line);
  const pid_t grandchild = std::stoi(line);
  ASSERT_EQ(::getpgid(grandchild), child.Pid());
  const auto start = std::chrono::steady_clock::now();
  const ExitStatus status = child.Stop(kGrace);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_GE(elapsed, kGrace);  // the grandchild had its grace period before SIGKILL
  EXPECT_LT(elapsed, kKilledWithin);
  EXPECT_TRUE(Eventually([&] { return !Running(grandchild); }));
}

TEST_F(StopTest, KillProcessGroupEscalates) {
  std::string line;
  Process child = StartScript("trap '' TERM; echo ready; exec sleep 30", &line);
  ASSERT_EQ(line, "ready");
  KillProcessGroup(child.Pid(), 100ms);
  const auto status = child.WaitFor(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessListTest, FindsChildAndGrandchildWithOddName) {
  // comm with spaces and parentheses must not shift the fields of /proc/<pid>/stat.
  TempDir dir;
  const std::string link = dir.path() / "we) ir (d";
  std::filesystem::create_symlink("/bin/sh", link);
  const std::vector<std::string> argv = {link, "-c", "sleep 30 & echo $!; wait"};
  Process child = SpawnCapturing(argv);
  const pid_t grandchild = std::stoi(ReadLine(child.StdoutFd()));

  std::vector<ProcessInfo> tree;
  ASSERT_TRUE(Eventually([&] {
    tree = Descendants(ListOwnProcesses(), ::getpid());
    return tree.size() == 2 && tree[1].name == "sleep";
  }));
  EXPECT_EQ(tree[0].pid, child.Pid());
  EXPECT_EQ(tree[0].ppid, ::getpid());
  EXPECT_EQ(tree[0].pgid, child.Pid());
  EXPECT_EQ(tree[0].name, "we) ir (d");
  EXPECT_EQ(tree[0].cmdline, argv);
  EXPECT_EQ(tree[1].pid, grandchild);
  EXPECT_EQ(tree[1].ppid, child.Pid());
  EXPECT_THAT(tree[1].cmdline, ElementsAre("sleep", "30"));
}

TEST(FindExecutableTest, LooksUpLikeExecvp) {
  EXPECT_THAT(FindExecutable("sh"), EndsWith("/sh"));
  EXPECT_EQ(FindExecutable("/bin/sh"), "/bin/sh");
  for (const char* missing : {"pendrel-no-such-program", "/tmp", "/etc/passwd", ""}) {
    EXPECT_EQ(FindExecutable(missing), "") << missing;
  }
}

}  // namespace
}  // namespace pendrel::platform

namespace pendrel::platform {
namespace {

constexpr char kProgramRole[] = "PENDREL_TEST_PROGRAM_ROLE";

// Run as a separate program by the test below (disabled, so a normal run passes it by):
// starts its children, reports their pids and dies by SIGKILL, as a program that is
// killed gets no chance to stop them.
TEST(ChildrenOfAKilledProgramTest, DISABLED_ProgramRole) {
  if (std::getenv(kProgramRole) == nullptr) GTEST_SKIP() << "only run by the test below";
  // Started from a thread that ends at once: the children must not go with the thread.
  Process ends;
  Process stays;
  Pty terminal;
  std::thread([&] {
    ends = Start({"sleep", "1000"});
    SpawnOptions keep;
    keep.argv = {"sleep", "1000"};
    keep.outlive_program = true;
    stays = Spawn(keep);
    terminal = Pty::Start({.argv = {"sh", "-c", "sleep 1000"}});
  }).join();
  std::this_thread::yield();
  const std::string line = "pids " + std::to_string(ends.Pid()) + " " + std::to_string(terminal.Pid()) +
                           " " + std::to_string(stays.Pid()) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
}

TEST(ChildrenOfAKilledProgramTest, EndWithItUnlessStartedToStay) {
  SpawnOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests",
                  "--gtest_filter=ChildrenOfAKilledProgramTest.DISABLED_ProgramRole"};
  std::vector<std::string> env{std::string(kProgramRole) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  options.env = env;
  options.capture_stdout = true;
  Process program = Spawn(options);
  std::string line;
  do {
    line = ReadLine(program.StdoutFd());
  } while (!line.empty() && line.rfind("pids ", 0) != 0);
  std::istringstream pids(line.substr(std::min<size_t>(line.size(), 5)));
  pid_t ends = 0, terminal = 0, stays = 0;
  pids >> ends >> terminal >> stays;
  ASSERT_GT(stays, 0) << "the program reported no children";
  EXPECT_EQ(program.Wait().signal, SIGKILL);
  // Alive until its program ended, and only then gone.
  EXPECT_TRUE(Eventually([&] { return !Running(ends) && !Running(terminal); }, 30s))
      << "children outlived their program";
  EXPECT_TRUE(Running(stays)) << "a child started to stay was stopped";
  for (pid_t pid : {ends, terminal, stays}) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace pendrel::platform
