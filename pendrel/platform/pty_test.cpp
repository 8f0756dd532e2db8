#include "pendrel/platform/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kDeadline = 10s;
using Clock = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = kDeadline) {
  return test::Eventually(pred, timeout);
}

// Reads the terminal on its own thread, as the session's read loop does.
class Reader {
 public:
  explicit Reader(Pty& pty)
      : pty_(pty),
        thread_([this, &pty] {
          char buf[4096];
          while (true) {
            const size_t n = pty.Read(buf, sizeof buf);
            std::lock_guard lock(mu_);
            if (n == 0) break;
            out_.append(buf, n);
          }
          ended_at_ = Clock::now();
          ended_ = true;
        }) {}
  // A failed test must not leave the thread blocked in Read.
  ~Reader() { pty_.Close(200ms); }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool WaitFor(const std::string& text) {
    return Eventually([&] { return Output().find(text) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::milliseconds timeout = kDeadline) {
    return Eventually([&] { return ended_.load(); }, timeout);
  }
  Clock::time_point EndedAt() { return ended_at_; }

 private:
  Pty& pty_;
  std::mutex mu_;
  std::string out_;  // guarded by mu_
  std::atomic<bool> ended_{false};
  Clock::time_point ended_at_;
  std::jthread thread_;
};

char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Gone for good: neither running nor left as a zombie of this process.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && ProcState(pid) == '\0'; }

bool HasZombieChildren() {
  for (const ProcessInfo& p : ListOwnProcesses()) {
    if (p.ppid == ::getpid() && ProcState(p.pid) == 'Z') return true;
  }
  return false;
}

PtyOptions Options(std::vector<std::string> argv) {
  PtyOptions o;
  o.argv = std::move(argv);
  o.cols = 220;
  o.rows = 50;
  return o;
}

TEST(PtyTest, InteractiveShellBothWaysAndOwnSession) {
  Pty pty = Pty::Start(Options({"/bin/sh"}));
  EXPECT_EQ(::getsid(pty.Pid()), pty.Pid());
  EXPECT_EQ(::getpgid(pty.Pid()), pty.Pid());
  Reader reader(pty);
  EXPECT_EQ(pty.Write("echo h\"\"i\n"), 10u);
  EXPECT_TRUE(reader.WaitFor("hi\r\n")) << reader.Output();
  pty.Write("exit\n");
  ASSERT_TRUE(reader.WaitEnd());
  EXPECT_TRUE(Gone(pty.Pid()));
  EXPECT_THROW(pty.Write("x"), common::Error);
  EXPECT_THROW(pty.Resize(10, 10), common::Error);
  pty.Close();
}

TEST(PtyTest, ResizeIsSeenByStty) {
  Pty pty = Pty::Start(Options({"/bin/sh"}));
  Reader reader(pty);
  pty.Write("stty size\n");
  EXPECT_TRUE(reader.WaitFor("50 220")) << reader.Output();
  pty.Resize(100, 30);
  pty.Write("stty size\n");
  EXPECT_TRUE(reader.WaitFor("30 100")) << reader.Output();
  pty.Close();
  EXPECT_TRUE(reader.WaitEnd());
  EXPECT_TRUE(Gone(pty.Pid()));
}

// All output written before the exit arrives before the end of the stream; the working
// folder and the environment are the ones given.
TEST(PtyTest, ExitEndsStreamAfterAllOutput) {
  const std::string dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  PtyOptions o = Options({"sh", "-c",
                          "printf '%s|%s|%s\\n' \"$PWD\" \"$FOO\" \"${HOME-unset}\"; "
                          "i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done"});
  o.env = std::vector<std::string>{"FOO=a b", "PATH=/usr/bin:/bin"};
  o.cwd = dir;
  Pty pty = Pty::Start(o);
  Reader reader(pty);
  ASSERT_TRUE(reader.WaitEnd());
  const std::string out = reader.Output();
  EXPECT_THAT(out, StartsWith(dir + "|a b|unset\r\n"));
  EXPECT_THAT(out, HasSubstr("line2999\r\n"));
  EXPECT_TRUE(Gone(pty.Pid()));
  char buf[16];
  EXPECT_EQ(pty.Read(buf, sizeof buf), 0u);
}

TEST(PtyTest, BackgroundGrandchildDoesNotHoldTheStream) {
  Pty pty = Pty::Start(Options({"/bin/sh", "-c", "sleep 60 & echo bg=$!"}));
  Reader reader(pty);
  ASSERT_TRUE(reader.WaitEnd(5s)) << reader.Output();
  EXPECT_TRUE(Gone(pty.Pid()));
  const std::string out = reader.Output();
  const size_t at = out.find("bg=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t grandchild = std::stoi(out.substr(at + 3));
  EXPECT_EQ(::kill(grandchild, 0), 0);
  pty.Close();
  EXPECT_TRUE(Eventually(
      [&] { return ::kill(grandchild, 0) != 0 || ProcState(grandchild) == 'Z'; }));
}

TEST(PtyTest, CloseKillsChildIgnoringTermWithinGrace) {
  Pty pty = Pty::Start(
      Options({"/bin/sh", "-c", "trap '' INT TERM HUP; echo ready; while :; do sleep 0.05; done"}));
  Reader reader(pty);
  ASSERT_TRUE(reader.WaitFor("ready"));
  ::kill(pty.Pid(), SIGINT);
  const auto start = Clock::now();
  pty.Close(300ms);
  // The child never ends by itself: without the SIGKILL, Close would not return.
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_TRUE(Gone(pty.Pid()));
  // The pending Read ends too.
  EXPECT_TRUE(reader.WaitEnd(2s));
  EXPECT_THROW(pty.Write("x"), common::Error);
  pty.Close();
}

// The child starts clean even when this program ignores or blocks signals and holds
// descriptors without close-on-exec.
TEST(PtyTest, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const int stray = ::open("/dev/null", O_RDONLY);
  Pty pty = Pty::Start(Options({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  Pty fds = Pty::Start(Options({"/bin/ls", "/proc/self/fd"}));
  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old, nullptr);
  Reader reader(pty);
  Reader fd_reader(fds);
  ASSERT_TRUE(reader.WaitEnd());
  ASSERT_TRUE(fd_reader.WaitEnd());
  for (const char* field : {"SigBlk", "SigIgn"}) {
    EXPECT_EQ(test::OrdinarySignalBits(reader.Output(), field), 0u) << field << " in\n" << reader.Output();
  }
  std::istringstream listed(fd_reader.Output());
  std::string word, all;
  while (listed >> word) all += word + " ";
  EXPECT_EQ(all, "0 1 2 3 ");  // 3: the folder ls itself is listing
}

TEST(PtyTest, FailedStartThrowsAndLeavesNothing) {
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string cause;
  };
  const Case cases[] = {
      {{"/nonexistent/prog"}, "", "exec /nonexistent/prog: No such file or directory"},
      {{"pendrel-no-such-program"}, "", "exec pendrel-no-such-program: No such file or directory"},
      {{"/bin/sh", "-c", "touch started"}, "/nonexistent/dir",
       "chdir /nonexistent/dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    PtyOptions o = Options(c.argv);
    o.cwd = c.cwd;
    try {
      Pty pty = Pty::Start(o);
      ADD_FAILURE() << "started " << c.argv[0];
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to create console process: " + c.cause);
    }
    EXPECT_FALSE(HasZombieChildren()) << c.argv[0];
  }
}

}  // namespace
}  // namespace pendrel::platform
