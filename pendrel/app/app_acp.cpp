// The hub's agent-protocol road: the manager's three callbacks, the routing of each
// agent event to the debug log, the front end, the session state, the conversation and
// the bridge, the per-topic conversations, turn outcomes and the flush of open turns.
#include "pendrel/app/acp_road.h"
#include "pendrel/app/history_views.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/logfile.h"
#include "common/paths.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/acp/event_kind.h"
#include "pendrel/acp/usage.h"
#include "pendrel/settings/store.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

using common::Json;

constexpr const char* kDebugLogName = "pendrel_acp_debug.log";
constexpr std::size_t kDebugDataBytes = 200;
// How long a debug line may wait in its batch.
constexpr std::chrono::milliseconds kDebugFlushDelay{50};
using acp::EventKind;
using session::SessionState;

struct StateChange {
  EventKind kind;
  SessionState state;
  const char* status;
};
// The session state each agent event announces; other events leave it alone.
constexpr StateChange kStateChanges[] = {
    {EventKind::kDelta, SessionState::kRunning, "acp busy"},
    {EventKind::kThinking, SessionState::kRunning, "acp busy"},
    {EventKind::kTool, SessionState::kRunning, "acp busy"},
    {EventKind::kSession, SessionState::kIdle, "acp connected"},
    {EventKind::kPromptDone, SessionState::kIdle, "acp idle"},
    {EventKind::kDisconnected, SessionState::kStopped, "acp disconnected"},
};

// The prompt end given to a turn whose agent went away while it ran.
constexpr const char* kAgentGonePayload = R"({"stopReason":"error","error":"agent 连接已断开"})";

const StateChange* StateChangeFor(EventKind kind) {
  for (const StateChange& c : kStateChanges) {
    if (kind == c.kind) return &c;
  }
  return nullptr;
}

// The data as the debug line shows it, in two pieces: widget descriptors never, long data
// cut and marked.
std::pair<std::string_view, std::string_view> DebugData(EventKind kind, std::string_view data) {
  if (kind == EventKind::kOrvaneWidget) return {"[Orvane Widget descriptor redacted]", {}};
  if (data.size() <= kDebugDataBytes) return {data, {}};
  return {data.substr(0, kDebugDataBytes), "..."};
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsBlockedCommand(const Json& command, const std::vector<std::string>& blocked) {
  if (!command.is_object()) return false;
  const auto name = command.find("name");
  if (name == command.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  for (const std::string& entry : blocked) {
    const std::string_view trimmed = common::TrimSpace(entry);
    if (!trimmed.empty() && EqualFoldASCII(text, trimmed)) return true;
  }
  return false;
}

// The bridge's item id of an applied event: the open text or thinking item, or (for a
// tool event the conversation failed on) the tool item of the call the payload names.
std::string BridgeItemID(const acp::Conversation& conv, EventKind kind, const std::string& data) {
  if (kind == EventKind::kDelta || kind == EventKind::kThinking) return conv.GetEventItemID(kind);
  if (kind != EventKind::kTool) return {};
  try {
    const Json j = common::ParseJson(data);
    if (!j.is_object()) return {};
    std::string call_id = common::GetString(j, "toolCallId");
    if (call_id.empty()) call_id = common::GetString(j, "callId");
    return conv.GetToolItemID(call_id);
  } catch (const common::Error&) {
    return {};
  }
}

std::unique_ptr<ACPDebugLog> OpenDebugLog() {
  try {
    return std::make_unique<ACPDebugLog>((common::PrivateTempDir() / kDebugLogName).string());
  } catch (const std::exception& e) {
    common::Log("acp", "debug log unavailable: {}", e.what());
    return nullptr;
  }
}

}  // namespace

std::string FilterCommandsPayload(const std::string& payload,
                                  const std::vector<std::string>& blocked) {
  Json doc;
  try {
    doc = common::ParseJson(payload);
  } catch (const std::exception&) {
    return payload;
  }
  if (!doc.is_object()) return payload;
  Json kept = nullptr;
  const auto list = doc.find("availableCommands");
  if (list != doc.end() && !list->is_null()) {
    if (!list->is_array()) return payload;
    kept = Json::array();
    for (const Json& command : *list) {
      if (!IsBlockedCommand(command, blocked)) kept.push_back(command);
    }
  }
  Json out = Json::object();
  out["availableCommands"] = std::move(kept);
  return common::DumpCompact(out);
}

// ---- debug log ----

// The file lives in the private temporary folder; a link planted at its name is refused
// rather than followed, and an older file is narrowed to the owner.
ACPDebugLog::ACPDebugLog(const std::string& path) {
  common::UniqueFd fd =
      common::OpenAppendLog(path, {.mode = 0600, .truncate = true, .enforce_mode = true});
  if (!fd.Valid()) {
    common::Log("acp", "debug log {}: {}", path, std::strerror(errno));
    return;
  }
  out_ = std::make_unique<common::BackgroundWriter>(std::move(fd));
}

ACPDebugLog::~ACPDebugLog() = default;  // the writer writes what waits as it ends

bool ACPDebugLog::Write(std::initializer_list<std::string_view> pieces) {
  if (!out_) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::lock_guard lock(mu_);
  // The time of day is formatted once per second, not once per line.
  if (now.tv_sec != stamp_sec_) {
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    stamp_ = fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
    stamp_sec_ = now.tv_sec;
  }
  const bool began = !flush_due_;
  flush_due_ = true;
  const auto ms = static_cast<int>(now.tv_nsec / 1'000'000);
  const char millis[] = {'.', static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10),
                         ' '};
  line_.assign(stamp_).append(millis, sizeof millis);
  for (std::string_view piece : pieces) line_.append(piece);
  line_.push_back('\n');
  out_->Append(line_);
  unflushed_ += line_.size();
  if (line_.capacity() > kDebugBatchBytes) std::string().swap(line_);  // a rare long line
  if (unflushed_ >= kDebugBatchBytes) {
    out_->Flush();
    unflushed_ = 0;
  }
  return began;
}

