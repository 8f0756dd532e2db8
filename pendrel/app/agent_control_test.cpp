#include "pendrel/app/agent_control.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/executor.h"
#include "common/log.h"
#include "pendrel/platform/detached.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kDeadline = 20s;

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A stand-in agent beside a desktop that is not there: bin/ is the desktop's folder, work/
// its working folder, data/logs the log folder.
class AgentControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"bin", "work", "data/logs"}) fs::create_directories(home_.Root() / sub);
    control_ = Make();
  }
  void TearDown() override {
    try {
      control_->Stop();
    } catch (const std::exception&) {
    }
    control_->Shutdown();
    exec_.Close(5s);
  }
  std::shared_ptr<AgentControl> Make() {
    return std::make_shared<AgentControl>(AgentControl::Deps{
        .exec = exec_,
        .self_dir = Bin().string(),
        .work_dir = Work().string(),
        .data_dir = Data().string(),
        .log_dir = (Data() / "logs").string(),
        .auto_start_setting = [this] { return auto_start_; },
        .log_file_setting = [this] { return log_setting_; },
        .client_count = [this] { return clients_; },
        .bridge_port = [] { return 0; },
    });
  }
  fs::path Bin() const { return home_.Root() / "bin"; }
  fs::path Work() const { return home_.Root() / "work"; }
  fs::path Data() const { return home_.Root() / "data"; }
  fs::path Capture() const { return Data() / "logs" / "agent.log"; }
  std::string Log() const { return test::ReadText(Capture()); }
  // A shell script as the agent.
  void Script(const fs::path& file, const std::string& body) {
    test::WriteText(file, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  bool LogHas(const std::string& text) {
    return test::Eventually([&] { return Log().find(text) != std::string::npos; }, kDeadline);
  }

  test::PrivateHome home_;
  common::Executor exec_;
  bool auto_start_ = false;
  std::string log_setting_;
  int clients_ = 0;
  std::shared_ptr<AgentControl> control_;
};

TEST_F(AgentControlTest, LooksBesideTheDesktopThenInTheWorkingFolder) {
  const std::string arch_name = AgentExeNames()[0];
  EXPECT_THAT(arch_name, StartsWith("pendrel-agent-linux-"));
  struct Case {
    std::vector<fs::path> present;
    fs::path want;
  };
  const Case cases[] = {
      {{Work() / "releases/linux/pendrel-agent"}, Work() / "releases/linux/pendrel-agent"},
      {{Work() / "pendrel-agent", Work() / "releases/linux" / arch_name}, Work() / "releases/linux" / arch_name},
      {{Work() / arch_name, Bin() / "pendrel-agent"}, Bin() / "pendrel-agent"},
      {{Bin() / "pendrel-agent", Bin() / arch_name}, Bin() / arch_name},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(Work(), ec);
    fs::remove_all(Bin(), ec);
    for (const auto& p : c.present) Script(p, "pwd; exec sleep 30");
    EXPECT_EQ(control_->ExePath(), c.want.string());
  }
  // The start uses the file's own folder as working folder.
  fs::remove_all(Bin());
  fs::remove_all(Work());
  Script(Work() / "releases/linux/pendrel-agent", "pwd; exec sleep 30");
  control_->Start();
  EXPECT_TRUE(LogHas("\n" + (Work() / "releases/linux").string() + "\n")) << Log();
}

TEST_F(AgentControlTest, NotInstalledNamesEveryPlaceSearched) {
  EXPECT_EQ(control_->ExePath(), "");
  EXPECT_EQ(control_->Status(), "not_installed");
  EXPECT_EQ(control_->Toggle(), "Agent 未安装");
  std::string joined;
  for (const auto& p : AgentExeCandidates(Bin().string(), Work().string())) {
    joined += (joined.empty() ? "" : "、") + p;
  }
  EXPECT_EQ(test::ErrorOf([&] { control_->Start(); }), "Agent 未安装（" + joined + " 不存在）");
  EXPECT_EQ(control_->Details().status, "not_installed");
  EXPECT_FALSE(fs::exists(Capture()));
}

TEST_F(AgentControlTest, AFailedStartIsTheLastError) {
  test::WriteText(Bin() / "pendrel-agent", "not a program");  // there, but not executable
  const std::string error = test::ErrorOf([&] { control_->Start(); });
  EXPECT_THAT(error, StartsWith("启动 Agent 失败: 启动 " + (Bin() / "pendrel-agent").string() + " 失败: "));
  const AgentDetails d = control_->Details();
  EXPECT_EQ(d.lastError, error);
  EXPECT_EQ(d.status, "stopped");
  EXPECT_TRUE(d.startedAt.empty());
  EXPECT_EQ(control_->Toggle(), "启动失败: " + error);
}

TEST_F(AgentControlTest, StartCapturesOutputAndStopWritesTheExitLine) {
  Script(Bin() / "pendrel-agent", "echo agent-banner; echo to-stderr >&2; exec sleep 30");
  clients_ = 1;  // a pendrel-cli on the bridge is no agent
  EXPECT_EQ(control_->Status(), "stopped");
  control_->Start();
  ASSERT_TRUE(LogHas("to-stderr\n")) << Log();
  EXPECT_THAT(Log(), MatchesRegex("\n===== \\[agent\\] start at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}, exe=" +
                                  (Bin() / "pendrel-agent").string() + ", dir=" + Bin().string() +
                                  " =====\nagent-banner\nto-stderr\n"));
  AgentDetails d = control_->Details();
  EXPECT_EQ(d.status, "starting");  // alive, not on the bridge
  EXPECT_TRUE(d.managed);
  EXPECT_GT(d.pid, 0);
  EXPECT_EQ(d.connectedCount, 1);
  EXPECT_FALSE(d.startedAt.empty());
  EXPECT_EQ(d.logPath, Capture().string());
  EXPECT_EQ(control_->Status(), "running");
  // A second start while it runs starts nothing.
  control_->Start();
  EXPECT_EQ(control_->Details().pid, d.pid);
  EXPECT_EQ(CountOf(Log(), "===== [agent] start at"), 1);

  EXPECT_EQ(control_->Toggle(), "Agent 已停止");
  EXPECT_TRUE(LogHas(fmt::format("===== [agent] exited pid={}, lived=", d.pid))) << Log();
  EXPECT_TRUE(LogHas("err=signal: terminated =====\n")) << Log();
  d = control_->Details();
  EXPECT_EQ(d.status, "stopped");
  EXPECT_FALSE(d.managed);
  EXPECT_EQ(d.lastError, "");
  EXPECT_FALSE(d.startedAt.empty());  // kept after the end
}

TEST_F(AgentControlTest, AnExitOfItsOwnIsRecorded) {
  struct Case {
    std::string body, last_error, exit_err;
  };
  const Case cases[] = {
      {"exit 3", "Agent 进程退出: exit status 3", "err=exit status 3"},
      {"kill -KILL $$", "Agent 进程退出: signal: killed", "err=signal: killed"},
      {"exit 0", "", "err=<nil>"},
  };
  for (const Case& c : cases) {
    Script(Bin() / "pendrel-agent", c.body);
    fs::remove(Capture());
    control_->Start();
    ASSERT_TRUE(LogHas(c.exit_err + " =====\n")) << Log();
    EXPECT_TRUE(test::Eventually([&] { return control_->Details().lastError == c.last_error; }, kDeadline))
        << c.body << ": " << control_->Details().lastError;
    EXPECT_EQ(control_->Status(), "stopped");
  }
}

TEST_F(AgentControlTest, AStartEmptiesACaptureFileBeyondOneMebibyte) {
  Script(Bin() / "pendrel-agent", "exit 0");
  for (std::uintmax_t size : {AgentControl::kLogCutBytes + 1, AgentControl::kLogCutBytes}) {
    test::WriteText(Capture(), std::string(size, 'x'));
    control_->Start();
    ASSERT_TRUE(LogHas("err=<nil> =====\n"));
    const std::string log = Log();
    if (size > AgentControl::kLogCutBytes) {
      EXPECT_THAT(log, StartsWith("\n===== [agent] start at")) << size;
    } else {
      EXPECT_EQ(log.substr(0, size), std::string(size, 'x'));
      EXPECT_EQ(log.substr(size, 23), "\n===== [agent] start at");
    }
  }
}

TEST_F(AgentControlTest, OutputShowsTheNewestLinesOfAtMostTheWindow) {
  // Lines of 100 bytes: "line NNNNN" padded, 2000 of them.
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    std::string line = fmt::format("line {:05d} ", i);
    text += line + std::string(99 - line.size(), '.') + "\n";
  }
  test::WriteText(Capture(), text);
  const std::string last = text.substr(text.size() - 131072);
  const std::string want = "…（仅显示最近日志）\n" + last.substr(last.find('\n') + 1);
  EXPECT_EQ(control_->Output(0), want);
  EXPECT_EQ(control_->Output(600000), want);
  EXPECT_EQ(control_->Output(131072), want);
  EXPECT_EQ(control_->Output(300000), text);  // the whole file fits: no note
  fs::remove(Capture());
  EXPECT_EQ(control_->Output(131072), "");
}

