// The hub's skill operations through the binding table: global and project skills, the
// agent's sentence, edits and proposals, local and on a real sshd.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/skillstore/skillstore.h"
#include "pendrel/topic/store.h"
#include "tests/support/replay_server.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::Json;
using test::ErrorOf;
using test::ReadText;
using test::WriteText;

std::string Sentence(const std::string& name, const std::string& path) {
  return name + "技能，详细请查阅 `" + path + "`。如果本轮对话已经读过该文件，直接按既有规则执行，不要重复读取。";
}

class AppSkillsTest : public HubTest {
 protected:
  topic::TopicPtr LocalTopic(const std::string& name) {
    fs::create_directories(Work(name));
    return hub_->TopicStore()->Create(name, "", Work(name), "claude-code", "", "", "", "acp");
  }
  Json List(const std::string& topic_id) { return Call("ListSkillsForTopic", {topic_id}); }
  static std::vector<std::string> Ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  }
  std::string ErrorOfCall(const std::string& method, const Json& args) {
    return ErrorOf([&] { (void)Call(method, args); });
  }
};

TEST_F(AppSkillsTest, ProjectSkillsAreRegularMarkdownFilesDirectlyInTheFolder) {
  auto t = LocalTopic("p");
  const fs::path dir = fs::path(t->workDir) / ".pendrel" / "skills";
  const std::size_t globals = Call("ListSkills", Json::array()).size();
  EXPECT_EQ(List(t->id).size(), globals);  // no folder: globals only, no error

  WriteText(dir / "Review.MD", "请审查");
  WriteText(dir / "notes.txt", "not a skill");
  fs::create_directories(dir / "old.md");
  WriteText(dir / "old.md" / "inner.md", "nested");
  // A link planted by a cloned repository, pointing at the user's keys.
  WriteText(home_.Home() / ".ssh" / "id_rsa", "PRIVATE KEY");
  fs::create_symlink(home_.Home() / ".ssh" / "id_rsa", dir / "key.md");
  const Json list = List(t->id);
  ASSERT_EQ(list.size(), globals + 1);
  const Json& p = list.back();
  EXPECT_EQ(p["id"], "project:Review.MD");
  EXPECT_EQ(p["name"], "Review");
  EXPECT_EQ(p["content"], "请审查");
  EXPECT_EQ(p["scope"], "project");
  EXPECT_EQ(p["filePath"], ".pendrel/skills/Review.MD");
  EXPECT_EQ(p["icon"], "📄");
  EXPECT_EQ(p["order"], 0);
  EXPECT_EQ(p["createdAt"], 0);

  // The folder itself linked to ~/.ssh is not followed either.
  auto linked = LocalTopic("linked");
  fs::create_directories(fs::path(linked->workDir) / ".pendrel");
  WriteText(home_.Home() / ".ssh" / "config.md", "Host *");
  fs::create_directory_symlink(home_.Home() / ".ssh", fs::path(linked->workDir) / ".pendrel" / "skills");
  EXPECT_EQ(List(linked->id).size(), globals);

  EXPECT_EQ(Call("MaterializeSkill", {t->id, "project:Review.MD"}), Sentence("Review", ".pendrel/skills/Review.MD"));
}

