/*
 * Holds one conversation as a flat item list and turns the agent's stream of text chunks, tool
 * updates and usage reports into it. Starting a turn adds the user's question and makes that turn
 * current; later text and tool items carry its id, and reopening lets output that arrives after
 * the turn's end still join it. Text grows in one open item until the other kind of text, a tool
 * call or a message end closes it. Everything mutable sits behind one shared mutex: the handlers
 * lock it exclusively, the getters share it, and methods ending in "Locked" expect it to be held.
 */
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/wire.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json_fields.h"
#include "common/log.h"

namespace pendrel::acp {

namespace {

constexpr std::int64_t kNanosecondIDThreshold = 1'000'000'000'000'000;  // 10^15
constexpr const char* kInterruptedText = "[Request interrupted by user]";
constexpr const char* kInterruptedHint = "*(上次请求已中断)*";

std::string UnixNanosText() { return std::to_string(common::UnixNanos(common::Now())); }



// A text field of a decoded record: absent and null read as empty; any other type makes
// the whole record undecodable (nullopt).
std::optional<std::string> TextField(const common::Json& j, const char* key) {
  const common::Json* v = common::FindMember(j, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Text of a tool update's `content`: strings as they are, lists as the texts of their
// text blocks joined by line ends, anything else as its JSON text.
std::string ExtractContent(const common::Json& j) {
  // A block may carry its text directly, as {"type":"text","text":"a"}, or one level down, as
  // {"type":"content","content":{"text":"b"}}; the two together give "a\nb".
  auto it = j.find("content");
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return EncodeWire(*it);
  std::string out;
  bool first = true;
  for (const auto& el : *it) {
    if (!el.is_object()) continue;
    std::string text;
    auto type = common::GetString(el, "type");
    if (type == "text") {
      text = common::GetString(el, "text");
    } else if (type == "content" && el.contains("content") && el["content"].is_object()) {
      text = common::GetString(el["content"], "text");
    }
    // Skipped before the separator is added, so blocks without text leave no blank lines.
    if (text.empty()) continue;
    if (!first) out += "\n";
    out += text;
    first = false;
  }
  return out;
}

// Text of a tool update's `rawOutput`: a string, a known text key of an object, else the
// object re-encoded with sorted keys.
std::string ExtractRawOutputText(const common::Json& j) {
  auto it = j.find("rawOutput");
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_object()) return EncodeWire(*it);
  // The first key with a non-empty string wins, so {"output":"","stdout":"ok"} gives "ok".
  for (const char* key : {"output", "stdout", "text"}) {
    auto v = it->find(key);
    if (v != it->end() && v->is_string() && !v->get<std::string>().empty()) {
      return v->get<std::string>();
    }
  }
  nlohmann::json sorted = nlohmann::json::parse(EncodeWire(*it));  // std::map keys: sorted
  return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns false when there is no usage object or a count has the wrong type. Fields read before
// the bad one are already written by then, so the caller must drop `usage` on false. An absent or
// null count keeps the value the caller passed in.
bool FindUsage(const common::Json& j, ChatUsage& usage) {
  auto it = j.find("usage");
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_object()) return false;
  for (auto [key, field] : {std::pair{"inputTokens", &usage.inputTokens},
                            std::pair{"outputTokens", &usage.outputTokens},
                            std::pair{"totalTokens", &usage.totalTokens}}) {
    auto v = it->find(key);
    if (v == it->end() || v->is_null()) continue;
    if (!v->is_number_integer()) return false;
    *field = v->get<std::int64_t>();
  }
  return true;
}

}  // namespace

void to_json(common::Json& j, const ConvToolInfo& t) {
  j = common::Json{{"id", t.ID}, {"tool", t.Tool}};
  common::SetIfNotEmpty(j, "title", t.Title);
  j["status"] = t.Status;
  // Input is written whenever it is set, even as an empty string, unlike the text fields around
  // it, which are left out when empty.
  if (t.Input) j["input"] = *t.Input;
  common::SetIfNotEmpty(j, "output", t.Output);
  common::SetIfNotEmpty(j, "error", t.Error);
}

void to_json(common::Json& j, const ConversationItem& item) {
  j = common::Json{
      {"id", item.ID}, {"type", item.Type}, {"content", item.Content}, {"done", item.Done}};
  common::SetIfNotEmpty(j, "turnId", item.TurnID);
  if (item.Tool) j["tool"] = *item.Tool;
  if (item.Usage) {
    j["usage"] = {{"inputTokens", item.Usage->inputTokens},
                  {"outputTokens", item.Usage->outputTokens},
                  {"totalTokens", item.Usage->totalTokens}};
  }
  // Zero means "not set" for both numbers, so they are left out.
  if (item.Timestamp != 0) j["timestamp"] = item.Timestamp;
  if (item.DurationMS != 0) j["durationMs"] = item.DurationMS;
  common::SetIfNotEmpty(j, "outcome", item.Outcome);
}

// Reads the start time out of a turn id whose part after the first dash is a nanosecond count:
// "t-1700000000000000000" gives a moment in November 2023. An id without such a number, or with
// one at or below the threshold such as "t-42", yields the current time. Parsing stops at the
// first non-digit, so trailing text after the number does no harm.
common::ZonedTime parseTurnIDTime(const std::string& turn_id) {
  auto now = common::ToLocal(common::Now());
  auto dash = turn_id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == turn_id.size()) return now;
  const char* begin = turn_id.data() + dash + 1;
  const char* end = turn_id.data() + turn_id.size();
  if (*begin == '+') ++begin;  // from_chars takes "-" but not "+"
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  // A lone "+" after the dash leaves an empty range, which from_chars reports as an error, and an
  // overflowing number does the same; both end here.
  if (ec != std::errc() || n <= kNanosecondIDThreshold) return now;
  return common::ToLocal(common::TimePoint(std::chrono::nanoseconds(n)));
}

Conversation::Conversation(common::Executor& exec, std::string topic_id, std::string work_dir,
                           std::shared_ptr<ChatStore> store)
    : exec_(exec),
      topicID_(std::move(topic_id)),
      workDir_(std::move(work_dir)),
      store_(std::move(store)) {}

// Takes no lock, because ReopenLastTurnLocked calls it with mu_ already held. A topic id shorter
// than eight characters comes back whole.
std::string Conversation::ShortID() const { return topicID_.substr(0, 8); }

void Conversation::SetOutcomeNotifier(OutcomeNotifier notifier) {
  std::unique_lock lock(mu_);
  outcomeNotifier_ = std::move(notifier);
}

// Makes turn_id current and resets the per-turn state, so item numbering starts again at 1. The
// tool index needs no reset here: FindTurnToolLocked rebuilds it once it sees a different turn id.
void Conversation::StartTurn(const std::string& turn_id, const std::string& question,
                             const std::string& model_id, const std::string& source) {
  std::unique_lock lock(mu_);
  CancelTruncatedTimerLocked();
  currentTurnID_ = turn_id;
  MayHaveOpenTextLocked();
  reopenedForTail_ = false;
  currentModelID_ = model_id;
  currentSource_ = source;
  turnStartedAt_ = common::ToLocal(common::Now());
  turnDurationMS_ = 0;
  turnQuestion_ = question;
  turnSaved_ = false;
  turnTextSeq_ = turnThinkSeq_ = turnToolSeq_ = 0;
  refusedTools_.clear();
  items_.push_back({.ID = "user-" + turn_id,
                    .Type = "user",
                    .Content = question,
                    .Done = true,
                    .TurnID = turn_id});
  // A failed save is only logged; the turn goes on in memory.
  try {
    UpsertTurnByIDLocked(turn_id);
  } catch (const std::exception& e) {
    common::Log("acp", "StartTurn upsert user-only turn {} failed: {}", turn_id, e.what());
  }
}

// Drops every item of the turn, the question included, and leaves no turn open. A turn that is not
// current is left alone, so a late abort cannot remove a newer turn.
void Conversation::AbortTurn(const std::string& turn_id) {
  std::unique_lock lock(mu_);
  if (turn_id != currentTurnID_) return;
  std::erase_if(items_, [&](const ConversationItem& it) { return it.TurnID == turn_id; });
  // Erasing shifts the positions behind it, so the stored tool indices and the open-text start
  // positions would point at wrong items or past the end; both are reset.
  ForgetTurnToolsLocked();
  currentTurnID_.clear();
  MayHaveOpenTextLocked();
  turnQuestion_.clear();
  reopenedForTail_ = false;
  refusedTools_.clear();
}

bool& Conversation::MayBeOpenLocked(const std::string& type) {
  return type == "thinking" ? mayHaveOpenThinking_ : mayHaveOpenAnswer_;
}

std::size_t& Conversation::OpenFromLocked(const std::string& type) {
  return type == "thinking" ? openThinkingFrom_ : openAnswerFrom_;
}

// The cautious setting: text of either kind may be open anywhere. It costs one longer walk but
// cannot miss an open item, so use it whenever the current turn or the item positions change.
void Conversation::MayHaveOpenTextLocked() {
  mayHaveOpenAnswer_ = mayHaveOpenThinking_ = true;
  openAnswerFrom_ = openThinkingFrom_ = 0;
}

void Conversation::MarkDoneInTurnLocked(const std::string& type) {
  // Without an open item of the kind in reach the walk would only pass over closed ones;
  // skipping it, and stopping where the last walk began, keeps a long turn's every update
  // from rescanning the whole turn.
  bool& may_be_open = MayBeOpenLocked(type);
  if (!may_be_open) return;
  std::size_t& from = OpenFromLocked(type);
  // With 6 items and `from` at 4, only indices 5 and 4 are visited. Without a current turn the
  // walk does not stop at turn borders.
  for (std::size_t i = items_.size(); i > from; --i) {
    ConversationItem& it = items_[i - 1];
    if (!currentTurnID_.empty() && it.TurnID != currentTurnID_) break;
    if (it.Type == type) it.Done = true;
  }
  may_be_open = false;
  // Items pushed later land at or after this index, so the next walk still reaches them.
  from = items_.size();
}

// Output that arrives with no turn open is credited to the newest turn in the list. Items without
// a turn id, such as the interruption hint, are passed over; if no item has one, no turn is opened
// and new items get an empty turn id.
void Conversation::ReopenLastTurnLocked() {
  if (!currentTurnID_.empty()) return;
  auto last = std::find_if(items_.rbegin(), items_.rend(),
                           [](const ConversationItem& it) { return !it.TurnID.empty(); });
  if (last == items_.rend()) return;
  const std::string turn_id = last->TurnID;
  auto user = std::find_if(items_.begin(), items_.end(), [&](const ConversationItem& it) {
    return it.TurnID == turn_id && it.Type == "user";
  });
  currentTurnID_ = turn_id;
  MayHaveOpenTextLocked();
  // Keeps IsBusy false although currentTurnID_ is set again.
  reopenedForTail_ = true;
  turnQuestion_ = user == items_.end() ? std::string() : user->Content;
  turnSaved_ = false;
  // A start time already known is kept; the id is only the fallback.
  if (!turnStartedAt_) turnStartedAt_ = parseTurnIDTime(turn_id);
  common::LogLine("", "[acp:" + ShortID() +
                          "][fix-tailreopen] prompt_done 后 agent 续吐 → 为归属重开轮 " + turn_id +
                          "，但不算 busy（队列/手工发送不受阻）");
}

// One chunk of answer ("assistant", ".res.") or thinking ("thinking", ".think.") text.
void Conversation::AppendStreamLocked(const std::string& text, const std::string& kind,
                                      const std::string& other_kind) {
  CancelTruncatedTimerLocked();
  ReopenLastTurnLocked();
  // Adds the chunk to the open item of its kind, if the turn has one. Otherwise a new item is
  // started and the other kind closed, so for turn T the chunks answer, answer, thinking, answer
  // become T.res.1 (both first chunks), T.think.1 and T.res.2.
  for (std::size_t i = items_.size(); MayBeOpenLocked(kind) && i > OpenFromLocked(kind); --i) {
    ConversationItem& it = items_[i - 1];
    if (!currentTurnID_.empty() && it.TurnID != currentTurnID_) break;
    if (it.Type == kind && !it.Done) {
      it.Content += text;
      return;
    }
  }
  MarkDoneInTurnLocked(other_kind);
  // Must be set along with the push below, or later chunks would not find the new item and each
  // would start its own.
  MayBeOpenLocked(kind) = true;
  bool answer = kind == "assistant";
  int seq = answer ? ++turnTextSeq_ : ++turnThinkSeq_;
  items_.push_back({.ID = currentTurnID_ + (answer ? ".res." : ".think.") + std::to_string(seq),
                    .Type = kind,
                    .Content = text,
                    .Done = false,
                    .TurnID = currentTurnID_});
}

void Conversation::HandleDelta(const std::string& text) {
  std::unique_lock lock(mu_);
  AppendStreamLocked(text, "assistant", "thinking");
}

void Conversation::HandleThinking(const std::string& text) {
  std::unique_lock lock(mu_);
  AppendStreamLocked(text, "thinking", "assistant");
}

// Closes the text but not the turn: the next chunk starts a new item in the same turn.
void Conversation::HandleMessageEnd() {
  std::unique_lock lock(mu_);
  MarkDoneInTurnLocked("assistant");
  MarkDoneInTurnLocked("thinking");
}

namespace {

struct ToolUpdate {
  std::string sessionUpdate, toolCallId, callId, kind, title, status;
};

std::optional<ToolUpdate> DecodeToolUpdate(const common::Json& j) {
  ToolUpdate u;
  for (auto [key, field] :
       {std::pair{"sessionUpdate", &u.sessionUpdate}, std::pair{"toolCallId", &u.toolCallId},
        std::pair{"callId", &u.callId}, std::pair{"kind", &u.kind}, std::pair{"title", &u.title},
        std::pair{"status", &u.status}}) {
    auto v = TextField(j, key);
    if (!v) return std::nullopt;
    *field = std::move(*v);
  }
  return u;
}

// Status, output and error of a tool item after one update.
void ApplyToolStatus(ConvToolInfo& tool, const ToolUpdate& u, const std::string& text) {
  // A tool call without a final status only moves "pending" to "running" and leaves a finished
  // state as it is. A tool call update sets the status each time, and anything but "completed" or
  // "failed" counts as "running".
  const UpdateKind kind = UpdateKindFromName(u.sessionUpdate);
  if (kind == UpdateKind::kToolCall || kind == UpdateKind::kToolCallEnd) {
    if (u.status == "failed") {
      tool.Status = "error";
      tool.Error = text;
    } else if (u.status == "completed") {
      tool.Status = "completed";
    } else if (tool.Status == "pending") {
      tool.Status = "running";
    }
    if (!text.empty() && tool.Status != "error") tool.Output = text;
  } else if (kind == UpdateKind::kToolCallStart) {
    tool.Status = "pending";
  } else if (kind == UpdateKind::kToolCallUpdate) {
    tool.Status = u.status == "completed" ? "completed"
                  : u.status == "failed"  ? "error"
                                          : "running";
    // Empty text keeps what an earlier update delivered, so a closing update without content does
    // not wipe the output.
    if (!text.empty()) (tool.Status == "error" ? tool.Error : tool.Output) = text;
  }
}

}  // namespace

std::string Conversation::HandleToolUpdate(const std::string& payload) {
  auto j = DecodeObject(payload);
  if (!j) {
    // Undecodable, yet an update all the same: the turn it belongs to is kept open.
    std::unique_lock lock(mu_);
    CancelTruncatedTimerLocked();
    ReopenLastTurnLocked();
    return {};
  }
  // Reached with mu_ released, since the callee locks it itself and the mutex must not be locked
  // twice by one thread.
  return HandleDecodedToolUpdate(*j);
}

std::string Conversation::HandleDecodedToolUpdate(const common::Json& j) {
  std::unique_lock lock(mu_);
  CancelTruncatedTimerLocked();
  ReopenLastTurnLocked();
  // Checked after the timer and the reopening, so a payload that is no object has the same effect
  // on the turn as an undecodable one.
  if (!j.is_object()) return {};
  std::string call_id = common::GetString(j, "toolCallId");
  if (call_id.empty()) call_id = common::GetString(j, "callId");
  if (const ConversationItem* item = ApplyToolUpdateLocked(j)) {
    // The applied item is always the newest tool item of its call, so the bridge
    // needs no walk over the list.
    assert(item->ID == ToolItemIDLocked(call_id));
    return item->ID;
  }
  // The update was not applied, but the call may already have an item; its id is returned, or an
  // empty string if there is none.
  return ToolItemIDLocked(call_id);
}

const ConversationItem* Conversation::ApplyToolUpdateLocked(const common::Json& j) {
  // Both rejections come before any change, so nullptr means the items are untouched.
  auto u = DecodeToolUpdate(j);
  if (!u) return nullptr;
  const std::string call_id = !u->toolCallId.empty() ? u->toolCallId : u->callId;
  if (call_id.empty()) return nullptr;
  const std::string kind = !u->kind.empty() ? u->kind : !u->title.empty() ? u->title : "tool";
  // Text that follows the tool call then starts a new item behind it, which keeps the list in the
  // order of arrival.
  MarkDoneInTurnLocked("assistant");
  MarkDoneInTurnLocked("thinking");
  ConversationItem* item = FindTurnToolLocked(call_id);
  if (item == nullptr) {
    items_.push_back({.ID = currentTurnID_ + ".tool." + std::to_string(++turnToolSeq_),
                      .Type = "tool",
                      .Done = false,
                      .TurnID = currentTurnID_,
                      .Tool = ConvToolInfo{
                          .ID = call_id, .Tool = kind, .Title = u->title, .Status = "pending"}});
    // The lookup above has just made the index valid for this turn, so adding the one new entry
    // keeps it complete.
    turnTools_.emplace(call_id, items_.size() - 1);
    item = &items_.back();
  }
  ConvToolInfo& tool = *item->Tool;
  if (!u->title.empty()) tool.Title = u->title;
  // The bare fallback name does not overwrite a better one: after "execute", an update with
  // neither kind nor title leaves "execute" in place.
  if (kind != "tool") tool.Tool = kind;
  // An absent rawInput keeps the earlier input, while an explicit null replaces it with an empty
  // string.
  if (auto in = j.find("rawInput"); in != j.end()) {
    tool.Input = in->is_null() ? common::Json("") : *in;
  }
  std::string text = ExtractContent(j);
  if (text.empty()) text = ExtractRawOutputText(j);
  ApplyToolStatus(tool, *u, text);
  if (tool.Status == "completed" || tool.Status == "error") item->Done = true;
  return item;
}

// Agents number their tool calls per turn ("call_1" again in the next turn), so a call
// id is looked up among the open turn's items only; matching an older turn's item would
// write this turn's tool into a finished turn and leave this one without it.
ConversationItem* Conversation::FindTurnToolLocked(const std::string& call_id) {
  // The list is scanned once per turn, and later lookups use the map. It stores positions in
  // items_, so code that erases or reorders items must call ForgetTurnToolsLocked. An id that is
  // not found gives nullptr, and the caller then creates the item.
  if (!turnToolsValid_ || turnToolsOf_ != currentTurnID_) {
    turnTools_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const ConversationItem& it = items_[i];
      // The first one wins, as a walk from the front finds it.
      if (it.Tool && it.TurnID == currentTurnID_) turnTools_.try_emplace(it.Tool->ID, i);
    }
    turnToolsOf_ = currentTurnID_;
    turnToolsValid_ = true;
  }
  const auto found = turnTools_.find(call_id);
  return found == turnTools_.end() ? nullptr : &items_[found->second];
}

