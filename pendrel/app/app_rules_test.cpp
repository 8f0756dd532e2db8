// The hub's rule, hook, mode and set-up script operations, called as the page calls them.

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"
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
  auto remote = hub_->TopicStore()->Create("r", "", "ssh://u@h:22/x", "codex", "", "", "", "cli");
  EXPECT_EQ(ErrorOf([&] { Call("GenerateRuleFiles", {remote->id}); }).rfind("SSH 连接失败: ", 0), 0u);
}

TEST_F(HubTest, HookContentByTopicAndRefusedNames) {
  auto t = hub_->TopicStore()->Create("p", "", Work("h"), "claude-code", "", "", "", "cli");
  EXPECT_FALSE(Call("CheckExistingHooks", {t->workDir}).get<bool>());
  Call("SaveHookContent", {t->id, "on_open.md", "  继续 {WORK_DIR}\n"});
  EXPECT_EQ(Call("GetHookContent", {t->id, "on_open.md"}), "继续 {WORK_DIR}");
  EXPECT_TRUE(Call("CheckExistingHooks", {t->workDir}).get<bool>());
  EXPECT_EQ(Call("GetHookContent", {t->id, "on_create.md"}), "");
  for (const char* bad : {"../x.md", "a/b.md", "..", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Call("SaveHookContent", {t->id, bad, "x"}), common::Error);
    EXPECT_THROW(Call("GetHookContent", {t->id, bad}), common::Error);
  }
  EXPECT_FALSE(fs::exists(fs::path(project::LocalPendrelDir(t->workDir)) / "x.md"));
}

TEST_F(HubTest, ToolScriptEditorRoundTrip) {
  Call("SaveToolScript", {"claude-code", "echo hi\n"});
  const auto got = Call("GetToolScript", {"claude-code"});
  const std::string path = (fs::path(hub_->DataDirPath()) / "tool_scripts" / "claude-code.sh").string();
  EXPECT_EQ(got["content"], "echo hi\n");
  EXPECT_EQ(got["source"], "external:" + path);
  EXPECT_EQ(got["externalPath"], path);
  EXPECT_THROW(Call("SaveToolScript", {"../evil", "x"}), common::Error);
  EXPECT_FALSE(fs::exists(fs::path(hub_->DataDirPath()) / "evil.sh"));
}

}  // namespace
}  // namespace pendrel::app
