// The desktop's control of the real relay agent: `pendrel --headless` from a folder of its
// own with `pendrel-agent` beside it, the test relay (tests/peers/relay) on loopback. With
// agentAutoStart on, the agent starts 10 s after the desktop, reaches the relay and then
// the bridge, and outlives the desktop's shut-down; with it off, none starts.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "pendrel-agent/testing/relay_peer.h"
#include "pendrel/platform/detached.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/test_support.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kAutoStartDelay = 10s;
constexpr auto kAgentTimeout = 120s;  // the delay, then the agent's start under sanitizers

class AgentControlE2ETest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.Ready()); }

  void TearDown() override {
    if (desktop_.Valid()) ExpectCleanStop(desktop_);
    // Whatever agent is left is ours to end.
    for (pid_t pid : platform::OwnProcessesRunning({Agent().string()})) ::kill(pid, SIGKILL);
  }

  void Prepare(const common::Json& extra_settings) {
    bin_ = PrivatePrograms(tmp_.Path());
    data_ = tmp_.Path() / "appdata" / "Pendrel";
    fs::create_directories(tmp_.Path() / "tmp");
    test::WriteText(data_ / "agent_token.txt", common::RandomHex(32));
    common::Json settings = {{"bridgePort", FreeLoopbackPort()},
                             {"agentId", "a1"},
                             {"agentKey", "k1"},
                             {"agentAuthUrl", relay_.AuthURL()},
                             {"agentHealthPort", FreeLoopbackPort()},
                             {"agentReconnectDelay", "1s"}};
    settings.update(extra_settings);
    test::WriteText(data_ / "settings.json", common::DumpPretty(settings));
    env_ = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "PENDREL_SETTINGS"},
                   {"APPDATA=" + (tmp_.Path() / "appdata").string(),
                    "TMPDIR=" + (tmp_.Path() / "tmp").string(), "HOME=" + tmp_.Path().string()});
  }

  void StartDesktop() {
    desktop_ = StartPendrel(env_, tmp_.Path(), (bin_ / "pendrel").string());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(desktop_));
  }

  fs::path Agent() const { return bin_ / "pendrel-agent"; }
  std::string AppLog() const { return ReadText(data_ / "logs" / "app.log"); }
  std::string AgentLog() const { return ReadText(data_ / "logs" / "agent.log"); }
  bool AppLogHas(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return AppLog().find(text) != std::string::npos; }, timeout);
  }
  bool AgentLogHas(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return AgentLog().find(text) != std::string::npos; }, timeout);
  }

  TempDir tmp_;
  pagent::testing::RelayPeer relay_;
  fs::path bin_, data_;
  std::vector<std::string> env_;
  platform::Process desktop_;
};

TEST_F(AgentControlE2ETest, AutoStartsAfterTenSecondsAndOutlivesTheDesktop) {
  Prepare({{"agentAutoStart", true}});
  const auto began = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartDesktop());
  ASSERT_TRUE(AppLogHas("[agent] auto-start: found agent at " + Agent().string() + ", will check in 10s", 30s))
      << AppLog();
  ASSERT_TRUE(AgentLogHas("[main] starting pendrel-agent", kAgentTimeout)) << AppLog();
  EXPECT_GE(std::chrono::steady_clock::now() - began, kAutoStartDelay);
  EXPECT_NE(AppLog().find("[agent] auto-started"), std::string::npos) << AppLog();
  const std::string log = AgentLog();
  EXPECT_NE(log.find("===== [agent] start at "), std::string::npos);
  EXPECT_NE(log.find(", exe=" + Agent().string() + ", dir=" + bin_.string() + " ====="), std::string::npos) << log;
  // The relay first, then the desktop's bridge.
  ASSERT_TRUE(AgentLogHas("[pendrel-source] connected to ", kAgentTimeout)) << AgentLog();
  EXPECT_GE(relay_.State()["registrations"].get<int>(), 1);
  std::smatch m;
  const std::string app_log = AppLog();
  ASSERT_TRUE(std::regex_search(app_log, m, std::regex(R"(\[agent\] started pid=(\d+) path=)"))) << app_log;
  const pid_t pid = std::stoi(m[1]);
  EXPECT_EQ(platform::OwnProcessesRunning({Agent().string()}), std::vector<pid_t>{pid});

  // The desktop ends; its agent loses the bridge and goes on.
  ExpectCleanStop(desktop_);
  desktop_ = platform::Process();
  ASSERT_TRUE(AgentLogHas("[pendrel-source] read error", 60s)) << AgentLog();
  EXPECT_EQ(platform::ExecutableOf(pid), Agent().string());
  EXPECT_EQ(AgentLog().find("===== [agent] exited"), std::string::npos);
  EXPECT_EQ(::getsid(pid), pid);  // its own session: no signal to the desktop's group reaches it

  // The test ends it: it closes its relay link in order.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return platform::ExecutableOf(pid).empty(); }, 30s));
  const common::Json codes = relay_.State()["agent_close_codes"];
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 1000);
}

TEST_F(AgentControlE2ETest, AutoStartOffStartsNone) {
  Prepare(common::Json::object());  // agentAutoStart absent
  ASSERT_NO_FATAL_FAILURE(StartDesktop());
  ASSERT_TRUE(AppLogHas("[agent] auto-start: agentAutoStart off, skip", 30s)) << AppLog();
  EXPECT_EQ(AppLog().find("will check in"), std::string::npos);
  ExpectCleanStop(desktop_);
  desktop_ = platform::Process();
  EXPECT_TRUE(platform::OwnProcessesRunning({Agent().string()}).empty());
  EXPECT_FALSE(fs::exists(data_ / "logs" / "agent.log"));
  EXPECT_EQ(relay_.State()["agent_connections"].get<int>(), 0);
}

}  // namespace
}  // namespace pendrel::e2e
