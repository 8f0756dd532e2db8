// The terminal road of the hub: running a topic's launch plan (toolkind/launch.h) in a
// pseudo console (or handing an agent-protocol topic to its agent start), typing into it,
// resizing and stopping it, and turning the session manager's reports into front-end and
// bridge events.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/utf8.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/app/callback_gate.h"
#include "pendrel/app/short_id.h"
#include "pendrel/app/terminal_input.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/project/paths.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/smarthook/smarthook.h"
#include "pendrel/toolkind/launch.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/toolkind/toolconfig.h"
#include "pendrel/toolscript/toolscript.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

constexpr std::size_t kShortIdLength = 8;
constexpr std::size_t kMaxCollapsedBytes = 256;
constexpr std::chrono::milliseconds kPasteEnterDelay{200};
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr const char* kInvalidSessionWarning = "检测到无效的 Session ID，已自动清除并重新启动";

std::string ShortId(const std::string& id) { return id.substr(0, kShortIdLength); }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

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
  } catch (const std::exception& e) {
    session::LogTo(log, "START_SESSION setup script error: {}", e.what());
    common::Log("toolscript:" + in.tool.ID, "setup script error: {}", e.what());
  }
}

}  // namespace

struct App::TerminalRoad {
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
  std::shared_ptr<smarthook::Executor> smart_hook_exec;  // smartHookExec
  mutable std::shared_mutex chat_log_mu;
  std::map<std::string, std::shared_ptr<chatlog::Logger>> chat_loggers;  // guarded by chat_log_mu
  mutable std::mutex sink_mu;
  std::shared_ptr<const EventSink> sink;  // guarded by sink_mu
};

void to_json(common::Json& j, const App::ProcessStatus& p) {
  j = common::Json{{"topicId", p.topicId},
                   {"topicName", p.topicName},
                   {"workDir", p.workDir},
                   {"toolName", p.toolName},
                   {"sessionType", p.sessionType},
                   {"startedAt", common::FormatRfc3339Nano(common::ToLocal(p.startedAt))}};
}

void to_json(common::Json& j, const App::SessionStateView& v) {
  j = common::Json{{"topicId", v.topicId},
                   {"sessionType", v.sessionType},
                   {"state", v.state},
                   {"status", v.status}};
}

std::string CleanChatText(std::string text) {
  for (std::string_view marker :
       {std::string_view("===paste==="), std::string_view("===end==="), kPasteStart, kPasteEnd}) {
    ReplaceAll(text, marker, "");
  }
  ReplaceAll(text, "\r\n", "\n");
  ReplaceAll(text, "\r", "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string CollapseWhiteSpace(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
  }
  return out;
}

TerminalPayload BuildTerminalPayload(const std::string& text, bool no_bracketed_paste) {
  const bool bracketed = !no_bracketed_paste &&
                         (text.find('\n') != std::string::npos || text.size() > kMaxCollapsedBytes);
  if (!bracketed) return {CollapseWhiteSpace(text), false};
  return {std::string(kPasteStart) + text + std::string(kPasteEnd), true};
}

void App::startTerminalRoad() {
  term_ = std::make_shared<TerminalRoad>();
  const auto gate = term_->gate;
  // The manager's tasks may outlive a call in flight; the gate keeps the hub alive for
  // the callbacks that entered it, and Shutdown closes it before the hub goes away.
  session_mgr_ = std::make_shared<session::Manager>(
      *exec_, [this, gate](const std::string& id, const std::string& text) {
        Gated(gate, [&] { onSessionOutput(id, text); });
      });
  session_mgr_->SetStateCallback(
      [this, gate](const std::string& id, session::SessionState state, const std::string& status) {
        Gated(gate, [&] { onSessionState(id, state, status); });
      });
  session_mgr_->SetSessionIDCallback([this, gate](const std::string& id, const std::string& sid) {
    Gated(gate, [&] { onSessionID(id, sid); });
  });
  session_mgr_->SetSessionRestartCallback(
      [this, gate](const std::string& id) { Gated(gate, [&] { onSessionRestart(id); }); });
  term_->smart_hook_exec = std::make_shared<smarthook::StubExecutor>();
}

