// The hub's topic operations: listing, creating, importing, changing, ordering and
// deleting topics, with what a change needs besides the store (seed documents and hook
// files for a new local topic, stopping the tool before a delete or a move to another
// host, rule files after a tool change, bridge notices).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/utf8.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/app/logops.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/modes/modes.h"
#include "pendrel/platform/desktop_open.h"
#include "pendrel/project/config.h"
#include "pendrel/project/paths.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/sshfs/paths.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShortIdLength = 8;
constexpr std::string_view kDefaultMode = "simple";

std::string ShortId(const std::string& id) { return id.substr(0, kShortIdLength); }

std::string FirstEnabledToolID(const settings::Settings& s) {
  const auto it = std::ranges::find_if(s.tools, &settings::CLITool::Enabled);
  return it == s.tools.end() ? std::string() : it->ID;
}

std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string ToolDisplayName(const settings::Store& store, const std::string& tool_id) {
  const auto tool = store.FindTool(tool_id);
  return tool ? tool->Name : tool_id;
}

// Each seed document is written only when missing; a failure leaves the topic usable.
void SeedModeDocuments(const topic::Topic& t, const std::string& tool_name) {
  const fs::path dir = t.workDir;
  const auto ignore = [](auto&& write) {
    try {
      write();
    } catch (const std::exception&) {
    }
  };
  ignore([&] { modes::WriteIntroduceMD(dir, t.name, t.description, tool_name, t.mode); });
  ignore([&] { modes::WriteWorkflowMD(dir, t.mode); });
  ignore([&] { modes::WriteTasksMD(dir, t.mode); });
  if (t.mode == "large") ignore([&] { modes::WriteBugsMD(dir); });
}

// Moves a remote topic's local data folder to the one of its new address, keeping a
// folder already there under a ".bak-<unix seconds>" name.
void MoveLocalDataRoot(const std::string& old_dir, const std::string& new_dir,
                       const std::string& data_dir) {
  const fs::path from = project::LocalDataRoot(old_dir, data_dir);
  const fs::path to = project::LocalDataRoot(new_dir, data_dir);
  std::error_code ec;
  if (from == to || !fs::exists(from, ec)) return;
  if (fs::exists(to, ec)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    fs::rename(to, fs::path(to.string() + ".bak-" + std::to_string(secs)), ec);
    if (ec) throw common::Error::Wrap("目标本地目录已存在且备份失败", ec.message());
  }
  fs::rename(from, to, ec);
  if (ec) throw common::Error::Wrap("迁移本地映射目录失败", ec.message());
}

// Sets old to the topic and returns the debug log of its work directory; nullptr (and old
// untouched) for an unknown id, whose store error the caller's change then gives.
std::shared_ptr<session::DebugLog> TopicDebugLog(const topic::Store& store, const std::string& id,
                                                 const std::string& data_dir,
                                                 topic::TopicPtr& old) {
  topic::TopicPtr found = store.Find(id);
  if (!found) return nullptr;
  old = std::move(found);
  return session::NewDebugLog(old->workDir, data_dir);
}

}  // namespace

std::vector<topic::TopicPtr> App::ListTopics() const { return topic_store_->List(); }

std::optional<std::vector<topic::TopicPtr>> App::ListSubTopics(const std::string& parent_id) const {
  return topic_store_->ListChildren(parent_id);
}

topic::TopicPtr App::CreateTopic(const std::string& name, const std::string& description,
                                 const std::string& work_dir, const std::string& tool_id,
                                 const std::string& model_id, const std::string& provider_id,
                                 const std::string& mode, const std::string& session_type,
                                 bool overwrite_hooks) {
  settings_store_->ReloadIfChanged();
  const std::string tool = tool_id.empty() ? FirstEnabledToolID(settings_store_->Get()) : tool_id;
  auto t = topic_store_->Create(name, description, work_dir, tool, model_id, provider_id,
                                OrDefault(mode, kDefaultMode),
                                OrDefault(session_type, toolkind::kAgentSessionType));
  if (!project::IsRemoteWorkDir(t->workDir)) {
    SeedModeDocuments(*t, ToolDisplayName(*settings_store_, t->toolId));
    try {
      if (overwrite_hooks) {
        hooks::InitWithModeForce(t->workDir, t->mode);
      } else {
        hooks::InitWithMode(t->workDir, t->mode);
      }
    } catch (const std::exception&) {
      // Missing hook files only mean no start-up prompt; the topic itself is fine.
    }
  }
  notifyTopicChanged("created", *t);
  return t;
}

