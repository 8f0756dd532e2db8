// The bridge's requests: topic rows and details, input and sessions, chat history,
// tools and models, answered from the hub's stores and roads.
#include "pendrel/app/bridge_adapter.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/acp/manager.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/acp_support.h"
#include "pendrel/app/app.h"
#include "pendrel/app/history_views.h"
#include "pendrel/app/short_id.h"
#include "pendrel/app/topic_start.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/session/manager.h"
#include "pendrel/session/state.h"
#include "pendrel/settings/store.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

using common::Json;

constexpr std::size_t kLogIdLen = 8;
// The hub's own topic rows: created_at and sort_index always written.
constexpr common::wire::TopicKeys kHubRow = common::wire::TopicKeys::kHub;
// The detail's thinking excerpt, in characters.
constexpr std::size_t kThinkingExcerptRunes = 800;
// System notes read for one history page, newest first before the time filter.
constexpr int kHistoryPageNotes = 200;

std::string Short(const std::string& id) { return id.substr(0, kLogIdLen); }

std::vector<std::string> TopicIDs(const std::vector<topic::TopicPtr>& topics) {
  std::vector<std::string> ids;
  ids.reserve(topics.size());
  for (const auto& t : topics) ids.push_back(t->id);
  return ids;
}

std::string Trimmed(const std::string& s) { return std::string(common::TrimSpace(s)); }

std::string SessionStatusOf(const topic::Topic& t, session::SessionState state) {
  if (!toolkind::IsAgentSession(t)) return "";
  switch (state) {
    case session::SessionState::kIdle:
      return "acp idle";
    case session::SessionState::kRunning:
      return "acp busy";
    case session::SessionState::kStopped:
      return "acp disconnected";
    case session::SessionState::kError:
      return "";
  }
  return "";
}

std::string CreatedAt(const topic::Topic& t) {
  return t.createdAt ? common::FormatRfc3339(*t.createdAt) : std::string(topic::kZeroTime);
}

std::string TurnTimeText(const acp::TurnTime& at) {
  return at ? common::FormatRfc3339(*at) : std::string(topic::kZeroTime);
}

bool IsThinking(const acp::ChatResponse& r) { return r.Type == "thinking"; }

// The newest answer text of a turn: the last non-thinking response with content.
std::string LastAnswer(const acp::ChatTurn& turn) {
  auto it = std::ranges::find_if(turn.Responses | std::views::reverse, [](const auto& r) {
    return !IsThinking(r) && !r.Content.empty();
  });
  return it == std::ranges::rend(turn.Responses) ? std::string() : it->Content;
}

std::string LastThinkingExcerpt(const acp::ChatTurn& turn) {
  auto it = std::ranges::find_if(turn.Responses | std::views::reverse, IsThinking);
  if (it == std::ranges::rend(turn.Responses)) return "";
  return common::CutRunes(it->Content, kThinkingExcerptRunes);
}

std::int64_t PendingTools(const acp::ChatTurn& turn) {
  return std::ranges::count_if(turn.ToolCalls, [](const acp::ChatToolCall& c) {
    return !acp::IsSettledToolStatus(c.Status);
  });
}

Json CurrentTurnJson(const acp::ChatTurn& turn) {
  return Json{{"turn_id", turn.ID},
              {"question", turn.Question},
              {"started_at", TurnTimeText(turn.Timestamp)},
              {"last_response", LastAnswer(turn)},
              {"last_thinking", LastThinkingExcerpt(turn)},
              {"tools_pending", PendingTools(turn)}};
}

Json CompletedTurnJson(const acp::ChatTurn& turn) {
  return Json{{"turn_id", turn.ID},
              {"question", turn.Question},
              {"last_response", LastAnswer(turn)},
              {"outcome", turn.Outcome},
              {"timestamp", TurnTimeText(turn.Timestamp)}};
}

Json ModelViewJson(const modelcfg::ModelInfo& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  common::SetIfNotEmpty(j, "display_name", m.DisplayName);
  common::SetIfNotEmpty(j, "model_type", m.ModelType);
  j["context_len"] = m.ContextLen;
  j["output_len"] = m.OutputLen;
  common::SetIfNotEmpty(j, "tags", m.Tags);
  return j;
}

// The bridge's record of a provider: no key and no host reach a bridge client.
Json ProviderViewJson(const ProviderView& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  common::SetIfNotEmpty(j, "description", v.Description);
  common::SetIfNotEmpty(j, "icon", v.Icon);
  common::SetIfNotEmpty(j, "color", v.Color);
  j["api_type"] = v.ApiType;
  j["is_custom"] = v.IsCustom;
  Json models = Json::array();
  for (const auto& m : v.Models) models.push_back(ModelViewJson(m));
  j["models"] = std::move(models);
  return j;
}

