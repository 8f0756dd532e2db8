// The relay agent on the real programs: `pendrel --headless`, `pendrel-agent`, the test
// relay and independent remote clients on @noble (tests/peers/relay), all on loopback.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "pendrel-agent/testing/child.h"
#include "pendrel-agent/testing/relay_peer.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAcpTopic = "7b0c4a52-1d2e-4f60-9a8b-0c1d2e3f4a5b";
constexpr const char* kCliTopic = "3e5f7a9b-2c4d-4e6f-8a0b-1c2d3e4f5a6b";

class AgentE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Ready());
    node_ = platform::FindExecutable("node");
    data_ = tmp_.Path() / "appdata" / "Pendrel";
    const fs::path work = tmp_.Path() / "work";
    fs::create_directories(work / "acp");
    fs::create_directories(work / "cli");
    fs::create_directories(tmp_.Path() / "tmp");
    bridge_port_ = FreeLoopbackPort();
    health_port_ = FreeLoopbackPort();
    test::WriteText(data_ / "agent_token.txt", common::RandomHex(32));
    common::Json bash = {{"id", "bash"}, {"name", "Bash"}, {"command", "/bin/bash"},
                         {"args", {"--norc", "--noprofile"}}, {"enabled", true}};
    common::Json settings = {{"bridgePort", bridge_port_},
                             {"agentId", "a1"},
                             {"agentKey", "k1"},
                             {"agentAuthUrl", relay_.AuthURL()},
                             {"agentHealthPort", health_port_},
                             {"agentReconnectDelay", "1s"},
                             {"tools", {bash, SdkAgentTool(node_)}}};
    test::WriteText(data_ / "settings.json", common::DumpPretty(settings));
    common::Json topics = common::Json::array(
        {TopicRecord(kAcpTopic, "remote-acp", work / "acp", "sdk-agent", "acp"),
         TopicRecord(kCliTopic, "remote-cli", work / "cli", "bash", "cli")});
    test::WriteText(data_ / "topics.json", common::DumpPretty(topics));
    env_ = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "PENDREL_SETTINGS"},
                   {"APPDATA=" + (tmp_.Path() / "appdata").string(),
                    "TMPDIR=" + (tmp_.Path() / "tmp").string(), "HOME=" + tmp_.Path().string(),
                    "PS1=$ "});
    StartDesktop();
    StartAgent();
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      ASSERT_TRUE(agent_->WaitExit(60s));
      EXPECT_EQ(agent_->ExitStatus(), 0) << agent_->Stderr();
      const common::Json codes = relay_.State()["agent_close_codes"];
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back(), 1000);
    }
    if (desktop_.Valid()) ExpectCleanStop(desktop_);
  }

  void StartDesktop() {
    desktop_ = StartPendrel(env_, tmp_.Path());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(desktop_));
  }

  void StartAgent() {
    std::vector<std::string> extra;
    for (const auto& e : env_) extra.push_back(e);  // they replace the test's own
    agent_ = std::make_unique<pagent::testing::Child>(pagent::testing::AgentArgv(), extra);
    ASSERT_TRUE(agent_->WaitFor("[pendrel-source] connected to ", 120s)) << agent_->Stderr();
  }

  void RunScenario(const std::string& name, const std::vector<std::string>& env = {}) {
    pagent::testing::Child client(
        {node_, std::string(PEERS_DIR) + "/relay/remote_client.mjs", name,
         std::to_string(relay_.Port()), std::to_string(relay_.ControlPort()),
         std::to_string(health_port_), kAcpTopic, kCliTopic},
        env);
    ASSERT_TRUE(client.WaitExit(600s));
    EXPECT_EQ(client.ExitStatus(), 0) << client.Stdout() << client.Stderr() << "\nagent:\n"
                                      << agent_->Stderr();
    EXPECT_NE(client.Stdout().find(name + ": ok"), std::string::npos) << client.Stdout();
  }

  TempDir tmp_;
  pagent::testing::RelayPeer relay_;
  std::string node_;
  fs::path data_;
  int bridge_port_ = 0;
  int health_port_ = 0;
  std::vector<std::string> env_;
  platform::Process desktop_;
  std::unique_ptr<pagent::testing::Child> agent_;
};

TEST_F(AgentE2ETest, AcpPromptStreamsToBothClients) { RunScenario("acp"); }