void ACPDebugLog::Flush() {
  if (!out_) return;
  std::lock_guard lock(mu_);
  flush_due_ = false;
  unflushed_ = 0;
  out_->Flush();
}

void AcpRoad::acpDebug(std::initializer_list<std::string_view> pieces) const {
  if (!debug_log_ || !debug_log_->Write(pieces)) return;
  // A line reaches the file within kDebugFlushDelay, however quiet the agent then is. One
  // flush waits at a time, and it runs on the pool: a streaming agent started a thread
  // per batch, and each start and end held up the reader.
  const bool armed =
      deps_.exec->After("acp debug flush", kDebugFlushDelay,
                        [gate = gate_, log = debug_log_.get()] {
                          Gated(gate, [log] { log->Flush(); }, "acp");
                        });
  if (!armed) debug_log_->Flush();  // shutting down: written now rather than never
}

// ---- road start and stop ----

AcpRoad::AcpRoad(Deps deps)
    : topic_store_(deps.topics),
      settings_store_(deps.settings),
      model_cfg_store_(deps.models),
      deps_(std::move(deps)),
      chat_store_(std::make_shared<acp::ChatStore>()),
      debug_log_(OpenDebugLog()),
      queue_(AcpQueue::Deps{
          .topics = topic_store_,
          .spawn = [this](std::function<void()> f) { acpGo(std::move(f)); },
          .running = [this](const std::string& id) -> std::shared_ptr<acp::Conversation> {
            if (!mgr_ || !mgr_->IsRunning(id)) return nullptr;
            return getOrCreateConversation(id);
          },
          .send =
              [this](const std::string& id, const acpQueueItem& item) {
                ACPSendPrompt(id, item.text, "", item.turnId, item.source);
              },
          .emit = deps_.emit,
          .changed = deps_.queue_changed}) {
  // The clients' tasks may outlive a call in flight; the gate keeps the road alive for
  // the callbacks inside it, and Stop closes it before the road goes away.
  const auto gate = gate_;
  mgr_ = acp::Manager::NewManager(
      *deps_.exec,
      [this, gate](const std::string& id, const std::string& type, const acp::EventData& data) {
        Gated(
            gate, [&] { onACPEvent(id, type, data); }, "acp");
      },
      [this, gate](const std::string& id, const std::string& request_id,
                   const std::string& params) {
        Gated(
            gate, [&] { onACPPermission(id, request_id, params); }, "acp");
      },
      [this, gate](const std::string& id, const acp::TopicUsage& usage) {
        Gated(
            gate, [&] { onACPUsageChanged(id, usage); }, "acp");
      });
}