Json SelectionJson(const topic::Topic& t) {
  return Json{{"status", "ok"},
              {"topic_id", t.id},
              {"tool_id", t.toolId},
              {"model_id", t.modelId},
              {"provider_id", t.providerId}};
}

void ValidateBridgeModel(const std::vector<ProviderView>& views, const std::string& provider_id,
                         const std::string& model_id) {
  auto p = std::ranges::find(views, provider_id, &ProviderView::ID);
  if (p == views.end()) throw common::Error(fmt::format("模型供应商不存在: {}", provider_id));
  if (std::ranges::find(p->Models, model_id, &modelcfg::ModelInfo::ID) == p->Models.end()) {
    throw common::Error(fmt::format("供应商 {} 中不存在模型: {}", provider_id, model_id));
  }
}

void CheckBothOrNeither(const std::string& model_id, const std::string& provider_id) {
  if (model_id.empty() != provider_id.empty()) {
    throw common::Error("model_id 与 provider_id 必须同时提供或同时留空");
  }
}

acp::SearchFields FromBridge(const agentbridge::SearchFields& f) {
  return {.question = f.question, .response = f.response, .thinking = f.thinking, .tool = f.tool};
}

void ToUTC(acp::TurnTime& t) {
  if (t) t->offset_seconds = 0;
}

}  // namespace

BridgeAdapter::BridgeAdapter(Deps deps)
    : hub_(deps.hub),
      topics_(std::move(deps.topics)),
      settings_(std::move(deps.settings)),
      acp_(std::move(deps.acp)) {
  assert(topics_ && settings_ && acp_);
}

// ---- topic rows ----

session::SessionState BridgeAdapter::SessionState(const std::string& topic_id) const {
  const auto& terminals = hub_.SessionMgr();
  if (terminals && terminals->IsRunning(topic_id)) return session::SessionState::kRunning;
  if (!acp_->Manager() || !acp_->Manager()->IsRunning(topic_id)) {
    return session::SessionState::kStopped;
  }
  return acp_->RecordedState(topic_id).value_or(session::SessionState::kIdle);
}

common::wire::Topic BridgeAdapter::TopicRow(const topic::Topic& t, const std::string& short_id,
                                            bool with_status, int sort_index) const {
  const session::SessionState state = SessionState(t.id);
  const auto& terminals = hub_.SessionMgr();
  auto [cols, rows] = terminals ? terminals->GetTerminalSize(t.id)
                                : std::pair{session::kDefaultPtyCols, session::kDefaultPtyRows};
  common::wire::Topic row;
  row.id = t.id;
  row.short_id = short_id;
  row.name = t.workDir.starts_with("ssh://") ? "[SSH] " + t.name : t.name;
  row.alias = t.alias;
  row.description = t.description;
  row.work_dir = t.workDir;
  row.tool_id = t.toolId;
  row.model_id = t.modelId;
  row.provider_id = t.providerId;
  row.mode = t.mode;
  row.mode_type = t.sessionType.empty() ? "cli" : t.sessionType;
  row.parent_id = t.parentId;
  row.session_state = session::Name(state);
  row.session_status = with_status ? SessionStatusOf(t, state) : "";
  row.cols = cols;
  row.rows = rows;
  row.created_at = CreatedAt(t);
  row.sort_index = sort_index;
  row.last_outcome = t.lastOutcome;
  if (!t.tag.empty()) row.tags = {t.tag};
  if (auto usage = acp_->Manager() ? acp_->Manager()->GetUsage(t.id) : std::nullopt) {
    row.context_used = usage->contextUsed;
    row.context_size = usage->contextSize;
  }
  return row;
}

std::string BridgeAdapter::BridgeListTopics() {
  std::vector<topic::TopicPtr> topics = topics_->List();
  settings::OptStringList order = settings_->GetTagOrder();
  if (order && !order->empty()) {
    auto rank = [&](const topic::TopicPtr& t) {
      if (t->tag.empty()) return order->size();
      auto it = std::ranges::find(*order, t->tag);
      return static_cast<std::size_t>(it - order->begin());
    };
    std::ranges::stable_sort(topics, {}, rank);
  }
  // All short ids at once: one sort, not a scan of the list per row.
  const std::vector<std::string> short_ids = UniqueShortIDs(TopicIDs(topics));
  // Written as text: a value of the rows would be built only to be serialized.
  std::string rows = "[";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i > 0) rows += ',';
    common::wire::AppendTopicText(
        rows, TopicRow(*topics[i], short_ids[i], true, static_cast<int>(i)), kHubRow);
  }
  rows += ']';
  return rows;
}