TEST_F(AppSkillsTest, ListingAndSentenceErrors) {
  const std::size_t globals = Call("ListSkills", Json::array()).size();
  EXPECT_EQ(List("").size(), globals);
  EXPECT_EQ(List("  ").size(), globals);
  EXPECT_TRUE(ErrorOfCall("ListSkillsForTopic", {"missing"}).starts_with("话题不存在: "));
  EXPECT_TRUE(ErrorOfCall("MaterializeSkill", {"", "x"}).starts_with("话题不存在: "));
  auto t = LocalTopic("e");
  EXPECT_EQ(ErrorOfCall("MaterializeSkill", {t->id, "nope"}), "技能不存在: nope");

  // A project skill without content.
  WriteText(fs::path(t->workDir) / ".pendrel" / "skills" / "empty.md", "  \n");
  EXPECT_EQ(ErrorOfCall("MaterializeSkill", {t->id, "project:empty.md"}), "技能内容为空: empty");

  // A global skill on a local topic points at its absolute file.
  const Json saved = Call("SaveSkill", {{{"id", ""}, {"name", " 审查 "}, {"content", " 看看 "}, {"order", 0},
                                         {"createdAt", 0}, {"updatedAt", 0}}});
  EXPECT_EQ(saved["name"], "审查");
  const fs::path file = fs::path(hub_->DataDirPath()) / "skills" / (saved["id"].get<std::string>() + ".md");
  EXPECT_EQ(ReadText(file), "看看");
  EXPECT_EQ(Call("MaterializeSkill", {t->id, saved["id"]}), Sentence("审查", file.string()));
  // A file removed outside the program is written again by the listing.
  fs::remove(file);
  EXPECT_EQ(Call("MaterializeSkill", {t->id, saved["id"]}), Sentence("审查", file.string()));
  EXPECT_EQ(ReadText(file), "看看");

  EXPECT_EQ(ErrorOfCall("SaveSkill", {{{"name", "   "}, {"content", "x"}}}), "技能名称和内容都不能为空");
  EXPECT_EQ(Call("ListSkills", Json::array()).size(), globals + 1);
  Call("DeleteSkill", Json::array({saved["id"]}));
  EXPECT_EQ(ErrorOfCall("DeleteSkill", Json::array({saved["id"]})), "技能不存在: " + saved["id"].get<std::string>());
}

TEST_F(AppSkillsTest, ProjectSkillPaths) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases{
      {".pendrel/skills/a.md", ".pendrel/skills/a.md"},
      {" .pendrel\\skills\\b.md ", ".pendrel/skills/b.md"},
      {"./.pendrel/skills/x/../c.md", ".pendrel/skills/c.md"},
      {"../../.bashrc", ""},
      {".pendrel/skills/../../.bashrc", ""},
      {"/etc/passwd", ""},
      {".pendrel/skills", ""},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    skillstore::Skill s{.filePath = c.path};
    if (c.want.empty()) {
      EXPECT_EQ(ErrorOf([&] { (void)projectSkillPath(s); }),
                "项目技能文件路径无效（必须位于 .pendrel/skills 下）: " + c.path);
    } else {
      EXPECT_EQ(projectSkillPath(s), c.want) << c.path;
    }
  }
  EXPECT_EQ(safeSkillFileName("!!"), "");
  EXPECT_EQ(safeSkillFileName("a.b"), "a_b");
}

TEST_F(AppSkillsTest, ProposalPrompt) {
  const std::string plain = buildSkillPrompt("写测试", "旧名", "  ");
  EXPECT_EQ(plain.find("已有名称："), std::string::npos);
  EXPECT_TRUE(plain.ends_with("用户的需求：写测试\n\n现在只返回 JSON："));
  const std::string rewrite = buildSkillPrompt("更短", "旧名", "旧内容");
  EXPECT_NE(rewrite.find("已有名称：旧名\n已有内容：旧内容\n\n用户的需求：更短"), std::string::npos);
}

std::string OpenAIAnswer(const std::string& text) {
  return Json{{"choices", Json::array({{{"message", {{"content", text}}}}})}}.dump();
}