void AcpRoad::Stop() {
  flushAllPendingTurns();
  try {
    saveAllACPSessionIDs();
  } catch (const std::exception& e) {
    common::Log("acp", "saving session ids failed: {}", e.what());
  }
  // The agents' last events ("disconnected") still pass the open gate.
  if (mgr_) mgr_->StopAll();
  gate_->Close();
}

void AcpRoad::acpGo(std::function<void()> f, std::chrono::milliseconds delay) const {
  auto task = [gate = gate_, f = std::move(f)] { Gated(gate, f, "acp"); };
  const bool accepted = delay > std::chrono::milliseconds::zero()
                            ? deps_.exec->SpawnAfter("acp task", delay, std::move(task))
                            : deps_.exec->Spawn("acp task", std::move(task));
  if (!accepted) common::Log("acp", "background task not started: shutting down");
}

void AcpRoad::acpEmit(const std::string& name, const common::Json& values) const {
  deps_.emit(name, values);
}

void AcpRoad::bridgeBroadcast(const std::string& event, const common::Json& data) const {
  deps_.broadcast(event, data);
}

// ---- conversations ----

std::shared_ptr<acp::Conversation> AcpRoad::findConversation(const std::string& topic_id) const {
  std::shared_lock lock(convs_mu_);
  const auto it = convs_.find(topic_id);
  return it == convs_.end() ? nullptr : it->second;
}

std::optional<acp::ChatTurn> AcpRoad::LiveTurn(const std::string& topic_id) const {
  return OpenTurn(findConversation(topic_id));
}

std::shared_ptr<acp::Conversation> AcpRoad::getOrCreateConversation(const std::string& topic_id) {
  if (auto conv = findConversation(topic_id)) return conv;
  std::string work_dir;  // empty for a topic the store lacks
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) work_dir = t->workDir;
  // Built outside the map's lock: the map lock is never held while calling into a
  // conversation.
  auto fresh = std::make_shared<acp::Conversation>(*deps_.exec, topic_id, work_dir, chat_store_);
  fresh->SetOutcomeNotifier(
      [this, gate = gate_, topic_id](const std::string& turn_id, const std::string& outcome) {
        Gated(
            gate, [&] { dispatchTurnOutcome(topic_id, turn_id, outcome); }, "acp");
      });
  std::unique_lock lock(convs_mu_);
  auto& slot = convs_[topic_id];
  if (!slot) slot = std::move(fresh);  // else another caller won; its conversation stays
  return slot;
}

void AcpRoad::flushConvPendingTurn(const std::string& topic_id) {
  if (auto conv = findConversation(topic_id)) conv->FlushPendingTurn();
}

void AcpRoad::flushAllPendingTurns() {
  std::shared_lock lock(convs_mu_);
  for (const auto& [id, conv] : convs_) {
    try {
      conv->FlushPendingTurn();
    } catch (const std::exception& e) {
      common::Log("acp", "flush of {} failed: {}", ACPShortID(id), e.what());
    }
  }
}

// ---- state fan-out ----

std::optional<SessionState> AcpRoad::RecordedState(const std::string& topic_id) const {
  std::lock_guard lock(last_state_mu_);
  auto it = last_state_.find(topic_id);
  if (it == last_state_.end()) return std::nullopt;
  return it->second;
}