TEST_F(AgentControlTest, TheNewestLogIsShown) {
  test::ScopedEnv env({"APPDATA", "XDG_CONFIG_HOME"});
  env.Unset("APPDATA");  // "%APPDATA%" is then the roaming base
  env.Set("XDG_CONFIG_HOME", (home_.Root() / "roaming").string());
  const fs::path roaming = home_.Root() / "roaming" / "Pendrel" / "agent.log";
  const fs::path self_log = Data() / "agent-self.log";
  const fs::path data_log = Data() / "agent.log";
  EXPECT_EQ(control_->CurrentLogPath(), Capture().string());  // none exists yet
  const auto base = fs::file_time_type::clock::now() - 1h;
  auto write = [&](const fs::path& p, std::chrono::minutes age) {
    test::WriteText(p, p.string());
    fs::last_write_time(p, base - age);
  };
  write(Capture(), 40min);
  write(self_log, 30min);
  write(data_log, 20min);
  write(roaming, 10min);
  log_setting_ = "relative/agent.log";
  EXPECT_EQ(control_->CurrentLogPath(), data_log.string());
  log_setting_ = "%APPDATA%/Pendrel/./agent.log";
  EXPECT_EQ(control_->CurrentLogPath(), roaming.string());
  EXPECT_EQ(control_->Output(0), roaming.string());
  // A tie goes to the earlier candidate; a folder never counts.
  fs::last_write_time(Capture(), fs::last_write_time(roaming));
  EXPECT_EQ(control_->CurrentLogPath(), Capture().string());
  fs::remove(Capture());
  fs::create_directories(Capture());
  EXPECT_EQ(control_->CurrentLogPath(), roaming.string());
}