TEST_F(AppSkillsTest, ProposalsComeFromTheModelAndAreNotStored) {
  std::string answer;
  test::ReplayServer server([&](const test::SeenRequest&) {
    return test::Reply{200, "application/json", OpenAIAnswer(answer)};
  });
  modelcfg::UserProviderConfig c;
  c.ProviderID = "openai";
  c.APIKey = "sk-skill-test";
  c.Host = server.Base() + "/v1";
  hub_->ModelCfgStore()->SaveUserProviderConfig(c);
  const std::size_t before = Call("ListSkills", Json::array()).size();

  answer = R"({"id":"x","name":" 查漏洞 ","content":"检查上面的改动","icon":"🛡","scope":"project","filePath":"../../.bashrc","order":5})";
  const Json proposed = Call("SmartCreateSkill", {"openai", "gpt-4o", "安全检查", "", ""});
  EXPECT_EQ(proposed["id"], "");
  EXPECT_EQ(proposed["name"], "查漏洞");
  EXPECT_EQ(proposed["icon"], "🛡");
  EXPECT_EQ(proposed["order"], 0);
  EXPECT_FALSE(proposed.contains("scope"));
  EXPECT_FALSE(proposed.contains("filePath"));
  EXPECT_EQ(Call("ListSkills", Json::array()).size(), before);
  const auto body = server.Seen().back().Json();
  EXPECT_EQ(body["max_tokens"], 1000);

  answer = R"({"name":"名字","content":" "})";
  EXPECT_EQ(ErrorOfCall("SmartCreateSkill", {"openai", "gpt-4o", "x", "", ""}), "模型没有生成有效的技能内容");
  EXPECT_EQ(ErrorOfCall("SmartCreateSkill", {"openai", "gpt-4o", " ", "", ""}), "请先描述这个技能要做什么");
}

// Project skills of an ssh:// topic come over SFTP; a global skill is copied there first.
class RemoteSkillsTest : public AppSkillsTest {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    AppSkillsTest::SetUp();
    sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd");
    sshd_->TrustIn(home_.Home());
    sshd_->AddClientKey(home_.Home() / ".ssh" / "id_ed25519");
  }
  std::unique_ptr<test::SshdFixture> sshd_;
};

TEST_F(RemoteSkillsTest, ListedOverSftpAndGlobalSkillsCopiedToTheHost) {
  const fs::path dir = home_.Root() / "remote" / "proj";
  const fs::path skills = dir / ".pendrel" / "skills";
  WriteText(skills / "Deploy.md", "部署");
  WriteText(skills / "readme.txt", "no");
  fs::create_directories(skills / "old.md");
  WriteText(home_.Root() / "secret.txt", "s");
  fs::create_symlink(home_.Root() / "secret.txt", skills / "link.md");
  auto t = hub_->TopicStore()->Create("r", "", sshd_->Url("root", dir.string()), "claude-code", "", "", "", "acp");
  const std::size_t globals = Call("ListSkills", Json::array()).size();
  Json list = List(t->id);
  ASSERT_EQ(list.size(), globals + 1);
  EXPECT_EQ(list.back()["id"], "project:Deploy.md");
  EXPECT_EQ(list.back()["content"], "部署");

  const Json builtin = Call("ListSkills", Json::array())[0];
  ASSERT_EQ(builtin["id"], "builtin-ai-colleague");
  const std::string rel = ".pendrel/skills/.global-builtin-ai-colleague.md";
  EXPECT_EQ(Call("MaterializeSkill", {t->id, "builtin-ai-colleague"}), Sentence("AI同事沟通", rel));
  EXPECT_EQ(ReadText(dir / rel), builtin["content"].get<std::string>());
  list = List(t->id);
  EXPECT_EQ(list.size(), globals + 2);
  std::vector<std::string> ids = Ids(list);
  ids.erase(ids.begin(), ids.begin() + static_cast<long>(globals));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"project:.global-builtin-ai-colleague.md", "project:Deploy.md"}));

  // A host that does not answer: the listing still has the globals, the copy fails.
  auto closed = hub_->TopicStore()->Create(
      "c", "", "ssh://root@127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/srv", "claude-code", "", "", "", "acp");
  EXPECT_EQ(List(closed->id).size(), globals);
  EXPECT_TRUE(ErrorOfCall("MaterializeSkill", {closed->id, "builtin-ai-colleague"})
                  .starts_with("写入 SSH 全局技能文件 .pendrel/skills/.global-builtin-ai-colleague.md 失败: "));
}

}  // namespace
}  // namespace pendrel::app
