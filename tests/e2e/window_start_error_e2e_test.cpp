// A tool whose program is not installed, in the real window: the start of its terminal
// topic and of its agent-protocol topic fails, and each view shows why beside its start
// button, naming the missing command and the PATH that was searched. Terminal topics on
// SSH hosts that cannot be used (unknown host key, refused login, nothing listening) show
// the connection's error the same way.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/sshd_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTerminalTopic = "缺命令的终端";
constexpr const char* kAgentTopic = "缺命令的代理";
constexpr const char* kMissing = "pendrel-no-such-tool";
constexpr auto kStartTimeout = 20s;  // program and page under sanitizers

// The start error's text and whether the start button follows it, or null while there is
// none.
std::string StartErrorScript(const std::string& error_css, const std::string& button_css) {
  return "const e = document.querySelector('" + error_css +
         "'); if (!e) return null;"
         "return {text: e.textContent, beside: e.nextElementSibling === document.querySelector('" +
         button_css + "')};";
}

class WindowStartErrorE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(temp_.Path() / "work-cli");
    fs::create_directories(temp_.Path() / "work-acp");
    Json tool = {{"id", "missing"},     {"kind", "other"},        {"name", "Missing"},
                 {"command", kMissing}, {"acpCommand", kMissing}, {"acpArgs", Json::array()},
                 {"enabled", true}};
    WriteSettings(Json::array({tool}));
    Json topics = Json::array({TopicRecord("0a1b2c3d-0000-4000-8000-000000000001", kTerminalTopic,
                                           temp_.Path() / "work-cli", "missing", "cli"),
                               TopicRecord("0a1b2c3d-0000-4000-8000-000000000002", kAgentTopic,
                                           temp_.Path() / "work-acp", "missing", "acp")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  void OpenTopic(const std::string& name) {
    const std::string rows = "[...document.querySelectorAll('.sidebar .topic-name')]";
    ASSERT_TRUE(WaitForScript("return " + rows + ".some((e) => e.textContent === '" + name + "')",
                              true, kWindowTimeout))
        << "the sidebar does not list " << name;
    Execute(rows + ".find((e) => e.textContent === '" + name + "').click(); return true;");
  }

  // Waits for the view's start error; returns its text ("" when none came).
  std::string WaitStartError(const std::string& error_css, const std::string& button_css) {
    Json found;
    WaitUntil(
        [&] {
          try {
            found = Execute(StartErrorScript(error_css, button_css));
          } catch (const std::exception&) {
            found = nullptr;
          }
          return found.is_object();
        },
        kStartTimeout);
    if (!found.is_object()) return "";
    EXPECT_TRUE(found.value("beside", false)) << "the error is not beside the start button";
    return found.value("text", "");
  }
};

TEST_F(WindowStartErrorE2eTest, StartErrorNamesTheMissingCommandBesideTheStartButton) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  const std::string not_found = std::string("找不到命令 \"") + kMissing + "\"（已在 PATH 中查找: ";
  const std::string advice = "）。请安装它，或在工具设置中修改命令。";

  ASSERT_NO_FATAL_FAILURE(OpenTopic(kTerminalTopic));
  ASSERT_TRUE(
      WaitForScript("return document.querySelector('[data-testid=terminal-start]') !== null", true,
                    kStartTimeout));
  Execute("document.querySelector('[data-testid=terminal-start]').click(); return true;");
  const std::string terminal =
      WaitStartError("[data-testid=terminal-start-error]", "[data-testid=terminal-start]");
  EXPECT_TRUE(terminal.starts_with("启动 Missing 失败: ")) << terminal;
  EXPECT_NE(terminal.find(not_found), std::string::npos) << terminal;
  EXPECT_TRUE(terminal.ends_with(advice)) << terminal;
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("terminal-start-error.png"));

  // The agent view starts its agent when it opens.
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kAgentTopic));
  const std::string agent = WaitStartError(".conv-start-error", ".conv-start");
  EXPECT_TRUE(
      agent.starts_with(std::string("启动代理失败：启动 ") + kMissing + " 失败: " + not_found))
      << agent;
  EXPECT_TRUE(agent.ends_with(advice)) << agent;
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("conversation-start-error.png"));
}

// Agent-protocol topics on SSH hosts that refuse the connection: the view shows the
// failed step and the connection's own reason (unknown host key with its fingerprint,
// refused authentication, nothing listening).
class WindowSshAgentStartErrorE2eTest : public WindowStartErrorE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    sshd_ = std::make_unique<test::SshdFixture>(temp_.Path() / "sshd");
    // Trusted, and no client key: the login is refused. The test changes the trusted key
    // before it opens the host-key topic.
    sshd_->TrustIn(temp_.Path() / "home");
    const std::string port = std::to_string(sshd_->Port());
    closed_port_ = FreeLoopbackPort();
    Json tool = {{"id", "agent"},       {"kind", "other"},          {"name", "Agent"},
                 {"command", "unused"}, {"acpCommand", "unused"}, {"acpArgs", Json::array()},
                 {"enabled", true}};
    WriteSettings(Json::array({tool}));
    const struct {
      const char* name;
      std::string url;
    } topics[] = {
        {"认证", "ssh://root@127.0.0.1:" + port + "/srv"},
        {"主机密钥", "ssh://root@127.0.0.1:" + port + "/srv/other"},
        {"不可达", "ssh://root@127.0.0.1:" + std::to_string(closed_port_) + "/srv"},
    };
    Json rows = Json::array();
    int n = 0;
    for (const auto& t : topics) {
      rows.push_back(TopicRecord("0a1b2c3d-0000-4000-8000-00000000010" + std::to_string(++n),
                                 t.name, t.url, "agent", "acp"));
    }
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(rows);
  }
  std::unique_ptr<test::SshdFixture> sshd_;
  int closed_port_ = 0;
};

