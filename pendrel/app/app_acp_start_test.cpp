// Agent start of agent-protocol topics against the hub test agent, the model references
// sent to it and the agent-protocol start-up hook.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/tool_path.h"
#include "pendrel/project/store.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;
using test::Eventually;

class ACPStartTest : public ACPHubTest {
 protected:
  // Replaces a tool of the same id, so the default tools cannot shadow it.
  void PutTool(const settings::CLITool& tool) {
    auto s = hub_->GetSettings();
    std::erase_if(s.tools, [&](const settings::CLITool& t) { return t.ID == tool.ID; });
    s.tools.insert(s.tools.begin(), tool);
    hub_->SaveSettings(s);
  }
  topic::TopicPtr StartedTopic(const std::string& name, const settings::CLITool& tool) {
    PutTool(tool);
    auto t = NewACPTopic(name, tool.ID);
    Start(t->id);
    return t;
  }
  void Start(const std::string& id) {
    Call("StartSession", {id});
    WaitEvent("session:state", [&](const common::Json& v) {
      return v.at(0) ==
             common::Json{{"topicId", id}, {"state", "idle"}, {"status", "acp connected"}};
    });
  }
  fs::path PrivateDir(const topic::TopicPtr& t) { return fs::path(t->workDir) / ".pendrel"; }
  common::Json ProjectJson(const topic::TopicPtr& t) {
    return common::ParseJson(test::ReadText(PrivateDir(t) / "project.json"));
  }
  std::string AcpLog(const fs::path& dir) {
    std::string text;
    try {
      text = test::ReadText(dir / "acp.log");
    } catch (const std::exception&) {
      // Not written yet.
    }
    return text;
  }
};

TEST_F(ACPStartTest, StartListStopAndDelete) {
  auto t = StartedTopic("a", AgentTool("agent"));
  const std::string sid = Call("GetTopicSessionID", {t->id}).get<std::string>();
  EXPECT_TRUE(sid.starts_with("hub-"));
  EXPECT_EQ(ProjectJson(t)["sessionIds"], (common::Json{{"agent", sid}}));
  EXPECT_TRUE(Call("IsSessionRunning", {t->id}).get<bool>());

  const auto rows = Call("GetProcessList", common::Json::array());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["toolName"], "agent (ACP)");
  EXPECT_EQ(rows[0]["sessionType"], "acp");
  EXPECT_EQ(rows[0]["topicName"], "a");
  EXPECT_EQ(Call("GetAllSessionStates", common::Json::array()),
            (common::Json::array({{{"topicId", t->id},
                                   {"sessionType", "acp"},
                                   {"state", "idle"},
                                   {"status", "acp idle"}}})));

  // A second start only re-announces the running session.
  Call("StartSession", {t->id});
  EXPECT_EQ(Call("GetTopicSessionID", {t->id}).get<std::string>(), sid);

  Call("StopSession", {t->id});
  Call("StopSession", {t->id});
  int stopped = 0;
  for (const auto& e : Events()) {
    if (e.name == "session:state" && e.values.at(0)["topicId"] == t->id &&
        e.values.at(0)["state"] == "stopped") {
      EXPECT_EQ(e.values.at(0)["status"], "acp disconnected");
      ++stopped;
    }
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(Call("IsSessionRunning", {t->id}).get<bool>());
  EXPECT_TRUE(Call("GetProcessList", common::Json::array()).empty());

  // A restarted agent resumes the saved session; deleting the topic stops it.
  Start(t->id);
  EXPECT_EQ(Call("GetTopicSessionID", {t->id}).get<std::string>(), sid);
  Call("DeleteTopic", {t->id});
  EXPECT_TRUE(Eventually([&] { return Call("GetProcessList", common::Json::array()).empty(); }));
  EXPECT_TRUE(Call("GetTopicUsage", {t->id}).is_null());
}

TEST_F(ACPStartTest, ArgumentsWithoutACPCommandRunThePlainCommand) {
  auto tool = AgentTool("agent");
  tool.Command = node_;
  tool.ACPCommand.clear();
  auto t = StartedTopic("a", tool);
  EXPECT_FALSE(Call("GetTopicSessionID", {t->id}).get<std::string>().empty());
}