TEST_F(AgentE2ETest, TerminalTopicEchoes) {
  RunScenario("terminal");
  // The first session announced the fingerprint to the desktop once and remembered it.
  const std::string log = agent_->Stderr();
  EXPECT_EQ(CountOf(log, "fingerprint toast emitted"), 1) << log;
  const fs::path state = data_ / "agent_toast_shown.json";
  const std::string text = ReadText(state);
  const std::size_t at = log.find("E2E fingerprint: ");
  ASSERT_NE(at, std::string::npos);
  const std::string fingerprint = log.substr(at + 17, 24);
  EXPECT_EQ(text, "[\"" + fingerprint + "\"]");
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgentE2ETest, HistoryWindowsQuestionsAndSearch) { RunScenario("history"); }

TEST_F(AgentE2ETest, FilesOfTheTopicAndUploads) {
  const std::string hello = "remote file ✓\n";
  test::WriteText(tmp_.Path() / "work" / "acp" / "hello.txt", hello);
  test::WriteText(tmp_.Path() / "work" / "cli" / "secret.txt", "not for remote eyes");
  RunScenario("files", {"HELLO_TEXT=" + hello});
  // Only the two accepted uploads, in the private temporary folder.
  const fs::path folder = tmp_.Path() / "tmp" / ("pendrel-" + std::to_string(::getuid())) / "pendrel-remote-uploads";
  ASSERT_TRUE(fs::is_directory(folder)) << agent_->Stderr();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u) << agent_->Stderr();
  EXPECT_TRUE(names[0].ends_with("_big.bin")) << names[0];
  EXPECT_TRUE(names[1].ends_with("_x.png")) << names[1];
  EXPECT_EQ(fs::file_size(folder / names[0]), std::uintmax_t{10} << 20);
  EXPECT_NE(agent_->Stderr().find("[bridge] file_upload: saved ../../x.png (3 bytes) -> " + (folder / names[1]).string()),
            std::string::npos);
}

TEST_F(AgentE2ETest, BadInputIsRefusedAndNothingLost) { RunScenario("bad"); }

TEST_F(AgentE2ETest, HelloLimits) { RunScenario("limits"); }

TEST_F(AgentE2ETest, SurvivesDesktopAndRelayRestarts) {
  // Two sessions are up when the desktop goes away and comes back: the agent reconnects,
  // both clients get a fresh topics_sync and the next prompt is answered at both.
  pagent::testing::Child client(
      {node_, std::string(PEERS_DIR) + "/relay/remote_client.mjs", "restart",
       std::to_string(relay_.Port()), std::to_string(relay_.ControlPort()),
       std::to_string(health_port_), kAcpTopic, kCliTopic},
      {});
  ASSERT_TRUE(client.WaitForOut("restart: ready", 120s)) << client.Stdout() << client.Stderr();
  ExpectCleanStop(desktop_);
  desktop_ = platform::Process();
  ASSERT_TRUE(agent_->WaitFor("[pendrel-source] read error", 60s)) << agent_->Stderr();
  for (const char* id : {"restart-a", "restart-b"}) {
    const common::Json sent =
        relay_.Control({{"op", "send_client"}, {"client", id}, {"message", {{"type", "test_marker"}}}});
    ASSERT_TRUE(sent["sent"].get<bool>()) << id;
  }
  StartDesktop();
  ASSERT_TRUE(agent_->WaitFor("[pendrel-source] reconnected to ", 120s)) << agent_->Stderr();
  ASSERT_TRUE(client.WaitExit(600s));
  EXPECT_EQ(client.ExitStatus(), 0) << client.Stdout() << client.Stderr() << "\nagent:\n" << agent_->Stderr();
  EXPECT_NE(client.Stdout().find("restart: ok"), std::string::npos) << client.Stdout();
  EXPECT_NE(agent_->Stderr().find("reconnected: topics_sync refreshed (2 topics)"), std::string::npos)
      << agent_->Stderr();
  // The relay drops the agent: it logs in again and registers anew.
  const int before = relay_.State()["agent_connections"].get<int>();
  relay_.Control({{"op", "drop_agent"}});
  ASSERT_TRUE(test::Eventually([&] { return relay_.State()["agent_connections"].get<int>() > before; }, 60s));
  RunScenario("terminal");
}

}  // namespace
}  // namespace pendrel::e2e