void App::stopTerminalRoad() {
  if (!session_mgr_) return;
  term_->gate->Close();
  session_mgr_->StopAll();
}

void App::SetEventSink(EventSink sink) {
  std::lock_guard lock(term_->sink_mu);
  term_->sink = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
}

void App::emitSessionEvent(const std::string& name, const common::Json& values) const {
  emitEvent(name, values);
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(term_->sink_mu);
    sink = term_->sink;
  }
  if (sink) (*sink)(name, values);
}

void App::onSessionOutput(const std::string& topic_id, const std::string& text) const {
  emitSessionEvent("session:output:" + topic_id, common::Json::array({text}));
  bridgeBroadcast("session:output",
                  common::Json{{"topic_id", topic_id}, {"data", common::Base64Encode(text)}});
}

void App::onSessionState(const std::string& topic_id, session::SessionState state,
                         const std::string& status) const {
  const common::Json payload{{"topicId", topic_id}, {"state", state}, {"status", status}};
  emitSessionEvent("session:state", common::Json::array({payload}));
  emitSessionEvent("session:state:" + topic_id, common::Json::array({payload}));
  common::Json bridge{{"topic_id", topic_id}, {"state", state}};
  if (!status.empty()) bridge["status"] = status;
  bridgeBroadcast("session:state", bridge);
}

void App::onSessionID(const std::string& topic_id, const std::string& session_id) const {
  const topic::TopicPtr t = topic_store_->Find(topic_id);
  if (!t) return;
  auto log = session::NewDebugLog(t->workDir);
  session::LogTo(log.get(), "SAVE_SID topicID={} tool={} sessionID={} -> project.json", t->id,
                 t->toolId, common::Quote(session_id));
  try {
    updateProjectCfg(*t, [&](project::Config& c) { c.SetSessionID(t->toolId, session_id); });
  } catch (const std::exception& e) {
    // An unreadable configuration is left as it is; the id is kept by the session only.
    common::Log("session", "saving session id of {} failed: {}", ShortId(t->id), e.what());
  }
}

void App::onSessionRestart(const std::string& topic_id) {
  const topic::TopicPtr t = topic_store_->Find(topic_id);
  if (!t) return;
  auto log = session::NewDebugLog(t->workDir);
  session::LogTo(log.get(), "RESTART topicID={} tool={}, clearing session ID and restarting", t->id,
                 t->toolId);
  try {
    updateProjectCfg(*t, [&](project::Config& c) { c.SetSessionID(t->toolId, ""); });
  } catch (const std::exception& e) {
    // Restarting would resume the rejected id again and end the same way, over and over.
    common::Log("session", "clearing rejected session id of {} failed, not restarting: {}",
                ShortId(t->id), e.what());
    return;
  }
  session_mgr_->WriteWarning(topic_id, kInvalidSessionWarning);
  try {
    StartSession(topic_id);
  } catch (const std::exception& e) {
    common::Log("session", "restart of {} failed: {}", ShortId(t->id), e.what());
  }
}

std::shared_ptr<smarthook::Executor> App::smartHookExec() const { return term_->smart_hook_exec; }

std::shared_ptr<chatlog::Logger> App::topicLogger(const std::string& topic_id) const {
  std::shared_lock lock(term_->chat_log_mu);
  auto it = term_->chat_loggers.find(topic_id);
  return it == term_->chat_loggers.end() ? nullptr : it->second;
}