TEST_F(WindowSshAgentStartErrorE2eTest, ConnectionErrorsShowInTheAgentView) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  const std::string prefix = "启动代理失败：SSH 远端 OS 探测失败: SSH ";
  const struct {
    const char* topic;
    std::string want;
    const char* shot;
  } cases[] = {
      {"认证", "unable to authenticate", "conversation-ssh-auth.png"},
      {"主机密钥", sshd_->HostKeyFingerprint(), "conversation-ssh-host-key.png"},
      {"不可达", "127.0.0.1:" + std::to_string(closed_port_), "conversation-ssh-unreachable.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    if (c.topic == std::string("主机密钥")) sshd_->TrustOtherKeyIn(temp_.Path() / "home");
    ASSERT_NO_FATAL_FAILURE(OpenTopic(c.topic));
    // The view of the topic opened before may still be up for a moment.
    std::string shown;
    WaitUntil(
        [&] {
          shown = WaitStartError(".conv-start-error", ".conv-start");
          return shown.find(c.want) != std::string::npos;
        },
        kStartTimeout);
    EXPECT_TRUE(shown.starts_with(prefix)) << shown;
    EXPECT_NE(shown.find(c.want), std::string::npos) << shown;
    ASSERT_NO_FATAL_FAILURE(SaveScreenshot(c.shot));
  }
}

// Three terminal topics on SSH hosts: one whose key is not in known_hosts, one that
// refuses the login, one where nothing listens.
class WindowSshTerminalStartErrorE2eTest : public WindowStartErrorE2eTest {
 protected:
  void PrepareData() override {
    const fs::path home = temp_.Path() / "home";
    fs::create_directories(home / ".ssh");
    unknown_key_ = std::make_unique<test::SshdFixture>(temp_.Path() / "sshd-unknown");
    refusing_ = std::make_unique<test::SshdFixture>(temp_.Path() / "sshd-refusing");
    // known_hosts holds only the refusing server; only the unknown one takes the key.
    refusing_->TrustIn(home);
    unknown_key_->AddClientKey(home / ".ssh" / "id_ed25519");
    fs::create_directories(DataDir());
    Json tool = {{"id", "bash"}, {"kind", "other"}, {"name", "Bash"},
                 {"command", "/bin/bash"}, {"enabled", true}};
    WriteSettings(Json::array({tool}));
    const std::string nobody = "ssh://root@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x";
    Json topics = Json::array(
        {TopicRecord("0a1b2c3d-0000-4000-8000-000000000011", "未知主机密钥",
                     fs::path(unknown_key_->Url("root", "/tmp/x")), "bash", "cli"),
         TopicRecord("0a1b2c3d-0000-4000-8000-000000000012", "拒绝登录",
                     fs::path(refusing_->Url("root", "/tmp/x")), "bash", "cli"),
         TopicRecord("0a1b2c3d-0000-4000-8000-000000000013", "无人监听", fs::path(nobody), "bash",
                     "cli")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  std::unique_ptr<test::SshdFixture> unknown_key_, refusing_;
};

TEST_F(WindowSshTerminalStartErrorE2eTest, ConnectionErrorShowsBesideTheStartButton) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  const struct {
    const char* topic;
    std::string want;
    const char* screenshot;
  } cases[] = {
      {"未知主机密钥", "主机密钥未知: [127.0.0.1]:" + std::to_string(unknown_key_->Port()) +
                           " 出示 ssh-ed25519 密钥 " + unknown_key_->HostKeyFingerprint(),
       "terminal-ssh-host-key.png"},
      {"拒绝登录", "unable to authenticate", "terminal-ssh-auth.png"},
      {"无人监听", "SSH 连接失败 (127.0.0.1:", "terminal-ssh-unreachable.png"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(OpenTopic(c.topic));
    ASSERT_TRUE(WaitForScript(
        "return document.querySelector('[data-testid=terminal-start]') !== null", true,
        kStartTimeout));
    Execute("document.querySelector('[data-testid=terminal-start]').click(); return true;");
    const std::string text =
        WaitStartError("[data-testid=terminal-start-error]", "[data-testid=terminal-start]");
    EXPECT_TRUE(text.starts_with("SSH 远端 OS 探测失败: ")) << c.topic << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.topic << ": " << text;
    ASSERT_NO_FATAL_FAILURE(SaveScreenshot(c.screenshot));
  }
}

}  // namespace
}  // namespace pendrel::e2e