common::Json BridgeAdapter::BridgeGetTopicDetail(const std::string& topic_id) {
  std::vector<topic::TopicPtr> all = topics_->List();
  auto it = std::ranges::find(all, topic_id, [](const topic::TopicPtr& t) { return t->id; });
  // The id comes from a client: it goes in as a JSON string value, never spliced into text.
  if (it == all.end()) return Json{{"error", "topic not found: " + topic_id}};
  const topic::Topic& t = **it;
  Json detail{{"topic", common::wire::EncodeTopic(
                            TopicRow(t, UniqueShortID(t.id, TopicIDs(all)), false, 0), kHubRow)},
              {"is_busy", false}};
  // Only an agent-protocol topic whose conversation lives in this run is ever busy.
  if (!toolkind::IsAgentSession(t)) return detail;
  std::shared_ptr<acp::Conversation> conv = acp_->findConversation(t.id);
  if (!conv) return detail;
  detail["is_busy"] = conv->IsBusy();
  std::string open_id;
  if (auto open = conv->GetCurrentTurn()) {
    detail["current_turn"] = CurrentTurnJson(*open);
    open_id = open->ID;
  }
  // The open turn's question is stored when it opens, so while a prompt runs the newest
  // stored turn is that one: the last completed turn is the newest other one.
  auto newest = acp_->ChatStore()->LoadFullHistory(t.id, t.workDir, 2);
  if (newest) {
    for (auto turn = newest->Turns.rbegin(); turn != newest->Turns.rend(); ++turn) {
      if (!open_id.empty() && turn->ID == open_id) continue;
      detail["last_completed_turn"] = CompletedTurnJson(*turn);
      break;
    }
  }
  return detail;
}

std::string BridgeAdapter::BridgeResolveTopicID(const std::string& text) {
  return ResolveTopicPrefix(text, TopicIDs(topics_->List()));
}

// ---- input and sessions ----

std::string BridgeAdapter::BridgeSendInput(const std::string& topic_id, const std::string& input,
                                           const std::string& source_in,
                                           const std::string& turn_id) {
  topic::TopicPtr t = topics_->Get(topic_id);
  const std::string source = source_in.empty() ? "remote" : source_in;
  // No terminal and no agent would ever take the text: queued, it would wait for good.
  if (IsBuiltinAssistantTopic(*settings_, *t)) throw common::Error(std::string(kAssistantInputRefused));
  if (!toolkind::IsAgentSession(*t)) {
    // A terminal topic types the text as chat input; no turn outcome ever follows, so the
    // turn id plays no part.
    hub_.SendChatMessage(topic_id, input, source);
    return "cli";
  }
  // Each dispatch (ACPQueueKick) runs on a task of its own: it takes the queue lock first,
  // which nothing may take under the locks this call holds on the way.
  if (!acp_->Manager() || !acp_->Manager()->IsRunning(topic_id)) {
    try {
      hub_.StartSession(topic_id);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("无法启动 ACP 会话", e);
    }
    acp_->Queue().Add(topic_id, input, source, turn_id);
    common::Log("bridge", "ACP topic {} session starting, queued msg (turn={})",
                ACPShortID(topic_id), turn_id);
    // The agent's set-up events may all have passed while the start returned: without a
    // dispatch of its own the prompt could wait for the next event that never comes.
    acp_->Queue().Kick(topic_id);
    return "queued";
  }
  std::shared_ptr<acp::Conversation> conv = acp_->findConversation(topic_id);
  const bool busy = conv && conv->IsBusy();
  acp_->Queue().Add(topic_id, input, source, turn_id);
  acp_->Queue().Kick(topic_id);
  if (!busy) return "sent";
  common::Log("bridge", "ACP topic {} busy, queued msg from {} (turn={})", ACPShortID(topic_id),
              common::LogValue(source), turn_id);
  return "queued";
}

void BridgeAdapter::BridgeCancelInput(const std::string& topic_id) {
  topic::TopicPtr t = topics_->Get(topic_id);
  if (toolkind::IsAgentSession(*t)) {
    // The open turn ends when the agent finishes the cancelled prompt.
    if (!acp_->Manager()) throw common::Error(fmt::format("话题 {} 无 ACP 会话", topic_id));
    acp_->Manager()->Cancel(topic_id);
    return;
  }
  const auto& terminals = hub_.SessionMgr();
  if (!terminals || !terminals->IsRunning(topic_id)) {
    throw common::Error(fmt::format("话题 {} 终端未在运行", Short(topic_id)));
  }
  terminals->WriteInput(topic_id, "\x03");
}