std::shared_ptr<chatlog::Logger> App::ensureTopicLogger(const topic::Topic& t,
                                                        const std::string& tool_kind) const {
  if (auto existing = topicLogger(t.id)) return existing;
  // Built outside the lock: loading the input history reads a file.
  auto fresh = chatlog::NewLogger(t.workDir, t.name, toolkind::Lookup(tool_kind).chrome);
  fresh->SetDataDir(pendrelDir(t));
  std::unique_lock lock(term_->chat_log_mu);
  auto& slot = term_->chat_loggers[t.id];
  if (!slot) slot = std::move(fresh);  // a logger stored meanwhile stays
  return slot;
}

std::vector<std::string> App::GetInputHistory(const std::string& topic_id) const {
  if (auto logger = topicLogger(topic_id)) return logger->GetHistory();
  const topic::TopicPtr t = FindTopic(*topic_store_, topic_id);
  if (!t) return {};
  const auto tool = settings_store_->FindTool(t->toolId);
  return ensureTopicLogger(*t, tool ? tool->Kind : "")->GetHistory();
}

void App::StartSession(const std::string& topic_id) {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  const bool acp_topic = toolkind::IsAgentSession(*t);
  if (acp_topic && acp_->Manager()->IsRunning(topic_id)) {
    // The front end re-attaches to a running agent: it only needs the session again.
    acp_->Manager()->EmitSessionInfo(topic_id);
    return;
  }
  settings_store_->ReloadIfChanged();
  session_mgr_->SetHistoryDir((std::filesystem::path(pendrelDir(*t)) / "session_history").string());
  const auto tool = settings_store_->FindTool(t->toolId);
  if (!tool) {
    throw common::Error(fmt::format("找不到工具配置（toolId={}），请在设置中检查", t->toolId));
  }
  if (toolkind::IsBuiltinAssistant(tool->Kind)) {
    throw common::Error(std::string(kBuiltinAssistantUnavailable));
  }

  std::shared_ptr<chatlog::Logger> logger = ensureTopicLogger(*t, tool->Kind);
  const auto log = session::NewDebugLog(t->workDir);
  toolkind::LaunchInput in{.topic = *t, .tool = *tool};
  try {
    in.session_id = loadProjectCfg(*t).GetSessionID(t->toolId);
    LogResume(in, log.get());
  } catch (const std::exception& e) {
    session::LogTo(log.get(), "START_SESSION topicID={} tool={}, no project config: {}", t->id,
                   t->toolId, e.what());
  }
  try {
    GenerateRuleFiles(topic_id);
  } catch (const std::exception& e) {
    session::LogTo(log.get(), "GENERATE_RULES topicID={} err={}", t->id, e.what());
  }
  in.remote = project::IsRemoteWorkDir(t->workDir);
  in.topic_dir = in.remote ? std::string() : pendrelDir(*t);
  in.provider = toolkind::ReadProvider(*model_cfg_store_, t->providerId);
  if (toolkind::NeedsCodexBase(in)) in.codex_base = toolkind::ProbeCodexBase(in);
  toolkind::LaunchPlan plan = toolkind::PlanLaunch(in);
  runLaunchPlan(topic_id, in, plan, logger, log.get());
}

void App::runLaunchPlan(const std::string& topic_id, const toolkind::LaunchInput& in,
                        toolkind::LaunchPlan& plan, std::shared_ptr<chatlog::Logger> logger,
                        session::DebugLog* log) {
  const topic::Topic& t = in.topic;
  const settings::CLITool& tool = in.tool;
  const std::string tag = "topic:" + ShortId(t.id);
  for (const std::string& note : plan.notes) common::Log(tag, "{}", note);
  session::LogTo(log,
                 "START_SESSION_DETAILS topic={} tool={} provider={} model={} cmd={} "
                 "extraArgs=[{}] envVars=[{}]",
                 ShortId(t.id), tool.Name, t.providerId.empty() ? "<none>" : t.providerId,
                 t.modelId.empty() ? "<none>" : t.modelId,
                 tool.ACPCommand.empty() ? tool.Command : tool.ACPCommand,
                 fmt::join(plan.logged_args, " "), LoggedEnv(plan.logged_env));
  RunSetupScript(in, data_dir_, log);
  toolkind::WritePlannedFiles(plan, plan.env);
  if (!in.remote) {
    toolkind::localProjFS fs(t.workDir);
    toolkind::writeToolConfigs(fs, t.workDir, tool.Kind, t.modelId, t.providerId, *model_cfg_store_,
                               t.id);
  }
  if (plan.agent) {
    acp_->startACPSession(topic_id, t, tool, plan);
    return;
  }
  session_mgr_->Start(topic_id, t.workDir, tool, plan.env, std::move(logger), plan.args,
                      toolkind::Lookup(tool.Kind).watches_claude_sessions);
}

