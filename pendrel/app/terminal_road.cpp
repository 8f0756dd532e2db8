// The terminal road's construction and stop, its events, the manager's callbacks, the
// topics' loggers and the listings of running sessions.

#include "pendrel/app/terminal_road.h"

#include <string>
#include <utility>
#include <vector>

#include "common/bridge_wire.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/short_id.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/app/topic_start.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/smarthook/smarthook.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

constexpr const char* kInvalidSessionWarning = "检测到无效的 Session ID，已自动清除并重新启动";

}  // namespace

TerminalRoad::TerminalRoad(Deps deps)
    : topic_store_(deps.topics),
      settings_store_(deps.settings),
      model_cfg_store_(deps.models),
      deps_(std::move(deps)),
      smart_hook_exec_(std::make_shared<smarthook::StubExecutor>()) {
  // The manager's tasks may outlive a call in flight; the gate keeps the road alive for
  // the callbacks that entered it, and Stop closes it before the road goes away.
  const auto gate = gate_;
  mgr_ = std::make_shared<session::Manager>(
      *deps_.exec, [this, gate](const std::string& id, const std::string& text) {
        Gated(gate, [&] { onSessionOutput(id, text); });
      });
  mgr_->SetStateCallback(
      [this, gate](const std::string& id, session::SessionState state, const std::string& status) {
        Gated(gate, [&] { onSessionState(id, state, status); });
      });
  mgr_->SetSessionIDCallback([this, gate](const std::string& id, const std::string& sid) {
    Gated(gate, [&] { onSessionID(id, sid); });
  });
  mgr_->SetSessionRestartCallback(
      [this, gate](const std::string& id) { Gated(gate, [&] { onSessionRestart(id); }); });
}

void TerminalRoad::Stop() {
  gate_->Close();
  mgr_->StopAll();
}

void TerminalRoad::SetEventSink(App::EventSink sink) {
  std::lock_guard lock(sink_mu_);
  sink_ = sink ? std::make_shared<const App::EventSink>(std::move(sink)) : nullptr;
}

void TerminalRoad::Emit(const std::string& name, const common::Json& values) const {
  deps_.emit(name, values);
  std::shared_ptr<const App::EventSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  if (sink) (*sink)(name, values);
}

bool TerminalRoad::HasListener() const {
  if (!deps_.has_window || deps_.has_window()) return true;
  std::lock_guard lock(sink_mu_);
  return sink_ != nullptr;
}

// ---- the manager's callbacks ----

void TerminalRoad::onSessionOutput(const std::string& topic_id, const std::string& text) const {
  // The event copies every chunk into JSON on the session's reader; a headless hub with
  // no sink has nobody to take it.
  if (HasListener()) Emit("session:output:" + topic_id, common::Json::array({text}));
  // Raw: the bridge merges a topic's queued output per client and encodes each frame once,
  // on its network thread rather than on the session's reader.
  deps_.broadcast_output(topic_id, text);
}

void TerminalRoad::onSessionState(const std::string& topic_id, session::SessionState state,
                                  const std::string& status) const {
  const common::Json payload{{"topicId", topic_id}, {"state", state}, {"status", status}};
  Emit("session:state", common::Json::array({payload}));
  Emit("session:state:" + topic_id, common::Json::array({payload}));
  common::Json bridge{{"topic_id", topic_id}, {"state", state}};
  if (!status.empty()) bridge["status"] = status;
  deps_.broadcast("session:state", bridge);
}

void TerminalRoad::onSessionID(const std::string& topic_id, const std::string& session_id) const {
  const topic::TopicPtr t = topic_store_->Find(topic_id);
  if (!t) return;
  auto log = session::NewDebugLog(t->workDir);
  session::LogTo(log.get(), "SAVE_SID topicID={} tool={} sessionID={} -> project.json", t->id,
                 t->toolId, common::Quote(session_id));
  try {
    updateProjectCfg(*t, [&](project::Config& c) { c.SetSessionID(t->toolId, session_id); });
  } catch (const common::Error& e) {
    // An unreadable configuration is left as it is; the id is kept by the session only.
    common::Log("session", "saving session id of {} failed: {}", LogID(t->id), e.what());
  }
}

void TerminalRoad::onSessionRestart(const std::string& topic_id) {
  const topic::TopicPtr t = topic_store_->Find(topic_id);
  if (!t) return;
  auto log = session::NewDebugLog(t->workDir);
  session::LogTo(log.get(), "RESTART topicID={} tool={}, clearing session ID and restarting", t->id,
                 t->toolId);
  try {
    updateProjectCfg(*t, [&](project::Config& c) { c.SetSessionID(t->toolId, ""); });
  } catch (const common::Error& e) {
    // Restarting would resume the rejected id again and end the same way, over and over.
    common::Log("session", "clearing rejected session id of {} failed, not restarting: {}",
                LogID(t->id), e.what());
    return;
  }
  mgr_->WriteWarning(topic_id, kInvalidSessionWarning);
  try {
    StartSession(topic_id);
  } catch (const std::exception& e) {
    common::Log("session", "restart of {} failed: {}", LogID(t->id), e.what());
  }
}

// ---- loggers ----

