// Starting a topic's agent over the agent protocol: the agent command, the session to
// resume (or fork), the saved model and mode re-applied after the start, the OpenCode
// model-list fallback, and how a topic's model is named towards each kind of agent.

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
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/command_not_found.h"
#include "pendrel/platform/process.h"
#include "pendrel/project/paths.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/missing_command.h"
#include "pendrel/settings/store.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

// Long enough for the agent to have announced its session and options after the start.
constexpr std::chrono::milliseconds kApplyModelDelay{500};
// How long an OpenCode agent gets to announce a model list of its own.
constexpr std::chrono::milliseconds kOpenCodeFallbackDelay = std::chrono::seconds(10);
// Marks provider keys and models that this program wrote into a tool's configuration.
constexpr std::string_view kOwnPrefix = "pn-";

std::string BeforeSlash(const std::string& s) { return s.substr(0, s.find('/')); }
std::string AfterSlash(const std::string& s) {
  const auto slash = s.find('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}
bool HasSlash(const std::string& s) { return s.find('/') != std::string::npos; }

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

std::pair<std::string, std::string> acpModelRef(std::string_view kind,
                                                const std::string& provider_id,
                                                const std::string& model_id) {
  if (kind == "qoder") {
    if (model_id.empty() || model_id.starts_with(kOwnPrefix)) return {model_id, provider_id};
    return {fmt::format("{}{}/{}", kOwnPrefix, provider_id, model_id), provider_id};
  }
  if (kind == "opencode" && !model_id.empty() && !HasSlash(model_id)) {
    const std::string provider = std::string(kOwnPrefix) + provider_id;
    return {provider + "/" + model_id, provider};
  }
  return {model_id, provider_id};
}

std::pair<std::string, std::string> AcpRoad::acpModelRefForTopic(
    const topic::Topic& t, const std::string& kind, const std::string& model_id) const {
  if (kind != "pi-agent" || model_id.empty()) return acpModelRef(kind, t.providerId, model_id);
  if (HasSlash(model_id)) return {model_id, BeforeSlash(model_id)};
  const bool anthropic = t.apiProtocol == "anthropic" ||
                         (t.apiProtocol.empty() && !t.providerId.empty() &&
                          model_cfg_store_->ResolveApiType(t.providerId) == "anthropic");
  const std::string api = anthropic ? "anthropic" : "openai";
  return {api + "/" + model_id, api};
}

void AcpRoad::startACPSession(const std::string& topic_id, const topic::Topic& t,
                              const settings::CLITool& tool,
                              const std::map<std::string, std::string>& env) {
  if (!tool.SupportsACP()) throw common::Error(fmt::format("工具 {} 不支持 ACP 模式", tool.Name));
  std::string command = tool.ACPCommand.empty() ? tool.Command : tool.ACPCommand;
  const std::vector<std::string> args = tool.ACPArgs.value_or(std::vector<std::string>{});
  // Remote agents need an SSH connection of their own, which this build does not have.
  if (project::IsRemoteWorkDir(t.workDir)) throw common::Error("SSH 远程 ACP 会话暂不支持");
  command = ResolveAgentCommand(topic_id, command);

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

  try {
    mgr_->Start(topic_id, t.workDir, tool.Name, command, args, env, resume, pendrelDir(t),
                parent_session);
  } catch (const platform::CommandNotFound& e) {
    // The system's "No such file or directory" names neither the folders searched nor
    // what to do.
    throw common::Error::Wrap(e.Context(), session::MissingCommandText(e));
  }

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
  // Kilo Code takes its model from the configuration file written before the start.
  const bool model_through_agent = tool.Kind != "kilocode";
  if ((!t.modelId.empty() && model_through_agent) || !mode.empty()) {
    acpGo(
        [this, topic_id, kind = tool.Kind, model_through_agent, mode] {
          // Null when deleted meanwhile: nothing to apply a model to.
          const topic::TopicPtr live = topic_store_->Find(topic_id);
          try {
            if (live && !live->modelId.empty() && model_through_agent) {
              const auto [model, provider] = acpModelRefForTopic(*live, kind, live->modelId);
              mgr_->SetModel(topic_id, model, provider);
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
  acpGo([this, topic_id] { acpQueueDispatchNext(topic_id); });
  scheduleOpenCodeModelFallback(topic_id, t, tool);
}

void AcpRoad::scheduleOpenCodeModelFallback(const std::string& topic_id, const topic::Topic& t,
                                            const settings::CLITool& tool) {
  if (tool.Kind != "opencode" || t.providerId.empty()) return;
  const auto provider = model_cfg_store_->GetProviderByID(t.providerId);
  if (!provider.found || provider.models.empty()) return;
  std::vector<std::map<std::string, std::string>> entries;
  for (const auto& m : provider.models) {
    const auto [model, provider_ref] = acpModelRef("opencode", t.providerId, m.ID);
    entries.push_back({{"modelId", model},
                       {"providerId", provider_ref},
                       {"name", m.DisplayName.empty() ? m.ID : m.DisplayName}});
  }
  const std::string current = acpModelRef("opencode", t.providerId, t.modelId).first;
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
  const std::string kind = tool ? tool->Kind : t->toolId;
  std::string model = model_ref;
  std::string provider = provider_id;
  if (kind == "opencode") {
    if (HasSlash(model_ref)) {
      model = AfterSlash(model_ref);
      if (const std::string key = BeforeSlash(model_ref); key.starts_with(kOwnPrefix)) {
        provider = key.substr(kOwnPrefix.size());
      }
    } else if (provider.starts_with(kOwnPrefix)) {
      provider = provider.substr(kOwnPrefix.size());
    }
  } else if (kind == "pi-agent") {
    model = AfterSlash(model_ref);
    provider = t->providerId;
  } else if (kind == "qoder" && model_ref.starts_with(kOwnPrefix) && HasSlash(model_ref)) {
    model = AfterSlash(model_ref);
    if (const std::string key = BeforeSlash(model_ref).substr(kOwnPrefix.size()); !key.empty()) {
      provider = key;
    }
  }
  if (provider.empty()) provider = t->providerId;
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

}  // namespace pendrel::app
