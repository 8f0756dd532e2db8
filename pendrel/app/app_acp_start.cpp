// Starting a topic's agent over the agent protocol: the planned agent command, the session
// to resume (or fork), the saved model and mode re-applied after the start, the model-list
// fallback, the topic's model kept from what the agent reports, and the start-up hook.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/app/topic_start.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/command_not_found.h"
#include "pendrel/platform/process.h"
#include "pendrel/project/paths.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/missing_command.h"
#include "pendrel/settings/store.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

// Long enough for the agent to have announced its session and options after the start.
constexpr std::chrono::milliseconds kApplyModelDelay{500};
// How long an OpenCode agent gets to announce a model list of its own.
constexpr std::chrono::milliseconds kOpenCodeFallbackDelay = std::chrono::seconds(10);

// The command as found on PATH; the bare command when it is not there, so that the
// agent's start reports the failure. There is no registry to rebuild PATH from here: the
// second lookup only catches a program installed meanwhile.
std::string ResolveAgentCommand(const std::string& topic_id, const std::string& command) {
  const std::string tag = "acp:" + ACPShortID(topic_id);
  if (std::string found = platform::FindExecutable(command); !found.empty()) return found;
  const std::string err = fmt::format("exec: {}: executable file not found in $PATH", command);
  common::Log(tag, "LookPath({}) failed: {} — refreshing PATH and retry", command, err);
  if (std::string found = platform::FindExecutable(command); !found.empty()) {
    common::Log(tag, "LookPath({}) resolved after PATH refresh: {}", command, found);
    return found;
  }
  common::Log(tag, "LookPath({}) still failed after refresh: {} — letting child process report",
              command, err);
  return command;
}

bool ListsModel(const std::vector<modelcfg::ModelInfo>& models, const std::string& id) {
  for (const auto& m : models) {
    if (m.ID == id) return true;
  }
  return false;
}

}  // namespace

void AcpRoad::startACPSession(const std::string& topic_id, const topic::Topic& t,
                              const settings::CLITool& tool, const toolkind::LaunchPlan& plan) {
  if (!tool.SupportsACP()) throw common::Error(fmt::format("工具 {} 不支持 ACP 模式", tool.Name));
  const bool remote = project::IsRemoteWorkDir(t.workDir);
  // A remote command is run as configured: the local PATH says nothing about the host's.
  const std::string command =
      remote ? plan.agent_command : ResolveAgentCommand(topic_id, plan.agent_command);
  const auto& args = plan.agent_args;
  const auto env = plan.env.value_or(toolkind::EnvOverrides{});

  std::string resume;
  try {
    resume = loadProjectCfg(t).GetSessionID(t.toolId);
  } catch (const std::exception&) {
    // Unreadable: start a new session.
  }
  std::string parent_session;
  if (!t.parentId.empty()) {
    if (!resume.empty()) {
      try {
        const auto parent = topic_store_->Get(t.parentId);
        if (loadProjectCfg(*parent).GetSessionID(t.toolId) == resume) {
          // A copied project.json would make both tabs drive one agent session.
          common::Log("app",
                      "sub-topic {} has same session as parent, clearing to create independent "
                      "session",
                      ACPShortID(t.id));
          resume.clear();
        }
      } catch (const std::exception&) {
        // No parent or no readable configuration: keep the sub-topic's own id.
      }
    }
    if (resume.empty()) parent_session = mgr_->GetSessionID(t.parentId);
  }

  if (remote) {
    startACPRemote(topic_id, t, tool, command, env, args, resume, parent_session);
    return;
  }
  try {
    mgr_->Start(topic_id, t.workDir, tool.Name, command, args, env, resume, pendrelDir(t),
                parent_session);
  } catch (const platform::CommandNotFound& e) {
    // The system's "No such file or directory" names neither the folders searched nor
    // what to do.
    throw common::Error::Wrap(e.Context(), session::MissingCommandText(e));
  }
  afterACPStart(topic_id, t, tool, toolkind::Lookup(tool.Kind).model_through_agent);
}

void AcpRoad::afterACPStart(const std::string& topic_id, const topic::Topic& t,
                            const settings::CLITool& tool, bool model_through_agent) {
  if (const std::string sid = mgr_->GetSessionID(topic_id); !sid.empty()) {
    try {
      // Never from an empty record: an unreadable file keeps the user's other ids.
      updateProjectCfg(t, [&](project::Config& c) { c.SetSessionID(t.toolId, sid); });
    } catch (const std::exception& e) {
      common::Log("acp:" + ACPShortID(topic_id), "saving session id failed: {}", e.what());
    }
  }
  std::string mode;
  try {
    mode = loadProjectCfg(t).GetACPMode(tool.ID);
  } catch (const std::exception&) {
    // No saved mode.
  }
  if ((!t.modelId.empty() && model_through_agent) || !mode.empty()) {
    acpGo(
        [this, topic_id, kind = tool.Kind, model_through_agent, mode] {
          // Null when deleted meanwhile: nothing to apply a model to.
          const topic::TopicPtr live = topic_store_->Find(topic_id);
          try {
            if (live && !live->modelId.empty() && model_through_agent) {
              const auto ref =
                  toolkind::AgentModelRef(kind, *live, live->modelId, *model_cfg_store_);
              mgr_->SetModel(topic_id, ref.model, ref.provider);
            }
          } catch (const std::exception&) {
            // The agent keeps its own model.
          }
          try {
            if (!mode.empty()) mgr_->SetMode(topic_id, mode);
          } catch (const std::exception&) {
            // The agent keeps its own mode.
          }
        },
        kApplyModelDelay);
  }
  // Prompts queued while the agent was starting (or before a restart) go out now.
  queue_.Kick(topic_id);
  scheduleOpenCodeModelFallback(topic_id, t, tool);
}