void BridgeAdapter::BridgeACPPermissionRespond(const std::string& topic_id,
                                               const std::string& req_id, bool granted) {
  if (!acp_->Manager()) throw common::Error(fmt::format("话题 {} 无 ACP 会话", topic_id));
  // The answer picks one of the options the request offered, by kind: an option id the
  // agent never offered would not be understood.
  acp_->Manager()->RespondPermissionChoice(topic_id, req_id, granted);
}

void BridgeAdapter::BridgeStartSession(const std::string& topic_id) { hub_.StartSession(topic_id); }

void BridgeAdapter::BridgeStopSession(const std::string& topic_id) {
  // The front end may stop what a deleted topic left running; a client names topics.
  if (!FindTopic(*topics_, topic_id)) throw common::Error("topic not found: " + topic_id);
  hub_.StopSession(topic_id);
}

void BridgeAdapter::BridgeResizeTerminal(const std::string& topic_id, std::uint16_t cols,
                                         std::uint16_t rows) {
  hub_.ResizeTerminal(topic_id, cols, rows);
}

void BridgeAdapter::BridgeSwitchTool(const std::string& topic_id, const std::string& tool_id,
                                     const std::string& model_id, const std::string& provider_id) {
  // A pair the provider store does not hold would be stored and kill the next start.
  CheckModelPair(model_id, provider_id);
  (void)hub_.UpdateTopicToolAndModel(topic_id, tool_id, model_id, provider_id);
}

std::string BridgeAdapter::BridgeGetTerminalHistory(const std::string& topic_id) {
  const auto& terminals = hub_.SessionMgr();
  return terminals ? terminals->GetHistory(topic_id) : std::string();
}

// ---- chat history ----

common::Json BridgeAdapter::BridgeGetACPHistory(const std::string& topic_id, int offset_in,
                                                int limit_in) {
  const Json empty{{"turns", Json::array()}};
  topic::TopicPtr t = FindTopic(*topics_, topic_id);
  if (!t || t->workDir.empty()) return empty;
  // Taken first: a turn that ends meanwhile is then found among the stored ones.
  std::optional<acp::ChatTurn> live = acp_->LiveTurn(topic_id);
  const std::size_t offset = static_cast<std::size_t>(std::max(offset_in, 0));
  const std::size_t limit = static_cast<std::size_t>(std::max(limit_in, 1));
  const int wanted = static_cast<int>(std::min<std::size_t>(
      offset + limit, static_cast<std::size_t>(std::numeric_limits<int>::max())));
  std::vector<acp::ChatTurn> turns;
  if (auto h = acp_->ChatStore()->LoadFullHistory(topic_id, t->workDir, wanted)) {
    turns = std::move(h->Turns);
  }
  if (live) MergeLiveTurn(turns, *live);
  const std::size_t n = turns.size();
  if (n == 0) return empty;
  if (n <= offset) return Json{{"turns", Json::array()}, {"total", n}};

  const std::size_t end = n - offset;
  const std::size_t begin = end > limit ? end - limit : 0;
  const bool has_live = live && turns[end - 1].ID == live->ID;
  Json page = Json::array();
  for (std::size_t i = begin; i < end; ++i) {
    acp::ChatTurn copy = turns[i];
    // The live turn's tools are still running; a finished turn's open ones never will.
    if (!(has_live && i == end - 1)) SettleToolStatuses(copy);
    page.push_back(UTCCopy(copy));
  }
  const acp::TurnTime& first = turns[begin].Timestamp;
  const std::int64_t since = first ? common::UnixMillis(first->time) : 0;
  Json notes = Json::array();
  for (const auto& note :
       acp_->ChatStore()->LoadSystemNotes(topic_id, t->workDir, since, kHistoryPageNotes)) {
    notes.push_back(UTCCopy(note));
  }
  std::optional<acp::TopicUsage> usage =
      acp_->Manager() ? acp_->Manager()->GetUsage(topic_id) : std::nullopt;
  return Json{{"turns", std::move(page)},
              {"total", n},
              {"offset", offset},
              {"limit", limit},
              {"hasLive", has_live},
              {"systemNotes", std::move(notes)},
              {"usage", usage ? Json(*usage) : Json()}};
}

// ---- tools and models ----