topic::TopicPtr App::ImportTopic(const std::string& name, const std::string& description,
                                 const std::string& work_dir, const std::string& tool_id,
                                 const std::string& model_id, const std::string& provider_id,
                                 const std::string& mode, const std::string& session_type) {
  const std::string tool = tool_id.empty() ? FirstEnabledToolID(settings_store_->Get()) : tool_id;
  auto t = topic_store_->Create(name, description, work_dir, tool, model_id, provider_id,
                                OrDefault(mode, kDefaultMode),
                                OrDefault(session_type, toolkind::kAgentSessionType));
  if (hooks::HasExistingHooks(t->workDir)) {
    // The project already has its prompts: its creation prompt must not run again.
    try {
      topic_store_->MarkHookCreated(t->id);
      t = topic_store_->Get(t->id);
    } catch (const std::exception&) {
    }
  }
  notifyTopicChanged("created", *t);
  return t;
}

modes::IntroduceInfo App::ParseIntroduceMD(const std::string& folder) const {
  std::string text;
  try {
    text = common::ReadFile(fs::path(folder) / "introduce.md");
  } catch (const std::exception& e) {
    throw common::Error::Wrap("未找到 introduce.md", e);
  }
  return modes::ParseIntroduceMD(text);
}

topic::TopicPtr App::CreateSubTopic(const std::string& parent_id, const std::string& name) {
  return topic_store_->CreateSubTopic(parent_id, name);
}

void App::DeleteTopic(const std::string& id) {
  // Null is not yet an error: the store's delete below gives it.
  const topic::TopicPtr found = topic_store_->Find(id);
  try {
    SessionMgr()->Stop(id);
  } catch (const std::exception&) {
    // A tool that cannot be stopped must not keep its topic from being deleted.
  }
  acp_->Manager()->Stop(id);
  acp_->Manager()->ClearUsage(id);
  StopWatch(id);
  topic_store_->Delete(id);
  if (found) notifyTopicChanged("deleted", *found);
}

void App::RenameTopic(const std::string& id, const std::string& name) {
  topic_store_->Rename(id, name);
}

void App::UpdateTopicAlias(const std::string& id, const std::string& alias) {
  topic_store_->UpdateAlias(id, alias);
}

void App::UpdateTopicAliasInfo(const std::string& id, const std::string& alias,
                               const std::string& description) {
  topic_store_->UpdateAliasInfo(id, alias, description);
}

void App::MoveTopic(const std::string& id, const std::string& direction) {
  topic_store_->Move(id, direction);
}

void App::ReorderTopics(const std::vector<std::string>& ids) { topic_store_->ReorderTopLevel(ids); }

topic::TopicPtr App::UpdateTopicInfo(const std::string& id, const std::string& name,
                                     const std::string& description) {
  topic::TopicPtr old;
  if (auto log = TopicDebugLog(*topic_store_, id, data_dir_, old);
      log && (old->name != name || old->description != description)) {
    log->Log("TOPIC_UPDATE_INFO topic={} oldName={} newName={} oldDesc={} newDesc={}",
             ShortId(old->id), common::Quote(old->name), common::Quote(name),
             common::Quote(old->description), common::Quote(description));
  }
  topic_store_->UpdateInfo(id, name, description);
  return topic_store_->Get(id);
}

