// A session over a tool in a remote pseudo terminal (a real sshd on loopback), driven
// through the manager exactly as a local console.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pendrel/session/manager.h"
#include "pendrel/session/pty.h"
#include "pendrel/sshfs/connection.h"
#include "tests/support/shared_executor.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs root and sshd";
    home_ = std::make_unique<test::PrivateHome>();
    work_ = home_->Root() / "remote";
    fs::create_directories(work_);
    sshd_ = std::make_unique<test::SshdFixture>(home_->Root() / "sshd");
    sshd_->TrustIn(home_->Home());
    sshd_->AddClientKey(home_->Home() / ".ssh" / "id_ed25519");
    mgr_ = std::make_unique<Manager>(test::SharedExecutor(),
                                     [this](const std::string&, const std::string& text) {
                                       std::lock_guard lock(mu_);
                                       output_ += text;
                                     });
  }

  // The shell started remotely in work_, handed to the manager as topic "t".
  void StartShell() {
    sshfs::ConnectLimits limits;
    limits.pty_ready = 30s;  // a login shell under a sanitizer build on a loaded machine
    auto conn = sshfs::Connection::NewConnection(
        sshfs::ParseRemotePath(sshd_->Url("root", work_.string())), limits);
    const std::string cmd = conn->PrepareLaunchCommand(
        sshfs::RemoteOS::kLinux, work_.string(), {{"PN_REMOTE", "yes"}}, "stty sane",
        "/bin/bash", {"--norc", "--noprofile"});
    auto console = newRemotePTY(conn, conn->ExecRemotePTYStream(cmd), 220, 50);
    mgr_->StartOnConsole("t", work_.string(), "Bash", std::move(console), cmd, nullptr, {});
  }
  bool OutputHas(const std::string& text) {
    return PollUntil([&] {
      std::lock_guard lock(mu_);
      return output_.find(text) != std::string::npos;
    });
  }
  // The remote shell's process, as its pid file names it.
  fs::path ShellProc() {
    std::string pid;
    PollUntil([&] { return !(pid = test::ReadText(work_ / "shell.pid")).empty(); });
    return "/proc/" + pid.substr(0, pid.find('\n'));
  }

  std::unique_ptr<test::PrivateHome> home_;
  std::unique_ptr<test::SshdFixture> sshd_;
  fs::path work_;
  std::mutex mu_;
  std::string output_;  // guarded by mu_
  // Last, so it goes first: its read loop writes into output_ until it is destroyed.
  std::unique_ptr<Manager> mgr_;
};

TEST_F(RemoteSession, InputResizeAndStopReachTheRemoteTool) {
  StartShell();
  mgr_->WriteInput("t", "echo $$ > shell.pid; echo init-$(stty size | tr ' ' x)-$PN_REMOTE\r");
  EXPECT_TRUE(OutputHas("init-50x220-yes"));
  mgr_->Resize("t", 101, 33);
  mgr_->WriteInput("t", "echo size-$(stty size | tr ' ' x)\r");
  EXPECT_TRUE(OutputHas("size-33x101"));
  const fs::path proc = ShellProc();
  ASSERT_TRUE(fs::exists(proc));
  mgr_->Stop("t");
  EXPECT_FALSE(mgr_->IsRunning("t"));
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(proc); })) << proc << " outlived the stop";
}

TEST_F(RemoteSession, ToolThatExitsEndsTheSession) {
  StartShell();
  mgr_->WriteInput("t", "echo $$ > shell.pid; exit 3\r");
  EXPECT_TRUE(PollUntil([&] { return mgr_->GetState("t") == SessionState::kStopped; }));
  EXPECT_FALSE(mgr_->IsRunning("t"));
  const fs::path proc = ShellProc();
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(proc); }));
}

}  // namespace
}  // namespace pendrel::session