void AcpRoad::scheduleOpenCodeModelFallback(const std::string& topic_id, const topic::Topic& t,
                                            const settings::CLITool& tool) {
  if (!toolkind::Lookup(tool.Kind).needs_model_list || t.providerId.empty()) return;
  const auto provider = model_cfg_store_->GetProviderByID(t.providerId);
  if (!provider.found || provider.models.empty()) return;
  std::vector<std::map<std::string, std::string>> entries;
  for (const auto& m : provider.models) {
    const auto ref = toolkind::AgentModelRef(tool.Kind, t.providerId, m.ID);
    entries.push_back({{"modelId", ref.model},
                       {"providerId", ref.provider},
                       {"name", m.DisplayName.empty() ? m.ID : m.DisplayName}});
  }
  const std::string current = toolkind::AgentModelRef(tool.Kind, t.providerId, t.modelId).model;
  acpGo(
      [this, topic_id, entries = std::move(entries), current] {
        try {
          if (mgr_->EnsureModelOptions(topic_id, entries, current)) {
            common::Log("opencode:" + ACPShortID(topic_id),
                        "ACP 10s 未上报模型列表，已注入 {} 个 Pendrel 模型", entries.size());
          }
        } catch (const std::exception&) {
          // An agent gone meanwhile needs no list.
        }
      },
      kOpenCodeFallbackDelay);
}

void AcpRoad::persistACPModelIfKnown(const std::string& topic_id, const std::string& model_ref,
                                     const std::string& provider_id) {
  if (model_ref.empty()) return;
  const topic::TopicPtr t = topic_store_->Find(topic_id);
  if (!t) return;
  const auto tool = settings_store_->FindTool(t->toolId);
  const auto [model, provider] =
      toolkind::TopicModelRef(tool ? tool->Kind : t->toolId, {model_ref, provider_id}, *t);
  if (provider.empty()) return;
  const auto lookup = model_cfg_store_->GetProviderByID(provider);
  if (!lookup.found || !ListsModel(lookup.models, model)) return;
  if (t->modelId == model && t->providerId == provider) return;
  try {
    topic_store_->UpdateModel(topic_id, model, provider);
  } catch (const std::exception& e) {
    common::Log("app", "ACPSetModel persist topic={} err={}", ACPShortID(topic_id), e.what());
    return;
  }
  common::Log("app",
              "ACPSetModel persisted topic={} model={} provider={}（重启后据此重写工具配置）",
              ACPShortID(topic_id), model, provider);
}

void AcpRoad::saveAllACPSessionIDs() {
  for (const auto& p : mgr_->ListProcesses()) {
    const std::string sid = mgr_->GetSessionID(p.TopicID);
    if (sid.empty()) continue;
    const topic::TopicPtr t = topic_store_->Find(p.TopicID);
    if (!t) continue;
    try {
      // Never from an empty record: an unreadable file keeps the user's other ids.
      updateProjectCfg(*t, [&](project::Config& c) { c.SetSessionID(t->toolId, sid); });
    } catch (const std::exception& e) {
      common::Log("acp:" + ACPShortID(t->id), "saving session id failed: {}", e.what());
    }
    auto log = session::NewDebugLog(t->workDir);
    session::LogTo(log.get(), "SAVE_ACP_SID topic={} tool={} sessionID={}", ACPShortID(t->id),
                   t->toolId, sid);
  }
}

void AcpRoad::RunACPStartupHooks(const std::string& topic_id) {
  const auto t = topic_store_->Get(topic_id);
  if (IsBuiltinAssistantTopic(*settings_store_, *t)) return;  // no agent to prompt
  const StartupHook hook = ReadStartupHook(*t);
  if (!hook.text.empty()) {
    const std::string turn_id = fmt::format("hook-{}", common::UnixMillis(common::Now()));
    getOrCreateConversation(topic_id)->StartTurn(turn_id, hook.text, t->modelId, "hook");
    const common::Json user_msg{{"text", hook.text}, {"turnId", turn_id}};
    acpEmit("acp:user_msg:" + topic_id, common::Json::array({common::DumpCompact(user_msg)}));
    bridgeBroadcast("acp:event", UserMessageEvent(topic_id, hook.text, turn_id));
    try {
      mgr_->SendPromptAsync(topic_id, hook.text, t->modelId);
    } catch (const common::Error&) {
      // No agent session: the turn stays open with its question only.
    }
  }
  MarkStartupHookDone(*topic_store_, hook, topic_id);
}

}  // namespace pendrel::app
