#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include "common/error.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/store.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

using test::ReadText;

TEST_F(HubTest, StartupWritesClaudeSettingsOnce) {
  fs::path file = home_.Home() / ".claude" / "settings.json";
  EXPECT_EQ(ReadText(file), "{\n  \"bypassPermissionsModeEnabled\": true,\n  \"hasCompletedOnboarding\": true\n}");
}

TEST_F(HubTest, ClearTopicSessionOfASubTopicTouchesOnlyItsOwnFile) {
  auto parent = hub_->TopicStore()->Create("p", "", Work("a"), "claude-code", "", "", "", "cli");
  auto child = hub_->TopicStore()->CreateSubTopic(parent->id, "c");
  project::Update(parent->workDir, [](project::Config& c) { c.SetSessionID("claude-code", "parent-sid"); });
  fs::path child_dir = fs::path(project::LocalPendrelDir(parent->workDir)) / "tabs" / child->id.substr(0, 8);
  project::UpdateDir(child_dir.string(), [](project::Config& c) { c.SetSessionID("claude-code", "child-sid"); });

  Call("ClearTopicSession", {child->id});
  EXPECT_EQ(project::LoadDir(child_dir.string()).GetSessionID("claude-code"), "");
  EXPECT_EQ(project::Load(parent->workDir).GetSessionID("claude-code"), "parent-sid");

  fs::path before = project::ConfigFile(parent->workDir);
  std::string parent_bytes = ReadText(before);
  EXPECT_THROW(Call("ClearTopicSession", {"no-such-topic"}), common::Error);
  EXPECT_EQ(ReadText(before), parent_bytes);
}

TEST_F(HubTest, CloseActionAndTagOrderPersist) {
  EXPECT_EQ(Call("GetCloseAction", common::Json::array()), "ask");
  Call("SetCloseAction", {"whatever"});
  EXPECT_EQ(Call("GetCloseAction", common::Json::array()), "whatever");
  Call("SetTagOrder", common::Json::array({common::Json::array({"b", "a"})}));
  EXPECT_EQ(Call("GetTagOrder", common::Json::array()), common::Json({"b", "a"}));
  std::string file = ReadText(home_.DataDir() / "settings.json");
  EXPECT_NE(file.find("\"closeAction\": \"whatever\""), std::string::npos) << file;
  hub_->QuitApp();
  EXPECT_EQ(Call("GetCloseAction", common::Json::array()), "exit");
}

TEST_F(HubTest, SettingsRoundTripThroughTheBinding) {
  common::Json s = Call("GetSettings", common::Json::array());
  EXPECT_EQ(s["bridgePort"], bridge_port_);
  s["closeAction"] = "minimize";
  Call("SaveSettings", {s});
  EXPECT_EQ(Call("GetSettings", common::Json::array())["closeAction"], "minimize");
}

TEST_F(HubTest, SSHCredentialsAndPasswordLookup) {
  const std::string key = "root@example.test:22";
  auto first = hub_->TopicStore()->Create("r1", "", "ssh://root@example.test/a", "codex", "", "", "", "cli");
  auto second = hub_->TopicStore()->Create("r2", "", "ssh://root@example.test/b", "codex", "", "", "", "cli");
  // second was created last, so it stands first in the list.
  Call("SaveSSHCredentials", {first->id, key, "pw-first"});
  EXPECT_TRUE(Call("HasSSHCredentials", {first->id, key}).get<bool>());
  EXPECT_FALSE(Call("HasSSHCredentials", {second->id, key}).get<bool>());
  EXPECT_EQ(hub_->sshPasswordLookup(key), "pw-first");

  // An undecryptable copy under the earlier topic is skipped in favour of the later one.
  Call("SaveSSHCredentialsByWorkDir", {second->workDir, key, "pw-second"});
  project::Update(second->workDir, [&](project::Config& c) { c.sshCreds[key].password = "AAAA"; });
  EXPECT_EQ(hub_->sshPasswordLookup(key), "pw-first");
  EXPECT_EQ(hub_->sshPasswordLookup("nobody@example.test:22"), "");

  Call("DeleteSSHCredentials", {first->id, key});
  EXPECT_FALSE(Call("HasSSHCredentials", {first->id, key}).get<bool>());
  EXPECT_EQ(ReadText(project::ConfigFile(first->workDir)).find("sshCreds"), std::string::npos);
}

TEST_F(HubTest, StartupScriptOfASubTopicIsItsOwn) {
  auto parent = hub_->TopicStore()->Create("p", "", "ssh://u@h:2222/x", "codex", "", "", "", "cli");
  auto child = hub_->TopicStore()->CreateSubTopic(parent->id, "c");
  Call("SaveSSHStartupScriptByWorkDir", {parent->workDir, "source ~/.profile"});
  Call("SaveSSHStartupScript", {child->id, "export A=1"});
  EXPECT_EQ(Call("GetSSHStartupScript", {parent->id}), "source ~/.profile");
  EXPECT_EQ(Call("GetSSHStartupScript", {child->id}), "export A=1");
  EXPECT_THROW(Call("GetSSHStartupScript", {"missing"}), common::Error);
}

}  // namespace
}  // namespace pendrel::app