void AcpRoad::broadcastState(const std::string& topic_id, SessionState state,
                             const std::string& status) {
  // Held across record and send: two changes of one topic reach every listener in the
  // order they were recorded. The map's own lock is held only for the compare, so the
  // rows' readers never wait for a send.
  std::lock_guard sending(state_send_mu_);
  {
    std::lock_guard lock(last_state_mu_);
    auto [it, added] = last_state_.try_emplace(topic_id, state);
    if (!added) {
      if (it->second == state) return;
      it->second = state;
    }
  }
  const Json payload{{"topicId", topic_id}, {"state", state}, {"status", status}};
  acpEmit("session:state", Json::array({payload}));
  acpEmit("session:state:" + topic_id, Json::array({payload}));
  bridgeBroadcast("session:state",
                  Json{{"topic_id", topic_id}, {"state", state}, {"status", status}});
}

// ---- events ----

// type is the event's text as the client sent it: known or not, it names the front-end
// event and the bridge frame unchanged.
void AcpRoad::onACPEvent(const std::string& topic_id, const std::string& type,
                         const acp::EventData& event) {
  const std::string& raw = event.Text();
  const EventKind kind = acp::EventKindFromName(type);
  const auto [shown, cut] = DebugData(kind, raw);
  acpDebug({"[EVENT] topic=", std::string_view(topic_id).substr(0, 8), " type=", type,
            " data=", shown, cut});
  std::string filtered;
  if (kind == EventKind::kCommands) filtered = filterBlockedCommands(topic_id, raw);
  const std::string& data = kind == EventKind::kCommands ? filtered : raw;
  // The decoded data still matches only when it was not replaced.
  const common::Json* value = kind == EventKind::kCommands ? nullptr : event.Value();

  // Built only when someone sees it: a headless hub has no page to show it to.
  if (!deps_.emitting || deps_.emitting()) {
    if (kind == EventKind::kUserMsg) {
      const auto conv = findConversation(topic_id);
      acpEmit("acp:" + type + ":" + topic_id,
              Json::array({common::DumpCompact(Json{
                  {"text", data}, {"turnId", conv ? conv->GetCurrentTurnID() : std::string()}})}));
    } else {
      acpEmit("acp:" + type + ":" + topic_id, Json::array({data}));
    }
  }
  if (kind == EventKind::kOrvaneWidget) return;

  if (const StateChange* change = StateChangeFor(kind)) {
    // A dead agent's prompt task ends its prompt after the disconnect: that late end must
    // not turn the stopped topic "idle". A session announcement comes while a new agent is
    // still starting (not yet running), so it always passes.
    bool stopped = false;
    {
      std::lock_guard lock(last_state_mu_);
      auto it = last_state_.find(topic_id);
      stopped = it != last_state_.end() && it->second == SessionState::kStopped;
    }
    const bool late = stopped && kind != EventKind::kSession && kind != EventKind::kDisconnected &&
                      !(mgr_ && mgr_->IsRunning(topic_id));
    if (!late) broadcastState(topic_id, change->state, change->status);
  }
  // Dispatch attempts take the queue lock, which an event callback must never wait for.
  if (kind == EventKind::kSession) queue_.Kick(topic_id);
  if (kind == EventKind::kDisconnected) {
    // An agent gone in the middle of a turn never ends its prompt: the turn ends here
    // with its outcome, so no waiter and no scheduler report is left hanging.
    if (auto conv = findConversation(topic_id); conv && conv->IsBusy()) {
      conv->HandlePromptDone(kAgentGonePayload);
    }
    flushConvPendingTurn(topic_id);
  }

  const auto conv = getOrCreateConversation(topic_id);
  const std::string turn_id = conv->GetCurrentTurnID();
  std::optional<std::string> tool_item;
  try {
    tool_item = acpHandleEvent(*conv, kind, data, value);
  } catch (const std::exception& e) {
    // A payload the conversation cannot take still reaches the bridge.
    common::Log("acp", "event {} of {} not applied: {}", type, ACPShortID(topic_id), e.what());
  }
  const std::string item_id = tool_item ? *tool_item : BridgeItemID(*conv, kind, data);
  deps_.broadcast_acp_event(topic_id, type, data, turn_id, item_id);
  if (kind == EventKind::kPromptDone) queue_.Kick(topic_id);
}