common::Json BridgeAdapter::BridgeListTools() {
  Json tools = Json::array();
  settings_->ReloadIfChanged();
  for (const auto& tool : settings_->Get().tools) {
    tools.push_back(Json{{"id", tool.ID},
                         {"kind", tool.Kind},
                         {"name", tool.Name},
                         {"enabled", tool.Enabled},
                         {"supports_media", tool.SupportsMedia},
                         {"supports_model_switch", tool.SupportsModelSwitch}});
  }
  return Json{{"tools", std::move(tools)}};
}

common::Json BridgeAdapter::BridgeListModels() {
  Json providers = Json::array();
  for (const auto& v : hub_.GetAllProviders()) {
    providers.push_back(ProviderViewJson(v));
  }
  return Json{{"providers", std::move(providers)}};
}

common::Json BridgeAdapter::BridgeSetTool(const std::string& topic_id_in,
                                          const std::string& tool_id_in) {
  const std::string topic_id = Trimmed(topic_id_in);
  const std::string tool_id = Trimmed(tool_id_in);
  if (topic_id.empty()) throw common::Error("topic_id 不能为空");
  if (tool_id.empty()) throw common::Error("tool_id 不能为空");
  settings_->ReloadIfChanged();
  const auto tools = settings_->Get().tools;
  auto tool = std::ranges::find(tools, tool_id, &settings::CLITool::ID);
  if (tool == tools.end()) throw common::Error(fmt::format("工具不存在: {}", tool_id));
  if (!tool->Enabled) throw common::Error(fmt::format("工具未启用: {}", tool_id));
  return SelectionJson(*hub_.UpdateTopicTool(topic_id, tool_id));
}

void BridgeAdapter::CheckModelPair(const std::string& model_id,
                                   const std::string& provider_id) const {
  CheckBothOrNeither(model_id, provider_id);
  if (model_id.empty()) return;
  ValidateBridgeModel(hub_.GetAllProviders(), provider_id, model_id);
}

common::Json BridgeAdapter::BridgeSetModel(const std::string& topic_id_in,
                                           const std::string& model_id_in,
                                           const std::string& provider_id_in) {
  const std::string topic_id = Trimmed(topic_id_in);
  const std::string model_id = Trimmed(model_id_in);
  const std::string provider_id = Trimmed(provider_id_in);
  if (topic_id.empty()) throw common::Error("topic_id 不能为空");
  CheckBothOrNeither(model_id, provider_id);
  topic::TopicPtr t = topics_->Get(topic_id);
  if (!model_id.empty()) {
    settings_->ReloadIfChanged();
    const auto tools = settings_->Get().tools;
    auto tool = std::ranges::find(tools, t->toolId, &settings::CLITool::ID);
    if (tool == tools.end()) throw common::Error(fmt::format("话题当前工具不存在: {}", t->toolId));
    if (!tool->SupportsModelSwitch) {
      throw common::Error(fmt::format("工具不支持由 Pendrel 切换模型: {}", t->toolId));
    }
    ValidateBridgeModel(hub_.GetAllProviders(), provider_id, model_id);
  }
  return SelectionJson(*hub_.UpdateTopicModel(topic_id, model_id, provider_id));
}

// ---- bridge forms (all times in UTC) ----

Json BridgeAdapter::BridgeGetHistoryWindow(const std::string& topic_id,
                                           const std::string& anchor_turn_id, int before,
                                           int after) {
  HistoryWindow w = hub_.GetHistoryWindow(topic_id, anchor_turn_id, before, after);
  for (auto& t : w.Turns) t = UTCCopy(t);
  Json j = w;
  if (w.Turns.empty()) j["turns"] = Json::array();  // a list here, never null
  return j;
}

Json BridgeAdapter::BridgeACPListTopicQuestions(const std::string& topic_id, int limit,
                                                int max_len) {
  const auto questions = hub_.ACPListTopicQuestions(topic_id, limit, max_len);
  Json list = nullptr;
  if (!questions.empty()) {
    list = Json::array();
    for (const auto& q : questions) to_json(list.emplace_back(), q);
  }
  return Json{{"questions", std::move(list)}};
}

Json BridgeAdapter::BridgeSearchChatHistoryPaged(
    const std::vector<std::string>& topic_ids, const std::string& query,
    const std::optional<agentbridge::SearchFields>& fields, int offset, int page_size) {
  std::optional<acp::SearchFields> f;
  if (fields) f = FromBridge(*fields);
  acp::SearchPage page = hub_.SearchChatHistoryPaged(topic_ids, query, f, offset, page_size);
  for (auto& r : page.results) ToUTC(r.timestamp);
  Json j;
  acp::to_json(j, page);
  return j;
}

}  // namespace pendrel::app