TEST_F(ACPStartTest, Refusals) {
  auto plain = AgentTool("plain");
  plain.ACPCommand.clear();
  plain.ACPArgs.reset();
  PutTool(plain);
  auto t = NewACPTopic("a", "plain");
  EXPECT_EQ(ErrorOf([&] { Call("StartSession", {t->id}); }), "工具 plain 不支持 ACP 模式");

  PutTool(AgentTool("agent"));
  // A remote start fails at the first step that cannot work, with the step named.
  const std::string closed = "ssh://u@127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/x";
  struct Case {
    std::string work_dir;
    std::string error_prefix;
  } cases[] = {
      {"ssh://h:22/x",
       "解析 SSH 路径失败: SSH 路径缺少用户名 (需要 ssh://user@host/path): ssh://h:22/x"},
      {closed, "SSH 远端 OS 探测失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    auto remote = hub_->TopicStore()->Create("r", "", c.work_dir, "agent", "", "", "simple", "acp");
    const std::string err = ErrorOf([&] { Call("StartSession", {remote->id}); });
    EXPECT_TRUE(err.starts_with(c.error_prefix)) << err;
    EXPECT_FALSE(Call("IsSessionRunning", {remote->id}).get<bool>());
  }
}

TEST_F(ACPStartTest, MissingAgentProgramIsNamedWithThePathSearched) {
  auto tool = AgentTool("missing");
  tool.ACPCommand = "pendrel-no-such-tool";
  PutTool(tool);
  auto t = NewACPTopic("a", "missing");
  // The search path is the tool path, which the hub's start-up refreshes (without repeats).
  ASSERT_TRUE(test::Eventually([] { return platform::HasToolPath(); }));
  const std::string path = platform::ToolSearchPath();
  EXPECT_EQ(ErrorOf([&] { Call("StartSession", {t->id}); }),
            std::string("启动 pendrel-no-such-tool 失败: 找不到命令 \"pendrel-no-such-tool\"（已在 "
                        "PATH 中查找: ") +
                path + "）。请安装它，或在工具设置中修改命令。");
  EXPECT_FALSE(Call("IsSessionRunning", {t->id}).get<bool>());
  EXPECT_TRUE(Call("GetProcessList", common::Json::array()).empty());
}

TEST_F(ACPStartTest, LegacyClaudeCodeSessionIsResumedAndMigrated) {
  PutTool(AgentTool("claude-code"));
  auto t = NewACPTopic("a", "claude-code");
  project::Config legacy;
  legacy.sessionId = "legacy-1";
  project::Save(t->workDir, legacy);
  Start(t->id);
  EXPECT_EQ(Call("GetTopicSessionID", {t->id}).get<std::string>(), "legacy-1");
  const auto saved = ProjectJson(t);
  EXPECT_FALSE(saved.contains("sessionId"));
  EXPECT_EQ(saved["sessionIds"], (common::Json{{"claude-code", "legacy-1"}}));
}

TEST_F(ACPStartTest, SubTopicWithTheParentsIdForksTheParent) {
  auto parent = StartedTopic("p", AgentTool("agent", "other", {"--fork"}));
  const std::string parent_sid = Call("GetTopicSessionID", {parent->id}).get<std::string>();
  auto sub = hub_->TopicStore()->CreateSubTopic(parent->id, "s");
  const fs::path sub_dir = PrivateDir(parent) / "tabs" / ACPShortID(sub->id);
  project::Config copied;
  copied.SetSessionID("agent", parent_sid);
  project::SaveDir(sub_dir.string(), copied);

  Start(sub->id);
  EXPECT_EQ(Call("GetTopicSessionID", {sub->id}).get<std::string>(), parent_sid + "-fork");
  const auto sub_saved = common::ParseJson(test::ReadText(sub_dir / "project.json"));
  EXPECT_EQ(sub_saved["sessionIds"]["agent"], parent_sid + "-fork");
  EXPECT_EQ(ProjectJson(parent)["sessionIds"]["agent"], parent_sid);
}

TEST_F(ACPStartTest, SavedModeAndModelAreAppliedAfterTheStart) {
  struct Case {
    std::string kind;
    std::string want_model;  // empty: no model request
  };
  // Kilo Code reads its model from its configuration file; Pi Agent on the Anthropic
  // protocol names it "anthropic/<model>".
  const std::vector<Case> cases = {{"kilocode", ""}, {"pi-agent", "anthropic/m1"}};
  for (const auto& c : cases) {
    PutTool(AgentTool("t-" + c.kind, c.kind));
    auto t = NewACPTopic(c.kind, "t-" + c.kind, "m1", "deepseek");
    hub_->UpdateTopicAdvanced(t->id, "anthropic", {});
    project::Config cfg;
    cfg.SetACPMode("t-" + c.kind, "plan");
    project::Save(t->workDir, cfg);
    Start(t->id);
    const fs::path dir = PrivateDir(t);
    // The mode request comes last, after the model's; "plan" alone also stands in the
    // session's option list.
    ASSERT_TRUE(Eventually([&] {
      std::istringstream lines(AcpLog(dir));
      for (std::string line; std::getline(lines, line);) {
        const bool sent = line.find(" ->] ") != std::string::npos;
        const bool mode_request = line.find("session/set_mode") != std::string::npos ||
                                  line.find("session/set_config_option") != std::string::npos;
        if (sent && mode_request && line.find("\"plan\"") != std::string::npos) return true;
      }
      return false;
    })) << c.kind;
    const std::string log = AcpLog(dir);
    if (c.want_model.empty()) {
      EXPECT_EQ(log.find("\"configId\":\"model\""), std::string::npos) << c.kind;
    } else {
      EXPECT_NE(log.find("\"value\":\"" + c.want_model + "\""), std::string::npos) << log;
    }
  }
}

TEST_F(ACPStartTest, UnreadableProjectConfigurationIsNeverOverwritten) {
  PutTool(AgentTool("agent"));
  auto t = NewACPTopic("a", "agent");
  const fs::path file = PrivateDir(t) / "project.json";
  fs::create_directories(file.parent_path());
  fs::create_symlink("project.json", file);  // a loop: opening it fails
  Start(t->id);
  hub_->Shutdown();
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST_F(ACPStartTest, ShutdownSavesLiveSessionIds) {
  auto t = StartedTopic("a", AgentTool("agent"));
  const std::string sid = Call("GetTopicSessionID", {t->id}).get<std::string>();
  project::Save(t->workDir, project::Config{});
  hub_->Shutdown();
  EXPECT_EQ(ProjectJson(t)["sessionIds"], (common::Json{{"agent", sid}}));
}

TEST_F(ACPStartTest, ModelChosenInTheAgentIsStoredWhenTheProviderListsIt) {
  modelcfg::Provider p1;
  p1.ID = "p1";
  p1.Name = "P1";
  p1.Models.emplace_back().ID = "m1";
  hub_->ModelCfgStore()->AddCustomProvider(p1);
  struct Case {
    std::string kind, topic_provider, model_ref, provider_ref, want_model, want_provider;
  };
  // Pi Agent keeps the topic's provider; the others start without a model.
  const std::vector<Case> cases = {
      {"opencode", "", "pn-p1/m1", "pn-p1", "m1", "p1"},
      {"opencode", "", "pn-p1/unlisted", "pn-p1", "", ""},
      {"qoder", "", "pn-p1/m1", "", "m1", "p1"},
      {"pi-agent", "p1", "openai/m1", "openai", "m1", "p1"},  // the topic's provider
      {"other", "", "m1", "nope", "", ""},                    // unknown provider
  };
  int n = 0;
  for (const auto& c : cases) {
    PutTool(AgentTool("t-" + c.kind, c.kind));
    auto t = hub_->TopicStore()->Create("x", "", Work("x" + std::to_string(++n)), "t-" + c.kind, "",
                                        c.topic_provider, "simple", "acp");
    ErrorOf([&] { hub_->ACPSetModel(t->id, c.model_ref, c.provider_ref); });  // no agent runs
    const auto after = hub_->TopicStore()->Get(t->id);
    EXPECT_EQ(after->modelId, c.want_model) << c.kind << " " << c.model_ref;
    EXPECT_EQ(after->providerId, c.want_model.empty() ? t->providerId : c.want_provider)
        << c.kind << " " << c.model_ref;
  }
}

TEST_F(ACPStartTest, StartupHookOpensAHookTurnAndMarksTheTopic) {
  auto t = StartedTopic("a", AgentTool("agent"));
  hooks::Write(t->workDir, hooks::kOnCreate, "hello from hook");
  Call("RunACPStartupHooks", {t->id});
  const auto e = WaitEvent("acp:user_msg:" + t->id);
  ASSERT_FALSE(e.values.empty());
  const auto msg = common::ParseJson(e.values.at(0).get<std::string>());
  EXPECT_EQ(msg["text"], "hello from hook");
  EXPECT_TRUE(msg["turnId"].get<std::string>().starts_with("hook-"));
  EXPECT_TRUE(hub_->TopicStore()->Get(t->id)->hookCreated);
  EXPECT_EQ(ErrorOf([&] { Call("RunACPStartupHooks", {"nope"}); }), "话题 nope 不存在");
}

}  // namespace
}  // namespace pendrel::app