void Conversation::ForgetTurnToolsLocked() {
  turnTools_.clear();
  turnToolsValid_ = false;
}

void Conversation::HandleToolRefused(const std::string& payload) {
  std::unique_lock lock(mu_);
  auto j = DecodeObject(payload);
  // With no turn open there is nothing to attach the refusal to, as the set is emptied at the
  // start and abort of a turn.
  if (!j || currentTurnID_.empty()) return;
  const std::string call_id = common::GetString(*j, "toolCallId");
  if (!call_id.empty()) refusedTools_.insert(call_id);
}

void Conversation::HandleUsage(const std::string& payload) {
  std::unique_lock lock(mu_);
  auto j = DecodeObject(payload);
  ChatUsage usage;
  if (!j || !FindUsage(*j, usage)) return;
  // The counts go to the newest assistant item, closed or not, replacing earlier ones; without
  // such an item they are dropped.
  auto it = std::find_if(items_.rbegin(), items_.rend(),
                         [](const ConversationItem& i) { return i.Type == "assistant"; });
  if (it != items_.rend()) it->Usage = usage;
}

void Conversation::HandleUserMessage(const std::string& text) {
  std::unique_lock lock(mu_);
  // This exact text is the agent's interruption notice, not something the user typed, so it is
  // shown as a finished hint. The hint has no turn id and stays out of the turn's items.
  if (text == kInterruptedText) {
    items_.push_back({.ID = "hint-" + UnixNanosText(),
                      .Type = "assistant",
                      .Content = kInterruptedHint,
                      .Done = true});
    return;
  }
  // Compares with every user item by exact text, so a question that StartTurn already recorded is
  // not added again when the agent echoes it.
  bool known = std::any_of(items_.begin(), items_.end(), [&](const ConversationItem& it) {
    return it.Type == "user" && it.Content == text;
  });
  if (known) return;
  items_.push_back(
      {.ID = "user-restore-" + UnixNanosText(), .Type = "user", .Content = text, .Done = true});
}