topic::TopicPtr App::UpdateTopicModel(const std::string& id, const std::string& model_id,
                                      const std::string& provider_id) {
  topic::TopicPtr old;
  if (auto log = TopicDebugLog(*topic_store_, id, data_dir_, old);
      log && (old->modelId != model_id || old->providerId != provider_id)) {
    log->Log("TOPIC_UPDATE_MODEL topic={} oldModel={} oldProvider={} newModel={} newProvider={}",
             ShortId(old->id), common::LogValue(old->modelId), common::LogValue(old->providerId),
             common::LogValue(model_id), common::LogValue(provider_id));
  }
  topic_store_->UpdateModel(id, model_id, provider_id);
  return topic_store_->Get(id);
}

topic::TopicPtr App::UpdateTopicSessionType(const std::string& id,
                                            const std::string& session_type) {
  topic::TopicPtr old;
  if (auto log = TopicDebugLog(*topic_store_, id, data_dir_, old);
      log && old->sessionType != session_type) {
    log->Log("TOPIC_UPDATE_SESSION_TYPE topic={} oldType={} newType={}", ShortId(old->id),
             old->sessionType, session_type);
  }
  topic_store_->UpdateSessionType(id, session_type);
  return topic_store_->Get(id);
}

topic::TopicPtr App::UpdateTopicTag(const std::string& id, const std::string& tag) {
  topic::TopicPtr old;
  if (auto log = TopicDebugLog(*topic_store_, id, data_dir_, old); log && old->tag != tag) {
    log->Log("TOPIC_UPDATE_TAG topic={} oldTag={} newTag={}", ShortId(old->id), old->tag, tag);
  }
  topic_store_->UpdateTag(id, tag);
  return topic_store_->Get(id);
}

topic::TopicPtr App::UpdateTopicAdvanced(const std::string& id, const std::string& api_protocol,
                                         const std::map<std::string, std::string>& env_vars) {
  if (!api_protocol.empty() && api_protocol != "anthropic" && api_protocol != "openai" &&
      api_protocol != "responses") {
    throw common::Error(fmt::format(
        "无效的 apiProtocol: {}（必须是 anthropic / openai / responses / 空）", api_protocol));
  }
  topic_store_->UpdateAdvanced(id, api_protocol, env_vars);
  return topic_store_->Get(id);
}

topic::TopicPtr App::UpdateTopicToolAndModel(const std::string& id, const std::string& tool_id,
                                             const std::string& model_id,
                                             const std::string& provider_id) {
  settings_store_->ReloadIfChanged();
  common::Log("app", "UpdateTopicToolAndModel: topic={} tool={} model={} provider={}", ShortId(id),
              common::LogValue(tool_id), common::LogValue(model_id),
              common::Quote(common::LogValue(provider_id)));
  if (!model_id.empty() && provider_id.empty()) {
    common::Log("app", "WARNING: model={} but provider is empty!", common::LogValue(model_id));
  }
  topic_store_->UpdateToolAndModel(id, tool_id, model_id, provider_id);
  auto t = topic_store_->Get(id);
  if (!project::IsRemoteWorkDir(t->workDir)) {
    try {
      modes::WriteIntroduceMD(t->workDir, t->name, t->description,
                              ToolDisplayName(*settings_store_, t->toolId), t->mode);
    } catch (const std::exception&) {
      // The document is a convenience for the agent; the tool change stands without it.
    }
  }
  try {
    GenerateRuleFiles(id);
  } catch (const std::exception& e) {
    common::Log("app", "UpdateTopicToolAndModel: generate rule files err={}", e.what());
  }
  return t;
}

topic::TopicPtr App::UpdateTopicTool(const std::string& id, const std::string& tool_id) {
  const auto t = topic_store_->Get(id);
  return UpdateTopicToolAndModel(id, tool_id, t->modelId, t->providerId);
}

void App::MigrateTopicWorkDir(const std::string& id, const std::string& new_work_dir) {
  std::string dir = new_work_dir;
  std::ranges::replace(dir, '\\', '/');
  topic_store_->UpdateWorkDir(id, dir);
}

