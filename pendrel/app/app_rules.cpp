// The hub's operations on the files a topic's tool reads besides its own configuration:
// rule files, hook files, mode table and tool set-up scripts.

#include <memory>
#include <string>

#include "common/error.h"
#include "pendrel/app/app.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/modes/modes.h"
#include "pendrel/project/paths.h"
#include "pendrel/rules/rules.h"
#include "pendrel/settings/store.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/toolscript/toolscript.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

rules::UserRules App::GetUserRules() const { return rules::LoadUserRules(data_dir_); }

void App::SaveUserRules(const rules::UserRules& r) { rules::SaveUserRules(data_dir_, r); }

rules::ProjectRules App::GetProjectRules(const std::string& topic_id) const {
  return rules::Load(topic_store_->Get(topic_id)->workDir);
}

void App::SaveProjectRules(const std::string& topic_id, const rules::ProjectRules& r) {
  rules::Save(topic_store_->Get(topic_id)->workDir, r);
}

void App::GenerateRuleFiles(const std::string& topic_id) {
  const auto t = topic_store_->Get(topic_id);
  const auto tool = settings_store_->FindTool(t->toolId);
  if (!tool) throw common::Error("找不到工具配置（toolId=" + t->toolId + "）");
  const std::string format = tool->RulesFormat.empty() ? "agents" : tool->RulesFormat;
  const std::string file = tool->RulesFile.empty() ? "AGENTS.md" : tool->RulesFile;
  std::optional<rules::UserRules> user;
  try {
    user = rules::LoadUserRules(data_dir_);
  } catch (const std::exception&) {
    // Damaged user rules count as none: the project's own rules are still written.
  }
  std::unique_ptr<toolkind::projFS> fs;
  if (project::IsRemoteWorkDir(t->workDir)) {
    fsexplorer::SSHExplorer::Conn remote;
    try {
      remote = ssh_explorer_->ConnFor(t->workDir);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("SSH 连接失败", e);
    }
    // The rules themselves stay in the work directory's local mirror; only the files
    // the tool reads go to the host.
    fs = std::make_unique<toolkind::sshProjFS>(remote.conn, remote.path);
  } else {
    fs = std::make_unique<toolkind::localProjFS>(t->workDir);
  }
  rules::Generate(*fs, t->workDir, format, file, user ? &*user : nullptr, tool->RulesDir);
}

bool App::CheckExistingHooks(const std::string& dir) const { return hooks::HasExistingHooks(dir); }

std::string App::GetHookContent(const std::string& topic_id, const std::string& name) const {
  hooks::ValidateHookName(name);
  return hooks::Read(topic_store_->Get(topic_id)->workDir, name);
}

void App::SaveHookContent(const std::string& topic_id, const std::string& name,
                          const std::string& content) {
  hooks::ValidateHookName(name);
  hooks::Write(topic_store_->Get(topic_id)->workDir, name, content);
}

std::vector<std::string> App::GetHookNames() const { return hooks::GetHookNames(); }

std::vector<modes::Mode> App::GetModes() const { return modes::Modes(); }

common::Json App::GetToolScript(const std::string& tool_id) const {
  const auto tool = settings_store_->FindTool(tool_id);
  return toolscript::GetToolScript(data_dir_, tool_id, tool ? tool->SetupScript : std::string());
}

void App::SaveToolScript(const std::string& tool_id, const std::string& content) {
  toolscript::SaveToolScript(data_dir_, tool_id, content);
}

}  // namespace pendrel::app