TEST(AgentLogSetting, Expansion) {
  test::ScopedEnv env({"APPDATA", "LOCALAPPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "HOME", "PN_X"});
  env.Set("HOME", "/h");
  env.Set("PN_X", "x");
  env.Unset("LOCALAPPDATA");
  env.Unset("USERPROFILE");
  env.Unset("XDG_CONFIG_HOME");
  struct Case {
    std::string setting, want;
    const char* appdata;
  };
  const Case cases[] = {
      {"%APPDATA%/Pendrel/agent.log", "/r/Pendrel/agent.log", "/r"},
      {"%APPDATA%/Pendrel/agent.log", "/h/.config/Pendrel/agent.log", nullptr},
      {"$HOME/a/../b.log", "/h/b.log", "/r"},
      {"${HOME}/logs/", "/h/logs", "/r"},
      {"/v/$PN_X-${PN_X}/%LOCALAPPDATA%%USERPROFILE%y.log", "/v/x-x/y.log", "/r"},
      {"/cost$/$", "/cost$/$", "/r"},
      {"logs/agent.log", "", "/r"},
      {"%USERPROFILE%", "", "/r"},
      {"", "", "/r"},
  };
  for (const Case& c : cases) {
    c.appdata ? env.Set("APPDATA", c.appdata) : env.Unset("APPDATA");
    EXPECT_EQ(ExpandAgentLogSetting(c.setting), c.want) << c.setting;
  }
}

TEST_F(AgentControlTest, AnAgentStartedElsewhereCountsAndIsStopped) {
  // A copy of sleep as the agent: found by the file it runs.
  fs::copy_file("/bin/sleep", Bin() / "pendrel-agent");
  auto outside = platform::SpawnDetachedSession({{(Bin() / "pendrel-agent").string(), "30"}, "", -1});
  AgentDetails d = control_->Details();
  EXPECT_EQ(d.status, "starting");
  EXPECT_FALSE(d.managed);
  EXPECT_EQ(d.pid, outside->Pid());
  EXPECT_EQ(d.pids, std::vector<int>{outside->Pid()});
  EXPECT_EQ(control_->Status(), "running");
  control_->Start();  // starts no second one
  EXPECT_EQ(control_->Details().pids, std::vector<int>{outside->Pid()});
  EXPECT_FALSE(fs::exists(Capture()));

  control_->Stop();
  EXPECT_EQ(outside->Wait(std::stop_token())->signal, SIGTERM);
  d = control_->Details();
  EXPECT_EQ(d.status, "stopped");
  EXPECT_EQ(d.pids, std::nullopt);
  EXPECT_EQ(common::Json(d)["pids"], nullptr);
  control_->Stop();  // nothing to stop is no error
}

TEST_F(AgentControlTest, AutoStartFollowsTheSetting) {
  Script(Bin() / "pendrel-agent", "echo auto; exec sleep 30");
  test::CapturedLog log;
  control_->SetAutoStartDelay(50ms);
  control_->AutoStart();  // off: it says so and plans nothing
  EXPECT_THAT(log.Text(), HasSubstr("[agent] auto-start: agentAutoStart off, skip"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("will check")));
  auto_start_ = true;
  control_->AutoStart();
  EXPECT_THAT(log.Text(), HasSubstr("[agent] auto-start: found agent at " + (Bin() / "pendrel-agent").string() +
                                    ", will check in 50ms"));
  ASSERT_TRUE(LogHas("auto\n")) << Log();
  EXPECT_TRUE(test::Eventually([&] { return log.Text().find("[agent] auto-started") != std::string::npos; }, kDeadline));
  EXPECT_EQ(control_->Status(), "running");
  // A second automatic start finds it running.
  control_->AutoStart();
  EXPECT_TRUE(test::Eventually(
      [&] { return log.Text().find("[agent] already running, skip auto-start") != std::string::npos; }, kDeadline));
  EXPECT_EQ(CountOf(Log(), "===== [agent] start at"), 1);
}

TEST(AgentID, TwelveRandomBytesInHex) {
  const std::string a = NewAgentID();
  EXPECT_THAT(a, MatchesRegex("agt_[0-9a-f]{24}"));
  EXPECT_NE(a, NewAgentID());
}

}  // namespace
}  // namespace pendrel::app