void to_json(common::Json& j, const App::TopicAvailability& a) {
  j = common::Json{{"available", a.available}};
  if (!a.reason.empty()) j["reason"] = a.reason;
}

bool App::isBuiltinAssistant(const topic::Topic& t) const {
  const auto tool = settings_store_->FindTool(t.toolId);
  return tool && toolkind::IsBuiltinAssistant(tool->Kind);
}

void App::refuseBuiltinAssistant(const topic::Topic& t) const {
  if (isBuiltinAssistant(t)) throw common::Error(std::string(kBuiltinAssistantUnavailable));
}

App::TopicAvailability App::GetTopicAvailability(const std::string& topic_id) const {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  if (isBuiltinAssistant(*t)) {
    return {.available = false, .reason = std::string(kBuiltinAssistantUnavailable)};
  }
  return {};
}

bool App::IsSessionRunning(const std::string& topic_id) const {
  return session_mgr_->IsRunning(topic_id) || acp_->Manager()->IsRunning(topic_id);
}

void App::SendInput(const std::string& topic_id, const std::string& data) {
  {
    std::shared_lock lock(term_->chat_log_mu);
    auto it = term_->chat_loggers.find(topic_id);
    if (it != term_->chat_loggers.end()) it->second->OnTerminalInput(data);
  }
  session_mgr_->WriteInput(topic_id, data);
}

void App::ResizeTerminal(const std::string& topic_id, std::uint16_t cols, std::uint16_t rows) {
  common::Json event{{"topic_id", topic_id}};
  if (cols != 0) event["cols"] = cols;
  if (rows != 0) event["rows"] = rows;
  bridgeBroadcast("terminal:resized", event);
  session_mgr_->Resize(topic_id, cols, rows);
}

void App::SendChatMessage(const std::string& topic_id, const std::string& text,
                          const std::string& source) {
  if (auto logger = topicLogger(topic_id)) {
    logger->FlushAI();
    logger->LogUserChat(text, source);
    logger->AddHistory(text);
  }
  sendToTerminal(topic_id, text);
  touchTopicActivity(topic_id);
}

std::string App::getEnterSeq(const std::string& topic_id) const {
  // An unknown topic types the plain enter key.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    const auto tool = settings_store_->FindTool(t->toolId);
    if (tool && !tool->EnterSeq.empty()) return tool->EnterSeq;
  }
  return "\r";
}

std::pair<std::chrono::milliseconds, bool> App::getEnterDelay(const std::string& topic_id) const {
  // An unknown topic has no delay.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    const auto tool = settings_store_->FindTool(t->toolId);
    if (tool) return {std::chrono::milliseconds(tool->EnterDelayMs), tool->NoBracketedPaste};
  }
  return {std::chrono::milliseconds(0), false};
}

void App::sendToTerminal(const std::string& topic_id, const std::string& text) {
  const std::string enter = getEnterSeq(topic_id);
  auto [delay, no_bracketed_paste] = getEnterDelay(topic_id);
  const TerminalPayload payload = BuildTerminalPayload(CleanChatText(text), no_bracketed_paste);
  if (payload.bracketed && delay.count() == 0) delay = kPasteEnterDelay;
  if (delay.count() <= 0) {
    session_mgr_->WriteInput(topic_id, payload.text + enter);
    return;
  }
  session_mgr_->WriteInputThenEnter(topic_id, payload.text, enter, delay);
}