std::shared_ptr<chatlog::Logger> TerminalRoad::topicLogger(const std::string& topic_id) const {
  std::shared_lock lock(loggers_mu_);
  auto it = loggers_.find(topic_id);
  return it == loggers_.end() ? nullptr : it->second;
}

std::shared_ptr<chatlog::Logger> TerminalRoad::ensureTopicLogger(
    const topic::Topic& t, const std::string& tool_kind) const {
  if (auto existing = topicLogger(t.id)) return existing;
  // Built outside the lock: loading the input history reads a file.
  auto fresh = chatlog::NewLogger(t.workDir, t.name, toolkind::Lookup(tool_kind).chrome);
  fresh->SetDataDir(pendrelDir(t));
  std::unique_lock lock(loggers_mu_);
  auto& slot = loggers_[t.id];
  if (!slot) slot = std::move(fresh);  // a logger stored meanwhile stays
  return slot;
}

std::vector<std::string> TerminalRoad::GetInputHistory(const std::string& topic_id) const {
  if (auto logger = topicLogger(topic_id)) return logger->GetHistory();
  const topic::TopicPtr t = topic_store_->Find(topic_id);
  if (!t) return {};
  const auto tool = settings_store_->FindTool(t->toolId);
  return ensureTopicLogger(*t, tool ? tool->Kind : "")->GetHistory();
}

// ---- availability and listings ----

App::TopicAvailability TerminalRoad::GetTopicAvailability(const std::string& topic_id) const {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  return {.assistant = IsBuiltinAssistantTopic(*settings_store_, *t)};
}

bool TerminalRoad::IsSessionRunning(const std::string& topic_id) const {
  return mgr_->IsRunning(topic_id) || deps_.agents().Manager()->IsRunning(topic_id);
}

void TerminalRoad::StopSession(const std::string& topic_id) {
  // An unknown topic is still announced and stopped.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    auto log = session::NewDebugLog(t->workDir);
    session::LogTo(log.get(), "STOP_SESSION_REQUEST topic={} tool={}", LogID(t->id), t->toolId);
  }
  Emit("session:stopped", common::Json::array({common::Json{{"topicId", topic_id}}}));
  AcpRoad& agents = deps_.agents();
  if (agents.Manager()->IsRunning(topic_id)) {
    agents.broadcastState(topic_id, session::SessionState::kStopped, "acp disconnected");
    agents.Manager()->Stop(topic_id);
    return;
  }
  mgr_->Stop(topic_id);
}

std::vector<App::ProcessStatus> TerminalRoad::GetProcessList() const {
  std::vector<App::ProcessStatus> rows;
  for (const auto& p : mgr_->ListProcesses()) {
    // A topic the store no longer knows is listed by its id.
    const topic::TopicPtr t = topic_store_->Find(p.topicId);
    const std::string name = t ? t->name : p.topicId;
    rows.push_back({p.topicId, name, p.workDir, p.toolName, "cli", p.startedAt});
  }
  for (const auto& p : deps_.agents().Manager()->ListProcesses()) {
    const topic::TopicPtr t = topic_store_->Find(p.TopicID);
    const std::string name = t ? t->name : p.TopicID;
    rows.push_back({p.TopicID, name, p.WorkDir, p.ToolName + " (ACP)",
                    std::string(toolkind::kAgentSessionType), p.StartedAt});
  }
  return rows;
}

std::vector<App::SessionStateView> TerminalRoad::GetAllSessionStates() const {
  std::vector<App::SessionStateView> rows;
  std::vector<topic::TopicPtr> topics;
  try {
    topics = topic_store_->List();
  } catch (const common::Error&) {
    return rows;
  }
  const auto& agents = deps_.agents().Manager();
  for (const auto& t : topics) {
    if (agents->IsRunning(t->id)) {
      const bool busy = agents->IsPromptBusy(t->id);
      rows.push_back({t->id, std::string(toolkind::kAgentSessionType),
                      busy ? session::SessionState::kRunning : session::SessionState::kIdle,
                      busy ? "acp busy" : "acp idle"});
      continue;
    }
    if (const auto state = mgr_->GetState(t->id)) rows.push_back({t->id, "cli", *state, ""});
  }
  return rows;
}

// ---- topic change events ----

std::string TerminalRoad::uniqueShortID(const std::string& topic_id) const {
  std::vector<std::string> ids;
  for (const auto& t : topic_store_->List()) ids.push_back(t->id);
  return UniqueShortID(topic_id, ids);
}

void TerminalRoad::notifyTopicChanged(const std::string& action, const topic::Topic& t) const {
  // The row of a change event carries only what identifies the topic; the rest keeps its
  // empty values (clients ask for the details).
  common::wire::Topic row;
  row.id = t.id;
  row.short_id = uniqueShortID(t.id);
  row.name = t.name;
  row.description = t.description;
  row.work_dir = t.workDir;
  row.tool_id = t.toolId;
  row.mode = t.mode;
  if (!t.tag.empty()) row.tags = {t.tag};
  row.parent_id = t.parentId;
  deps_.broadcast(
      "topics:changed",
      common::Json{{"action", action},
                   {"topic", common::wire::EncodeTopic(row, common::wire::TopicKeys::kHub)}});
}

}  // namespace pendrel::app