// The events that change the conversation; the others leave it alone.
std::optional<std::string> AcpRoad::acpHandleEvent(acp::Conversation& conv, EventKind kind,
                                                   const std::string& data,
                                                   const common::Json* value) {
  switch (kind) {
    case EventKind::kTool:
      return value != nullptr ? conv.HandleDecodedToolUpdate(*value) : conv.HandleToolUpdate(data);
    case EventKind::kDelta:
      conv.HandleDelta(data);
      break;
    case EventKind::kThinking:
      conv.HandleThinking(data);
      break;
    case EventKind::kUserMsg:
      conv.HandleUserMessage(data);
      break;
    case EventKind::kMsgUsage:
      conv.HandleUsage(data);
      break;
    case EventKind::kMessageEnd:
      conv.HandleMessageEnd();
      break;
    case EventKind::kPromptDone:
      conv.HandlePromptDone(data);
      break;
    case EventKind::kToolRefused:
      conv.HandleToolRefused(data);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string AcpRoad::filterBlockedCommands(const std::string& topic_id,
                                           const std::string& payload) const {
  const auto t = topic_store_->Find(topic_id);
  if (!t || t->toolId.empty()) return payload;
  const std::optional<settings::CLITool> tool = settings_store_->FindTool(t->toolId);
  if (!tool || !tool->BlockedACPCommands || tool->BlockedACPCommands->empty()) return payload;
  return FilterCommandsPayload(payload, *tool->BlockedACPCommands);
}

void AcpRoad::onACPPermission(const std::string& topic_id, const std::string& request_id,
                              const std::string& params) {
  std::string front = params;
  try {
    Json request = common::ParseJson(params);
    if (request.is_object()) {
      request["id"] = request_id;
      front = common::DumpCompact(request);
    }
  } catch (const std::exception&) {
    // Not JSON: the front end gets the raw text.
  }
  acpEmit("acp:permission:" + topic_id, Json::array({front}));
  bridgeBroadcast("acp:permission",
                  Json{{"topic_id", topic_id}, {"req_id", request_id}, {"data", params}});
}

void AcpRoad::onACPUsageChanged(const std::string& topic_id, const acp::TopicUsage& usage) {
  const std::string text = common::DumpCompact(Json(usage));
  acpEmit("acp:usage_state:" + topic_id, Json::array({text}));
  bridgeBroadcast("usage_changed", Json{{"topic_id", topic_id}, {"data", text}});
}

// ---- turn outcomes ----

void AcpRoad::dispatchTurnOutcome(const std::string& topic_id, const std::string& turn_id,
                                  const std::string& outcome) {
  if (topic_id.empty() || turn_id.empty() || outcome.empty()) return;
  // Null when deleted meanwhile: nothing to record, but the outcome still goes out.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    try {
      chat_store_->UpdateTurnOutcome(topic_id, t->workDir, turn_id, outcome);
    } catch (const std::exception& e) {
      common::Log("acp", "outcome of turn {} not stored: {}", turn_id, e.what());
    }
    try {
      topic_store_->UpdateLastOutcome(topic_id, outcome);
    } catch (const std::exception& e) {
      common::Log("acp", "last outcome of {} not stored: {}", ACPShortID(topic_id), e.what());
    }
    emitTopicActivity(topic_id, common::ToLocal(common::Now()));
  }
  // Encoded, never spliced: the ids come from clients and agents.
  const std::string payload = common::DumpCompact(Json{{"turnId", turn_id}, {"outcome", outcome}});
  acpEmit("acp:turn_outcome:" + topic_id, Json::array({payload}));
  bridgeBroadcast("acp:event", Json{{"topic_id", topic_id},
                                    {"event_type", acp::ToName(EventKind::kTurnOutcome)},
                                    {"data", payload},
                                    {"turn_id", turn_id}});
  if (deps_.turn_outcome) deps_.turn_outcome(topic_id, turn_id, outcome);
}

}  // namespace pendrel::app