std::vector<ConversationItem> Conversation::GetItems() const {
  std::shared_lock lock(mu_);
  return {items_.begin(), items_.end()};
}

std::pair<std::string, TurnTime> Conversation::LastAssistantMessage() const {
  std::shared_lock lock(mu_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->Type == "assistant" && !it->Content.empty()) return {it->Content, turnStartedAt_};
  }
  return {std::string(), std::nullopt};
}

std::optional<std::vector<ConversationItem>> Conversation::GetCurrentTurnItems() const {
  std::shared_lock lock(mu_);
  // No open turn gives nullopt, which callers can tell apart from an empty list.
  if (currentTurnID_.empty()) return std::nullopt;
  std::vector<ConversationItem> out;
  for (const auto& it : items_) {
    if (it.TurnID == currentTurnID_) out.push_back(it);
  }
  return out;
}

bool Conversation::IsBusy() const {
  std::shared_lock lock(mu_);
  // A turn reopened for late output has an id but does not count as busy.
  return !currentTurnID_.empty() && !reopenedForTail_;
}

std::string Conversation::GetCurrentTurnID() const {
  std::shared_lock lock(mu_);
  return currentTurnID_;
}

// Finds the item that streamed text is currently going into, so ask after the chunk was handled
// and before the item is closed. Event kinds other than answer and thinking text give an empty
// string.
std::string Conversation::GetEventItemID(EventKind kind) const {
  const std::string type = kind == EventKind::kDelta      ? "assistant"
                           : kind == EventKind::kThinking ? "thinking"
                                                          : "";
  if (type.empty()) return {};
  std::shared_lock lock(mu_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->Type == type && !it->Done && it->TurnID == currentTurnID_) return it->ID;
  }
  return {};
}

std::string Conversation::GetToolItemID(const std::string& call_id) const {
  std::shared_lock lock(mu_);
  return ToolItemIDLocked(call_id);
}

std::string Conversation::ToolItemIDLocked(const std::string& call_id) const {
  if (call_id.empty()) return {};
  // Searched from the back because call ids repeat between turns: if two turns both have "call_1",
  // the newer turn's item is returned.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->Type == "tool" && it->Tool && it->Tool->ID == call_id) return it->ID;
  }
  return {};
}

}  // namespace pendrel::acp
