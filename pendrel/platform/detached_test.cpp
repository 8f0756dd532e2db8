#include "pendrel/platform/detached.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kDeadline = 10s;

class DetachedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pendrel-detached-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A shell script's body as a file of its own, so processes running it can be told apart.
  std::shared_ptr<DetachedProcess> Start(const std::string& script, int out_fd = -1) {
    return SpawnDetachedSession({{"/bin/sh", "-c", script}, dir_.string(), out_fd});
  }
  fs::path dir_;
};

TEST_F(DetachedTest, RunsInItsOwnSessionWithOutputOnTheGivenFile) {
  const fs::path log = dir_ / "out.log";
  common::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.Valid());
  auto child = Start("echo out; echo err >&2; pwd; read x || echo no-input; exit 3", fd.Get());
  const std::optional<ExitStatus> end = child->Wait(std::stop_token());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 3);
  EXPECT_FALSE(child->Alive());
  EXPECT_EQ(test::ReadText(log), "out\nerr\n" + dir_.string() + "\nno-input\n");
}

TEST_F(DetachedTest, OwnSessionAndGroup) {
  auto child = Start("exec sleep 30");
  EXPECT_EQ(::getsid(child->Pid()), child->Pid());
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());
  EXPECT_NE(::getsid(child->Pid()), ::getsid(0));
  child->Terminate(3s);
}

TEST_F(DetachedTest, AWaitStoppedLeavesTheChildRunning) {
  auto child = Start("exec sleep 30");
  std::stop_source stop;
  std::optional<ExitStatus> end{ExitStatus{}};
  std::jthread waiter([&] { end = child->Wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(end.has_value());
  EXPECT_TRUE(child->Alive());
  const ExitStatus stopped = child->Terminate(3s);
  EXPECT_EQ(stopped.signal, SIGTERM);
}

TEST_F(DetachedTest, TerminateKillsAChildThatIgnoresSigterm) {
  const fs::path ready = dir_ / "ready";
  auto child = Start("trap '' TERM; : > ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(ready); }, kDeadline));
  std::optional<ExitStatus> seen_by_waiter;
  std::jthread waiter([&] { seen_by_waiter = child->Wait(std::stop_token()); });
  const ExitStatus end = child->Terminate(200ms);
  waiter.join();
  EXPECT_EQ(end.signal, SIGKILL);
  ASSERT_TRUE(seen_by_waiter.has_value());
  EXPECT_EQ(seen_by_waiter->signal, SIGKILL);
  // Stopping an ended child again is no error.
  EXPECT_EQ(child->Terminate(200ms).signal, SIGKILL);
}

TEST_F(DetachedTest, ExecAndChdirFailuresAreThrown) {
  EXPECT_THAT(test::ErrorOf([&] { (void)SpawnDetachedSession({{(dir_ / "none").string()}, "", -1}); }),
              HasSubstr("启动 " + (dir_ / "none").string() + " 失败"));
  EXPECT_THAT(test::ErrorOf([&] { (void)SpawnDetachedSession({{"/bin/true"}, (dir_ / "no-dir").string(), -1}); }),
              HasSubstr("无法进入工作文件夹"));
}

TEST_F(DetachedTest, FindsAndStopsOwnProcessesByProgramFile) {
  // A copy of sleep: only processes running this very file count, not other sleeps.
  const fs::path mine = dir_ / "mysleep";
  fs::copy_file("/bin/sleep", mine);
  auto other = SpawnDetachedSession({{"/bin/sleep", "30"}, "", -1});
  auto a = SpawnDetachedSession({{mine.string(), "30"}, "", -1});
  auto b = SpawnDetachedSession({{mine.string(), "31"}, "", -1});
  const std::vector<std::string> files = {(dir_ / "." / "mysleep").string(), "/no/such/file"};
  std::vector<pid_t> want = {a->Pid(), b->Pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(OwnProcessesRunning(files), want);
  EXPECT_EQ(ExecutableOf(a->Pid()), mine.string());

  TerminateOwnProcess(a->Pid(), files, 3s);
  EXPECT_EQ(a->Wait(std::stop_token())->signal, SIGTERM);
  // A process that runs another program is refused, and left alone.
  EXPECT_THROW(TerminateOwnProcess(other->Pid(), files, 3s), OpenFailed);
  EXPECT_TRUE(other->Alive());
  // An ended one (its pid not yet reused) cannot be opened as such either.
  EXPECT_THROW(TerminateOwnProcess(a->Pid(), files, 3s), OpenFailed);
  EXPECT_EQ(OwnProcessesRunning(files), std::vector<pid_t>{b->Pid()});
  b->Terminate(3s);
  other->Terminate(3s);
  EXPECT_TRUE(OwnProcessesRunning(files).empty());
}

TEST_F(DetachedTest, SeesAnEstablishedLoopbackConnection) {
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  EXPECT_FALSE(ConnectedToLoopbackPort(::getpid(), port));

  common::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(ConnectedToLoopbackPort(::getpid(), port));
  EXPECT_FALSE(ConnectedToLoopbackPort(::getpid(), port == 65535 ? 1 : port + 1));
  client.Reset();
  EXPECT_TRUE(test::Eventually([&] { return !ConnectedToLoopbackPort(::getpid(), port); }, kDeadline));
}

}  // namespace
}  // namespace pendrel::platform
