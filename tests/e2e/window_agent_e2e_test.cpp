// The settings page "Agent" in the real window, over the real relay agent and the test
// relay (tests/peers/relay): start shows "运行中" with the fingerprint that
// "/e2e/fingerprint" gives, the log fills, a remote client's first handshake raises the
// notice with its client id and that fingerprint, stop shows "已停止" and writes the exit
// lines; an agent killed from outside leaves its end as the last error; a generated agent
// id is kept by saving, and keys the page does not edit stay.
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/random.h"
#include "pendrel-agent/testing/child.h"
#include "pendrel-agent/testing/relay_peer.h"
#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr auto kAgentTimeout = 120s;  // the agent's start under sanitizers, relay, bridge

class WindowAgentE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    ASSERT_TRUE(relay_.Ready());
    bin_ = PrivatePrograms(temp_.Path());
    health_port_ = FreeLoopbackPort();
    fs::create_directories(DataDir());
    std::ofstream(DataDir() / "agent_token.txt") << common::RandomHex(32);
    Json settings = {{"bridgePort", FreeLoopbackPort()},
                     {"agentAuthUrl", relay_.AuthURL()},
                     {"agentId", "a1"},
                     {"agentKey", "k1"},
                     {"agentHealthPort", health_port_},
                     {"agentReconnectDelay", "1s"},
                     {"agentE2eRequired", true}};
    std::ofstream(DataDir() / "settings.json") << common::DumpPretty(settings);
  }
  std::string Binary() const override { return (bin_ / "pendrel").string(); }

  bool TextIs(const std::string& css, const std::string& want, std::chrono::milliseconds timeout) {
    return WaitForScript("const el = document.querySelector(" + Quoted(css) +
                             "); return el ? el.textContent.trim() : ''",
                         want, timeout);
  }
  std::string TextOf(const std::string& css) {
    return Execute("const el = document.querySelector(" + Quoted(css) + "); return el ? el.textContent : ''")
        .get<std::string>();
  }
  void OpenAgentPage() {
    ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
    ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='agent']"));
  }
  Json StoredSettings() { return common::ParseJson(ReadText(DataDir() / "settings.json")); }
  std::string AgentLog() { return ReadText(DataDir() / "logs" / "agent.log"); }

  pagent::testing::RelayPeer relay_;
  fs::path bin_;
  int health_port_ = 0;
};

TEST_F(WindowAgentE2eTest, StartStopFingerprintNoticeAndRegistration) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(OpenAgentPage());
  ASSERT_TRUE(TextIs("#agent-status", "已停止", kStepTimeout)) << PageText();
  EXPECT_EQ(TextOf("#agent-exe"), (bin_ / "pendrel-agent").string());

  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-start"));
  ASSERT_TRUE(TextIs("#agent-status", "运行中", kAgentTimeout)) << PageText() << "\n" << AgentLog();
  ASSERT_TRUE(WaitForScript("return document.querySelector('#agent-log').textContent.includes('[main] starting pendrel-agent')",
                            true, kStepTimeout))
      << PageText();

  // A remote client's first session: the notice names it and the agent's fingerprint.
  pagent::testing::Child client({platform::FindExecutable("node"), std::string(PEERS_DIR) + "/relay/remote_client.mjs",
                                 "handshake", std::to_string(relay_.Port()), std::to_string(relay_.ControlPort()),
                                 std::to_string(health_port_), "none", "none"},
                                {});
  ASSERT_TRUE(client.WaitExit(kAgentTimeout));
  ASSERT_EQ(client.ExitStatus(), 0) << client.Stdout() << client.Stderr();
  std::smatch m;
  const std::string out = client.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(handshake: ok (\S+) (pndr-[0-9a-f-]+))"))) << out;
  const std::string client_id = m[1], fingerprint = m[2];
  EXPECT_TRUE(TextIs("#agent-fingerprint", fingerprint, kStepTimeout)) << PageText();
  ASSERT_TRUE(TextIs("#agent-notice-client", client_id, kStepTimeout)) << PageText();
  EXPECT_EQ(TextOf("#agent-notice-fingerprint"), fingerprint);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("agent-running.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-notice-close"));
  EXPECT_TRUE(WaitForScript("return document.querySelector('#agent-notice') === null", true, kStepTimeout));

  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-stop"));
  ASSERT_TRUE(TextIs("#agent-status", "已停止", kAgentTimeout)) << PageText();
  // The agent's own last lines (it ended on SIGTERM, in order), then the desktop's.
  EXPECT_TRUE(WaitUntil([&] { return AgentLog().find("err=<nil> =====") != std::string::npos; }, kStepTimeout))
      << AgentLog();
  const std::string log = AgentLog();
  const auto shutting = log.find("[main] received signal terminated, shutting down");
  const auto clean = log.find("[main] exited cleanly");
  const auto exited = log.find("===== [agent] exited pid=");
  EXPECT_TRUE(shutting < clean && clean < exited && exited != std::string::npos) << log;
  EXPECT_EQ(Execute("return document.querySelector('#agent-last-error') === null"), true) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("agent-stopped.png"));

  // Started again and killed from outside: the page says how it ended.
  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-start"));
  ASSERT_TRUE(TextIs("#agent-status", "运行中", kAgentTimeout)) << PageText();
  const pid_t pid = static_cast<pid_t>(std::stol(TextOf("#agent-pid")));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(TextIs("#agent-last-error", "Agent 进程退出: signal: killed", kStepTimeout)) << PageText();
  EXPECT_TRUE(TextIs("#agent-status", "已停止", kStepTimeout)) << PageText();
  EXPECT_NE(AgentLog().find(fmt::format("===== [agent] exited pid={}, lived=", pid)), std::string::npos);

  // A new agent id, saved with the rest of the registration.
  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-generate-id"));
  const std::regex id_form("agt_[0-9a-f]{24}");
  ASSERT_TRUE(WaitUntil([&] {
    return std::regex_match(Execute("return document.querySelector('#agent-id').value").get<std::string>(), id_form);
  }, kStepTimeout));
  const std::string id = Execute("return document.querySelector('#agent-id').value").get<std::string>();
  EXPECT_EQ(Execute("return document.querySelector('#agent-key').type"), "password");
  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-auto-start"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("#agent-save"));
  ASSERT_TRUE(TextIs("#agent-save-note", "已保存，重启 Agent 后生效", kStepTimeout)) << PageText();
  Json stored = StoredSettings();
  EXPECT_EQ(stored.value("agentId", ""), id);
  EXPECT_EQ(stored.value("agentAutoStart", false), true);
  EXPECT_EQ(stored.value("agentKey", ""), "k1");
  EXPECT_EQ(stored["agentE2eRequired"], true);
  // Another page and back: the form reads the stored id.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='about']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='agent']"));
  EXPECT_TRUE(WaitForScript("const el = document.querySelector('#agent-id'); return el ? el.value : ''", id, kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("agent-registration.png"));
}

}  // namespace
}  // namespace pendrel::e2e
