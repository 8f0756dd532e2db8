// The hub's rule, hook, mode and set-up script operations, called as the page calls them.

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

using test::ReadText;

using test::ErrorOf;

TEST_F(HubTest, StartupCreatesTheBuiltinProviderFile) {
  const fs::path file = fs::path(hub_->DataDirPath()) / "providers_builtin.json";
  EXPECT_NE(ReadText(file).find("\"id\": \"openai\""), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(hub_->DataDirPath()) / "providers_user.json"));
}

TEST_F(HubTest, ModesAndHookNames) {
  const auto modes = Call("GetModes", common::Json::array());
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0].dump(), R"({"id":"simple","name":"简单应用","description":"快速原型、脚本、单功能模块，直接实现"})");
  EXPECT_EQ(modes[2]["id"], "large");
  EXPECT_EQ(Call("GetHookNames", common::Json::array()).dump(), R"(["on_create.md","on_open.md"])");
}

TEST_F(HubTest, RulesRoundTripAndGenerate) {
  auto t = hub_->TopicStore()->Create("p", "", Work("r"), "claude-code", "", "", "", "cli");
  Call("SaveUserRules", {{{"userRules", ""}, {"machineRules", "本机是 Linux"}}});
  EXPECT_EQ(Call("GetUserRules", common::Json::array())["machineRules"], "本机是 Linux");
  Call("SaveProjectRules", {t->id, {{"globalRules", "用中文"}, {"directoryRules", nullptr}}});
  EXPECT_EQ(Call("GetProjectRules", {t->id})["globalRules"], "用中文");

  Call("GenerateRuleFiles", {t->id});
  EXPECT_EQ(ReadText(fs::path(t->workDir) / ".claude" / "CLAUDE.md"),
            "<!-- 由 Pendrel 项目规范自动生成，修改请在 Pendrel「项目规范」中操作 -->\n\n"
            "# 本机规范\n\n本机是 Linux\n\n# 项目规范\n\n用中文\n");

  EXPECT_THROW(Call("GetProjectRules", {"no-such-topic"}), common::Error);
  auto remote = hub_->TopicStore()->Create("r", "", "ssh://h:22/x", "codex", "", "", "", "cli");
  EXPECT_EQ(ErrorOf([&] { Call("GenerateRuleFiles", {remote->id}); }),
            "SSH 连接失败: SSH 路径缺少用户名 (需要 ssh://user@host/path): ssh://h:22/x");
}

// Rule files of an ssh:// topic go to the host through the pool's connection.
class RemoteRulesTest : public HubTest {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    HubTest::SetUp();
    sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd");
    sshd_->TrustIn(home_.Home());
    sshd_->AddClientKey(home_.Home() / ".ssh" / "id_ed25519");
  }
  // A topic of tool_id on the host, with project rules: a global text and one for src/api.
  topic::TopicPtr RemoteTopic(const fs::path& dir, const std::string& tool_id) {
    return RemoteTopicAt(sshd_->Url("root", dir.string()), tool_id);
  }
  topic::TopicPtr RemoteTopicAt(const std::string& work_dir, const std::string& tool_id) {
    auto t = hub_->TopicStore()->Create("r", "", work_dir, tool_id, "", "", "", "cli");
    Call("SaveProjectRules", {t->id,
                              {{"globalRules", "用中文"},
                               {"directoryRules", {{{"path", "src/api"}, {"rules", "接口"}}}}}});
    return t;
  }
  std::unique_ptr<test::SshdFixture> sshd_;
};

TEST_F(RemoteRulesTest, WrittenOnTheHostAndHandWrittenFilesKept) {
  const std::string marker = "<!-- 由 Pendrel 项目规范自动生成，修改请在 Pendrel「项目规范」中操作 -->\n\n";
  // Quotes, blanks and a command substitution stay one literal folder name.
  const fs::path dir = home_.Root() / "remote" / "it's a \"$(touch pwned)\" proj";
  auto claude = RemoteTopic(dir, "claude-code");
  Call("GenerateRuleFiles", {claude->id});
  EXPECT_EQ(ReadText(dir / ".claude" / "CLAUDE.md"), marker + "用中文\n");
  EXPECT_NE(ReadText(dir / ".claude" / "rules" / "src-api.md").find("  - \"src/api/**\""), std::string::npos);
  EXPECT_EQ(fs::status(dir / ".claude" / "CLAUDE.md").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(home_.Root() / "remote" / "pwned"));

  const fs::path own = home_.Root() / "remote" / "own";
  test::WriteText(own / "AGENTS.md", "mine");
  auto codex = RemoteTopic(own, "codex");
  EXPECT_EQ(ErrorOf([&] { Call("GenerateRuleFiles", {codex->id}); }),
            "文件 AGENTS.md 已存在且非 Pendrel 生成，跳过（如需覆盖请先手动删除）");
  EXPECT_EQ(ReadText(own / "AGENTS.md"), "mine");
  EXPECT_FALSE(fs::exists(own / "src"));

  // An address that does not answer fails with the connection's own error.
  auto closed = RemoteTopicAt("ssh://root@127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/srv", "codex");
  EXPECT_TRUE(ErrorOf([&] { Call("GenerateRuleFiles", {closed->id}); }).starts_with("SSH 连接失败 (127.0.0.1:"));
}

TEST_F(RemoteRulesTest, NewEndpointReconnectsWithTheStoredPassword) {
  const test::PasswordUser user = test::EnsurePasswordUser();
  sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd-password",
                                              test::SshdOptions{.extra_config = {"AuthenticationMethods password"}});
  sshd_->TrustIn(home_.Home());
  const std::string folder = "pendrel-rules-" + home_.Root().filename().string();
  auto t = RemoteTopicAt(sshd_->Url(user.name, "/~/" + folder + "-a"), "codex");
  EXPECT_TRUE(ErrorOf([&] { Call("GenerateRuleFiles", {t->id}); }).starts_with("SSH 连接失败: SSH 握手失败"));
  const auto before = hub_->SSHPool().ConnFor(sshd_->Url(user.name, "/")).conn;

  Call("UpdateTopicSSHEndpoint", {t->id, sshd_->Url(user.name, "/~/" + folder + "-b"), user.password});
  EXPECT_EQ(ErrorOf([&] { (void)before->SFTPStat("/"); }), "use of closed network connection");
  // The pool's next connection asks the hub for the password just stored.
  Call("GenerateRuleFiles", {t->id});
  const fs::path written = fs::path("/home") / user.name / (folder + "-b");
  EXPECT_TRUE(ReadText(written / "AGENTS.md").ends_with("用中文\n"));
  EXPECT_TRUE(ReadText(written / "src" / "api" / "AGENTS.md").ends_with("接口\n"));
  fs::remove_all(written);
}

}  // namespace
}  // namespace pendrel::app
