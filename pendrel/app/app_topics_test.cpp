// The hub's topic operations, called as the page calls them.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/store.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/topic/store.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using J = common::Json;
using test::ReadText;
using test::WriteText;

using test::ErrorOf;

class AppTopicsTest : public HubTest {
 protected:
  // A topic straight in the store: nothing written into its folder.
  topic::TopicPtr Plain(const std::string& name, const std::string& work_dir,
                        const std::string& tool = "codex") {
    return hub_->TopicStore()->Create(name, "", work_dir, tool, "", "", "", "cli");
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& t : Call("ListTopics", J::array()))
      out.push_back(t["name"].get<std::string>());
    return out;
  }
  static fs::path Hooks(const std::string& work_dir) { return hooks::hooksPath(work_dir); }
  static std::string DebugLogText(const std::string& work_dir) {
    return ReadText(fs::path(project::LocalPendrelDir(work_dir)) / "logs" /
                    session::DebugLogFileName());
  }
};

TEST_F(AppTopicsTest, CreateSeedsDocumentsAndHooksOfTheMode) {
  struct Case {
    const char* mode;
    bool bugs;
  } cases[] = {{"simple", false}, {"project", false}, {"large", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dir = Work(std::string("m-") + c.mode);
    const J t = Call("CreateTopic",
                     J::array({"演示", "说明", dir, "claude-code", "", "", c.mode, "", false}));
    EXPECT_EQ(t["mode"], *c.mode ? c.mode : "simple");
    EXPECT_EQ(t["sessionType"], "acp");
    EXPECT_NE(ReadText(fs::path(dir) / "introduce.md").find("Claude Code"), std::string::npos);
    for (const char* f : {"workflow.md", "docs/tasks.md"})
      EXPECT_TRUE(fs::exists(fs::path(dir) / f)) << f;
    EXPECT_EQ(fs::exists(fs::path(dir) / "docs" / "bugs.md"), c.bugs);
    for (auto name : {hooks::kOnCreate, hooks::kOnOpen}) {
      EXPECT_FALSE(ReadText(Hooks(dir) / name).empty()) << name;
    }
  }
}

TEST_F(AppTopicsTest, CreateOnARemoteFolderWritesNothingLocal) {
  const std::string dir = "ssh://u@h:22/srv/app";
  const J t = Call("CreateTopic", J::array({"r", "", dir, "codex", "", "", "large", "cli", true}));
  EXPECT_EQ(t["workDir"], dir);
  EXPECT_FALSE(fs::exists(project::LocalDataRoot(dir, hub_->DataDirPath())));
  EXPECT_FALSE(fs::exists("ssh:"));
}

TEST_F(AppTopicsTest, CreateKeepsExistingFilesAndOverwritesHooksOnlyWhenAsked) {
  const std::string dir = Work("existing");
  WriteText(fs::path(dir) / "introduce.md", "mine");
  WriteText(Hooks(dir) / hooks::kOnOpen, "my prompt");
  Call("CreateTopic", J::array({"a", "", dir, "codex", "", "", "", "cli", false}));
  EXPECT_EQ(ReadText(Hooks(dir) / hooks::kOnOpen), "my prompt");
  EXPECT_FALSE(ReadText(Hooks(dir) / hooks::kOnCreate).empty());

  Call("CreateTopic", J::array({"b", "", dir, "codex", "", "", "", "cli", true}));
  EXPECT_NE(ReadText(Hooks(dir) / hooks::kOnOpen), "my prompt");
  EXPECT_EQ(ReadText(fs::path(dir) / "introduce.md"), "mine");
}

TEST_F(AppTopicsTest, CreateWithoutToolTakesTheFirstEnabledOne) {
  const J settings = Call("GetSettings", J::array());
  std::string first;
  for (const auto& tool : settings["tools"]) {
    if (tool["enabled"].get<bool>()) {
      first = tool["id"];
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(
      Call("CreateTopic", J::array({"a", "", Work("t"), "", "", "", "", "", false}))["toolId"],
      first);
  EXPECT_EQ(Call("ImportTopic", J::array({"b", "", Work("t"), nullptr, "", "", "", ""}))["toolId"],
            first);
}

TEST_F(AppTopicsTest, ImportMarksExistingHooksAndWritesNothing) {
  struct Case {
    const char* name;
    bool with_hook;
  } cases[] = {{"hooked", true}, {"bare", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Work(c.name);
    if (c.with_hook) WriteText(Hooks(dir) / hooks::kOnOpen, "go on");
    const J t = Call("ImportTopic", J::array({c.name, "", dir, "codex", "", "", "", ""}));
    EXPECT_EQ(t["hookCreated"], c.with_hook);
    EXPECT_EQ(hub_->TopicStore()->Get(t["id"].get<std::string>())->hookCreated, c.with_hook);
    EXPECT_EQ(t["mode"], "simple");
    EXPECT_FALSE(fs::exists(fs::path(dir) / "introduce.md"));
    EXPECT_EQ(fs::exists(Hooks(dir) / hooks::kOnCreate), false);
  }
}

TEST_F(AppTopicsTest, ParseIntroduceReadsHeadingAndFirstSentence) {
  const std::string dir = Work("intro");
  WriteText(fs::path(dir) / "introduce.md",
            "> 引言\r\n#  项目甲 \r\n\r\n> 又一条\n---\n## 小节\n  这是说明。\n最后一行\n");
  EXPECT_EQ(Call("ParseIntroduceMD", {dir}).dump(),
            R"({"name":"项目甲","description":"这是说明。"})");
  WriteText(fs::path(dir) / "introduce.md", "没有标题\n");
  EXPECT_EQ(Call("ParseIntroduceMD", {dir}).dump(), R"({"name":"","description":""})");
  EXPECT_EQ(
      ErrorOf([&] { Call("ParseIntroduceMD", {Work("none")}); }).rfind("未找到 introduce.md: ", 0),
      0u);
}

TEST_F(AppTopicsTest, ToolChangeRegeneratesRulesAndSeedsMissingIntroduce) {
  auto t = Plain("工程", Work("tool"));
  hub_->TopicStore()->UpdateACPConfigOption(t->id, "mode", "plan");
  Call("SaveUserRules", J::array({{{"userRules", "用中文"}, {"machineRules", ""}}}));

  const J got =
      Call("UpdateTopicToolAndModel", J::array({t->id, "claude-code", "sonnet", "anthropic"}));
  EXPECT_EQ(got["toolId"], "claude-code");
  EXPECT_EQ(got["modelId"], "sonnet");
  EXPECT_EQ(got["providerId"], "anthropic");
  EXPECT_FALSE(got.contains("acpConfigOptions"));
  EXPECT_NE(ReadText(fs::path(t->workDir) / ".claude" / "CLAUDE.md").find("用中文"),
            std::string::npos);
  EXPECT_NE(ReadText(fs::path(t->workDir) / "introduce.md").find("Claude Code"), std::string::npos);

  WriteText(fs::path(t->workDir) / "introduce.md", "mine");
  hub_->TopicStore()->UpdateACPConfigOption(t->id, "mode", "plan");
  const J same = Call("UpdateTopicTool", J::array({t->id, "claude-code"}));
  EXPECT_EQ(same["modelId"], "sonnet");
  EXPECT_EQ(same["providerId"], "anthropic");
  EXPECT_EQ(same["acpConfigOptions"]["mode"], "plan");
  EXPECT_EQ(ReadText(fs::path(t->workDir) / "introduce.md"), "mine");
}

TEST_F(AppTopicsTest, RuleFailureDoesNotFailTheToolChange) {
  auto remote = Plain("r", "ssh://u@h/x");
  EXPECT_EQ(
      Call("UpdateTopicToolAndModel", J::array({remote->id, "claude-code", "", ""}))["toolId"],
      "claude-code");
}

TEST_F(AppTopicsTest, UnknownIdsGiveTheStoreError) {
  const std::string want = "话题 nope 不存在";
  const std::vector<std::pair<const char*, J>> calls = {
      {"DeleteTopic", {"nope"}},
      {"RenameTopic", {"nope", "x"}},
      {"UpdateTopicAlias", {"nope", "x"}},
      {"UpdateTopicAliasInfo", {"nope", "x", "y"}},
      {"MoveTopic", {"nope", "up"}},
      {"UpdateTopicInfo", {"nope", "x", "y"}},
      {"UpdateTopicModel", {"nope", "m", "p"}},
      {"UpdateTopicSessionType", {"nope", "cli"}},
      {"UpdateTopicTag", {"nope", "t"}},
      {"UpdateTopicAdvanced", J::array({"nope", "openai", J::object()})},
      {"UpdateTopicToolAndModel", {"nope", "codex", "", ""}},
      {"UpdateTopicTool", {"nope", "codex"}},
      {"MigrateTopicWorkDir", {"nope", "/x"}},
      {"UpdateTopicSSHEndpoint", {"nope", "ssh://u@h:22/x", ""}},
      {"OpenSessionDir", {"nope"}},
  };
  for (const auto& [method, args] : calls) {
    SCOPED_TRACE(method);
    EXPECT_EQ(ErrorOf([&] { Call(method, args); }), want);
  }
  EXPECT_TRUE(Call("ListTopics", J::array()).empty());
}

TEST_F(AppTopicsTest, MoveAndReorder) {
  auto a = Plain("a", Work("a"));
  auto b = Plain("b", Work("b"));
  auto c = Plain("c", Work("c"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "b", "a"}));
  Call("MoveTopic", {a->id, "top"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c", "b"}));
  Call("MoveTopic", {a->id, "down"});
  EXPECT_EQ(Names(), (std::vector<std::string>{"c", "a", "b"}));
  Call("ReorderTopics", J::array({J::array({b->id, c->id, a->id})}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(AppTopicsTest, SubTopicsDeleteAndTags) {
  auto parent = Plain("p", Work("p"));
  EXPECT_TRUE(Call("ListSubTopics", {parent->id}).is_null());
  EXPECT_EQ(ErrorOf([&] { Call("CreateSubTopic", {"nope", "x"}); }), "父话题 nope 不存在");
  const J child = Call("CreateSubTopic", {parent->id, "子"});
  EXPECT_EQ(Call("ListSubTopics", {parent->id}).size(), 1u);
  Call("UpdateTopicTag", {parent->id, "后端"});
  Call("UpdateTopicTag", {child["id"], "前端"});
  EXPECT_EQ(Call("GetAllTags", J::array()), J({"前端", "后端"}));

  Call("DeleteTopic", {parent->id});
  EXPECT_EQ(Names(), (std::vector<std::string>{"子"}));
  EXPECT_TRUE(fs::exists(parent->workDir));
  EXPECT_EQ(ErrorOf([&] { Call("DeleteTopic", {parent->id}); }), "话题 " + parent->id + " 不存在");
}

TEST_F(AppTopicsTest, UpdatesLeaveOneDebugLineOnlyForARealChange) {
  auto t = Plain("旧", Work("log"));
  const std::string sid = t->id.substr(0, 8);
  Call("UpdateTopicInfo", {t->id, "旧", ""});
  Call("UpdateTopicModel", {t->id, "", ""});
  EXPECT_EQ(DebugLogText(t->workDir).find("TOPIC_UPDATE"), std::string::npos);

  EXPECT_EQ(Call("UpdateTopicInfo", {t->id, "新\"名", "说明"})["name"], "新\"名");
  Call("UpdateTopicModel", {t->id, "gpt-4o", "openai"});
  Call("UpdateTopicSessionType", {t->id, "acp"});
  Call("UpdateTopicTag", {t->id, "x"});
  const std::string log = DebugLogText(t->workDir);
  for (const std::string& line :
       {"TOPIC_UPDATE_INFO topic=" + sid +
            R"( oldName="旧" newName="新\"名" oldDesc="" newDesc="说明")",
        "TOPIC_UPDATE_MODEL topic=" + sid +
            " oldModel= oldProvider= newModel=gpt-4o newProvider=openai",
        "TOPIC_UPDATE_SESSION_TYPE topic=" + sid + " oldType=cli newType=acp",
        "TOPIC_UPDATE_TAG topic=" + sid + " oldTag= newTag=x"}) {
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(AppTopicsTest, AdvancedSettingsCheckTheProtocol) {
  auto t = Plain("a", Work("adv"));
  for (const char* bad : {"OpenAI", "claude", " openai"}) {
    EXPECT_EQ(ErrorOf([&] {
                Call("UpdateTopicAdvanced", J::array({t->id, bad, J::object()}));
              }),
              std::string("无效的 apiProtocol: ") + bad +
                  "（必须是 anthropic / openai / responses / 空）");
  }
  const J set = Call("UpdateTopicAdvanced", J::array({t->id, "responses", {{"K", "v"}}}));
  EXPECT_EQ(set["apiProtocol"], "responses");
  EXPECT_EQ(set["envVars"], J({{"K", "v"}}));
  const J cleared = Call("UpdateTopicAdvanced", J::array({t->id, "", J::object()}));
  EXPECT_FALSE(cleared.contains("envVars"));
  EXPECT_FALSE(cleared.contains("apiProtocol"));
}

TEST_F(AppTopicsTest, MigrateWorkDirStoresSlashes) {
  auto t = Plain("a", Work("mig"));
  Call("MigrateTopicWorkDir", {t->id, R"(D:\code\app)"});
  EXPECT_EQ(hub_->TopicStore()->Get(t->id)->workDir, "D:/code/app");
}

TEST_F(AppTopicsTest, SSHEndpointRefusals) {
  auto local = Plain("l", Work("l"));
  auto remote = Plain("r", "ssh://u@h:22/x");
  const std::string short_id = local->id.substr(0, 8);
  struct Case {
    std::string id, dir, want;
  } cases[] = {
      {remote->id, "/srv/x", "新地址必须是 ssh:// 路径"},
      {remote->id, "ssh://h:22/x",
       "ssh 路径不合法: SSH 路径缺少用户名 (需要 ssh://user@host/path): ssh://h:22/x"},
      {local->id, "ssh://u@h:22/x", "话题 " + short_id + " 不是 SSH 话题，不能修改 SSH 地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(ErrorOf([&] { Call("UpdateTopicSSHEndpoint", {c.id, c.dir, ""}); }), c.want);
  }
  EXPECT_EQ(hub_->TopicStore()->Get(remote->id)->workDir, "ssh://u@h:22/x");
}

TEST_F(AppTopicsTest, SSHEndpointMovesLocalDataAndKeepsTheOldTarget) {
  const std::string from = "ssh://u@old:22/x";
  const std::string to = "ssh://u@new:2222/x";
  auto t = Plain("r", from);
  const fs::path old_root = project::LocalDataRoot(from, hub_->DataDirPath());
  const fs::path new_root = project::LocalDataRoot(to, hub_->DataDirPath());
  WriteText(old_root / ".pendrel" / "rules.json", "old");
  WriteText(new_root / ".pendrel" / "rules.json", "stale");

  Call("UpdateTopicSSHEndpoint", {t->id, to, "pw"});
  EXPECT_EQ(hub_->TopicStore()->Get(t->id)->workDir, to);
  EXPECT_EQ(ReadText(new_root / ".pendrel" / "rules.json"), "old");
  EXPECT_FALSE(fs::exists(old_root));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(new_root.parent_path())) {
    if (e.path().filename().string().starts_with(new_root.filename().string() + ".bak-")) {
      ++backups;
      EXPECT_EQ(ReadText(e.path() / ".pendrel" / "rules.json"), "stale");
    }
  }
  EXPECT_EQ(backups, 1);
  EXPECT_TRUE(Call("HasSSHCredentials", {t->id, "u@new:2222"}).get<bool>());

  // The same address again moves nothing.
  Call("UpdateTopicSSHEndpoint", {t->id, to, ""});
  EXPECT_EQ(ReadText(new_root / ".pendrel" / "rules.json"), "old");
}

TEST_F(AppTopicsTest, SessionIdFromTheTopicsOwnConfiguration) {
  auto claude = Plain("c", Work("sid-c"), "claude-code");
  auto codex = Plain("x", Work("sid-x"), "codex");
  auto child = hub_->TopicStore()->CreateSubTopic(codex->id, "child");
  project::Update(claude->workDir, [](project::Config& c) { c.sessionId = "legacy"; });
  project::Update(codex->workDir, [](project::Config& c) {
    c.sessionId = "legacy";
    c.sessionIds["claude-code"] = "other-tool";
  });
  const fs::path child_dir =
      fs::path(project::LocalPendrelDir(codex->workDir)) / "tabs" / child->id.substr(0, 8);
  project::UpdateDir(child_dir.string(),
                     [](project::Config& c) { c.SetSessionID("codex", "child-sid"); });
  struct Case {
    std::string id, want;
  } cases[] = {{claude->id, "legacy"}, {codex->id, ""}, {child->id, "child-sid"}, {"nope", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Call("GetTopicSessionID", {c.id}), c.want);
  }
  project::Update(codex->workDir, [](project::Config& c) { c.SetSessionID("codex", "own"); });
  EXPECT_EQ(Call("GetTopicSessionID", {codex->id}), "own");
}

TEST_F(AppTopicsTest, UsageWithoutAgentSessionsAndUnknownSessionFolder) {
  auto t = Plain("p", Work("pi"), "pi-agent");
  EXPECT_TRUE(Call("GetTopicUsage", {t->id}).is_null());
  EXPECT_EQ(Call("GetAllTopicUsage", J::array()), J::object());
  EXPECT_EQ(ErrorOf([&] { Call("OpenSessionDir", {t->id}); }), "未知工具，无法定位会话目录");
  auto remote = Plain("r", "ssh://u@h/x", "codex");
  EXPECT_FALSE(ErrorOf([&] { Call("OpenSessionDir", {remote->id}); }).empty());
  EXPECT_FALSE(fs::exists("ssh:"));
}

// The provider migration runs on a hub started over an existing topics.json.
class AppTopicsMigrationTest : public testing::Test {
 protected:
  test::PrivateHome home_;
};

TEST_F(AppTopicsMigrationTest, StartGivesOldTopicsTheProviderOfTheirModel) {
  auto row = [](const char* id, const char* model, const char* provider) {
    return topic::Topic{.id = id,
                        .name = id,
                        .workDir = "/w",
                        .toolId = "codex",
                        .modelId = model,
                        .providerId = provider,
                        .mode = "simple",
                        .sessionType = "cli"};
  };
  WriteText(home_.DataDir() / "topics.json",
            topic::EncodeDocument(
                {row("11111111-a", "gpt-4o", ""), row("22222222-b", "no-such-model", ""),
                 row("33333333-c", "gpt-4o", "mine"), row("44444444-d", "", "")}));
  test::CapturedLog log(home_.Root() / "log.txt");
  auto hub = NewApp();
  hub->SetHeadless();
  hub->Startup(nullptr);
  const auto& store = *hub->TopicStore();
  EXPECT_EQ(store.Get("11111111-a")->providerId, "openai");
  EXPECT_EQ(store.Get("22222222-b")->providerId, "");
  EXPECT_EQ(store.Get("33333333-c")->providerId, "mine");
  EXPECT_EQ(store.Get("44444444-d")->providerId, "");
  EXPECT_NE(log.Text().find("[migrate] topic 11111111: set providerId=openai for model=gpt-4o\n"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("[migrate] topic 2"), std::string::npos);
  hub->Shutdown();
}

}  // namespace
}  // namespace pendrel::app