void App::StopSession(const std::string& topic_id) {
  // An unknown topic is still announced and stopped.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    auto log = session::NewDebugLog(t->workDir);
    session::LogTo(log.get(), "STOP_SESSION_REQUEST topic={} tool={}", ShortId(t->id), t->toolId);
  }
  emitSessionEvent("session:stopped", common::Json::array({common::Json{{"topicId", topic_id}}}));
  if (acp_->Manager()->IsRunning(topic_id)) {
    acp_->broadcastState(topic_id, session::SessionState::kStopped, "acp disconnected");
    acp_->Manager()->Stop(topic_id);
    return;
  }
  session_mgr_->Stop(topic_id);
}

std::vector<App::ProcessStatus> App::GetProcessList() const {
  std::vector<ProcessStatus> rows;
  for (const auto& p : session_mgr_->ListProcesses()) {
    // A topic the store no longer knows is listed by its id.
    const topic::TopicPtr t = topic_store_->Find(p.topicId);
    const std::string name = t ? t->name : p.topicId;
    rows.push_back({p.topicId, name, p.workDir, p.toolName, "cli", p.startedAt});
  }
  for (const auto& p : acp_->Manager()->ListProcesses()) {
    const topic::TopicPtr t = topic_store_->Find(p.TopicID);
    const std::string name = t ? t->name : p.TopicID;
    rows.push_back({p.TopicID, name, p.WorkDir, p.ToolName + " (ACP)",
                    std::string(toolkind::kAgentSessionType), p.StartedAt});
  }
  return rows;
}

std::vector<App::SessionStateView> App::GetAllSessionStates() const {
  std::vector<SessionStateView> rows;
  std::vector<topic::TopicPtr> topics;
  try {
    topics = topic_store_->List();
  } catch (const std::exception&) {
    return rows;
  }
  for (const auto& t : topics) {
    if (acp_->Manager()->IsRunning(t->id)) {
      const bool busy = acp_->Manager()->IsPromptBusy(t->id);
      rows.push_back({t->id, std::string(toolkind::kAgentSessionType),
                      busy ? session::SessionState::kRunning : session::SessionState::kIdle,
                      busy ? "acp busy" : "acp idle"});
      continue;
    }
    if (const auto state = session_mgr_->GetState(t->id)) {
      rows.push_back({t->id, "cli", *state, ""});
    }
  }
  return rows;
}

}  // namespace pendrel::app

namespace pendrel::app {

std::string App::uniqueShortID(const std::string& topic_id) const {
  std::vector<std::string> ids;
  for (const auto& t : topic_store_->List()) ids.push_back(t->id);
  return UniqueShortID(topic_id, ids);
}

void App::notifyTopicChanged(const std::string& action, const topic::Topic& t) const {
  // The row of a change event carries only what identifies the topic; the rest keeps its
  // empty values (clients ask for the details).
  common::Json row{{"id", t.id},
                   {"short_id", uniqueShortID(t.id)},
                   {"name", t.name},
                   {"description", t.description},
                   {"work_dir", t.workDir},
                   {"tool_id", t.toolId},
                   {"mode", t.mode},
                   {"mode_type", ""}};
  if (!t.tag.empty()) row["tags"] = common::Json::array({t.tag});
  if (!t.parentId.empty()) row["parent_id"] = t.parentId;
  row["session_state"] = "";
  row["session_status"] = "";
  row["cols"] = 0;
  row["rows"] = 0;
  row["created_at"] = "";
  row["sort_index"] = 0;
  bridgeBroadcast("topics:changed", common::Json{{"action", action}, {"topic", row}});
}

}  // namespace pendrel::app