void App::UpdateTopicSSHEndpoint(const std::string& id, const std::string& new_work_dir,
                                 const std::string& password) {
  if (!project::IsRemoteWorkDir(new_work_dir)) throw common::Error("新地址必须是 ssh:// 路径");
  sshfs::RemotePath addr;
  try {
    addr = sshfs::ParseRemotePath(new_work_dir);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("ssh 路径不合法", e);
  }
  const auto t = topic_store_->Get(id);
  if (!project::IsRemoteWorkDir(t->workDir)) {
    throw common::Error(fmt::format("话题 {} 不是 SSH 话题，不能修改 SSH 地址", ShortId(t->id)));
  }
  // The tool must not write into the data folder while it moves.
  if (acp_->Manager()->IsRunning(id)) {
    acp_->Manager()->Stop(id);
  } else {
    SessionMgr()->Stop(id);
  }
  if (new_work_dir != t->workDir) MoveLocalDataRoot(t->workDir, new_work_dir, data_dir_);
  topic_store_->UpdateWorkDir(id, new_work_dir);
  if (!password.empty()) {
    SaveSSHCredentialsByWorkDir(new_work_dir,
                                project::SSHCredKey(addr.Username, addr.Host, addr.Port), password);
  }
  // Every account reconnects, with the credential just stored and to the new address.
  ssh_explorer_->Close();
}

std::vector<std::string> App::GetAllTags() const { return topic_store_->GetAllTags(); }

common::Json App::GetTopicUsage(const std::string& id) const {
  const auto usage = acp_->Manager()->GetUsage(id);
  if (!usage) return nullptr;
  return common::Json(*usage);
}

common::Json App::GetAllTopicUsage() const {
  common::Json all = common::Json::object();
  for (const auto& [id, usage] : acp_->Manager()->GetAllUsage()) all[id] = usage;
  return all;
}

std::string App::GetTopicSessionID(const std::string& id) const {
  // A live agent's session is newer than whatever was saved.
  if (std::string live = acp_->Manager()->GetSessionID(id); !live.empty()) return live;
  try {
    const auto t = topic_store_->Get(id);
    return loadProjectCfg(*t).GetSessionID(t->toolId);
  } catch (const std::exception&) {
    return "";
  }
}

void App::OpenSessionDir(const std::string& id) const {
  const auto t = topic_store_->Get(id);
  const auto tool = settings_store_->FindTool(t->toolId);
  const toolkind::Entry* kind = tool ? &toolkind::Lookup(tool->Kind) : nullptr;
  const fs::path dir = kind ? toolkind::SessionDir(*kind, UserHome(), t->workDir) : fs::path();
  if (dir.empty()) throw common::Error("未知工具，无法定位会话目录");
  if (kind->sessions.base == toolkind::SessionFolder::Base::kWorkDir &&
      project::IsRemoteWorkDir(t->workDir)) {
    // Joined to an "ssh://" text it would name a stray relative folder here.
    throw common::Error("远程话题的会话目录在远端主机上，无法在本地打开");
  }
  try {
    common::MakeDirs(dir);
  } catch (const std::exception&) {
    // The file manager shows its own error for a folder that is not there.
  }
  platform::OpenInFileManager(dir);
}

void App::migrateTopicProviders() {
  for (const auto& t : topic_store_->List()) {
    if (t->modelId.empty() || !t->providerId.empty()) continue;
    const auto found = model_cfg_store_->ProviderForModel(t->modelId);
    if (!found.found) continue;
    try {
      topic_store_->UpdateModel(t->id, t->modelId, found.provider.ID);
    } catch (const std::exception& e) {
      common::Log("migrate", "topic {}: {}", ShortId(t->id), e.what());
      continue;
    }
    common::Log("migrate", "topic {}: set providerId={} for model={}", ShortId(t->id),
                found.provider.ID, t->modelId);
  }
}

}  // namespace pendrel::app
