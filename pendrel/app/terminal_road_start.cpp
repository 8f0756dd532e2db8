// Starting a topic's tool: its launch plan (toolkind/launch.h) run in a pseudo console
// (on the SSH host for a remote work directory, terminal_road_remote.cpp), or handed to
// the agent-protocol road for a topic of session type "acp".

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/short_id.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/project/paths.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/toolkind/launch.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/toolkind/toolconfig.h"
#include "pendrel/toolscript/toolscript.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

// "name=value, ..." with secrets masked; "<none>" without a map, "<empty>" when empty.
std::string LoggedEnv(const std::optional<toolkind::EnvOverrides>& env) {
  if (!env) return "<none>";
  if (env->empty()) return "<empty>";
  std::vector<std::string> parts;
  for (const auto& [k, v] : *env) parts.push_back(k + "=" + maskSensitiveValue(k, v));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Logs whether the start resumes the tool's saved session, and how.
void LogResume(const toolkind::LaunchInput& in, session::DebugLog* log) {
  const std::string& sid = in.session_id;
  const topic::Topic& t = in.topic;
  const settings::CLITool& tool = in.tool;
  if (!sid.empty() && !tool.ResumeSubCmd.empty()) {
    session::LogTo(log, "START_SESSION topicID={} tool={}, resuming (subcmd) with SID={}", t.id,
                   t.toolId, common::Quote(sid));
  } else if (!sid.empty() && !tool.ResumeArg.empty()) {
    session::LogTo(log, "START_SESSION topicID={} tool={}, resuming with SID={} from project.json",
                   t.id, t.toolId, common::Quote(sid));
  } else {
    session::LogTo(log,
                   "START_SESSION topicID={} tool={}, no resume SID (sid={}, resumeArg={}, "
                   "resumeSubCmd={})",
                   t.id, t.toolId, common::Quote(sid), common::Quote(tool.ResumeArg),
                   common::Quote(tool.ResumeSubCmd));
  }
}

// A failing set-up script is logged; the start goes on without it.
void RunSetupScript(const toolkind::LaunchInput& in, const std::string& data_dir,
                    session::DebugLog* log) {
  toolscript::RunArgs script;
  script.tool_id = in.tool.ID;
  script.inline_script = in.tool.SetupScript;
  script.data_dir = data_dir;
  script.work_dir = in.topic.workDir;
  script.api_key = in.provider.api_key;
  script.base_url = in.provider.openai_host;
  script.anthropic_url = in.provider.anthropic_host;
  script.model_id = in.topic.modelId;
  script.model_list = in.provider.model_ids;
  script.provider_id = in.topic.providerId;
  try {
    toolscript::Run(script);
  } catch (const common::Error& e) {
    session::LogTo(log, "START_SESSION setup script error: {}", e.what());
    common::Log("toolscript:" + in.tool.ID, "setup script error: {}", e.what());
  }
}

}  // namespace

void TerminalRoad::StartSession(const std::string& topic_id) {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  AcpRoad& agents = deps_.agents();
  if (toolkind::IsAgentSession(*t) && agents.Manager()->IsRunning(topic_id)) {
    // The front end re-attaches to a running agent: it only needs the session again.
    agents.Manager()->EmitSessionInfo(topic_id);
    return;
  }
  settings_store_->ReloadIfChanged();
  mgr_->SetHistoryDir((std::filesystem::path(pendrelDir(*t)) / "session_history").string());
  const auto tool = settings_store_->FindTool(t->toolId);
  if (!tool) {
    throw common::Error(fmt::format("找不到工具配置（toolId={}），请在设置中检查", t->toolId));
  }
  // The built-in assistant has no process: its answers run on the hub (Agent*).
  if (toolkind::IsBuiltinAssistant(tool->Kind)) return;

  std::shared_ptr<chatlog::Logger> logger = ensureTopicLogger(*t, tool->Kind);
  const auto log = session::NewDebugLog(t->workDir);
  toolkind::LaunchInput in{.topic = *t, .tool = *tool};
  try {
    in.session_id = loadProjectCfg(*t).GetSessionID(t->toolId);
    LogResume(in, log.get());
  } catch (const common::Error& e) {
    session::LogTo(log.get(), "START_SESSION topicID={} tool={}, no project config: {}", t->id,
                   t->toolId, e.what());
  }
  try {
    deps_.generate_rules(topic_id);
  } catch (const common::Error& e) {
    session::LogTo(log.get(), "GENERATE_RULES topicID={} err={}", t->id, e.what());
  }
  in.remote = project::IsRemoteWorkDir(t->workDir);
  in.topic_dir = in.remote ? std::string() : pendrelDir(*t);
  in.provider = toolkind::ReadProvider(*model_cfg_store_, t->providerId);
  if (toolkind::NeedsCodexBase(in)) in.codex_base = toolkind::ProbeCodexBase(in);
  toolkind::LaunchPlan plan = toolkind::PlanLaunch(in);
  runLaunchPlan(topic_id, in, plan, logger, log.get());
}

void TerminalRoad::runLaunchPlan(const std::string& topic_id, const toolkind::LaunchInput& in,
                                 toolkind::LaunchPlan& plan,
                                 std::shared_ptr<chatlog::Logger> logger, session::DebugLog* log) {
  const topic::Topic& t = in.topic;
  const settings::CLITool& tool = in.tool;
  const std::string tag = "topic:" + LogID(t.id);
  for (const std::string& note : plan.notes) common::Log(tag, "{}", note);
  session::LogTo(log,
                 "START_SESSION_DETAILS topic={} tool={} provider={} model={} cmd={} "
                 "extraArgs=[{}] envVars=[{}]",
                 LogID(t.id), tool.Name, t.providerId.empty() ? "<none>" : t.providerId,
                 t.modelId.empty() ? "<none>" : t.modelId,
                 tool.ACPCommand.empty() ? tool.Command : tool.ACPCommand,
                 fmt::join(plan.logged_args, " "), LoggedEnv(plan.logged_env));
  RunSetupScript(in, deps_.data_dir, log);
  toolkind::WritePlannedFiles(plan, plan.env);
  if (!in.remote) {
    toolkind::localProjFS fs(t.workDir);
    toolkind::writeToolConfigs(fs, t.workDir, tool.Kind, t.modelId, t.providerId, *model_cfg_store_,
                               t.id);
  }
  if (plan.agent) {
    deps_.agents().startACPSession(topic_id, t, tool, plan);
    return;
  }
  if (in.remote) {
    startRemoteTerminal(topic_id, in, plan, std::move(logger));
    return;
  }
  mgr_->Start(topic_id, t.workDir, tool, plan.env, std::move(logger), plan.args,
              toolkind::Lookup(tool.Kind).watches_claude_sessions);
}

}  // namespace pendrel::app
