/*
 * Holds the latest round of each topic in memory and renders it as JSON records. Events enter
 * through OnACPEvent, which first settles the turn they belong to and then routes them into text
 * blocks, tool calls, the user message or the outcome; the getters copy that state out. mu_ guards
 * the topic map alone and every entry has its own lock, taken after the map lock is released, so
 * work on one topic does not hold up another. MarkNewRound, Bootstrap and InvalidateAll replace or
 * reset the round an entry holds, but entries are not erased.
 */
#include "pendrel-cli/eventstore/store.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/event_kind.h"
#include "common/json.h"
#include "common/rawjson.h"
#include "common/timefmt.h"
#include "common/utf8.h"

namespace pcli::eventstore {
namespace {

// These two double as the values of active_kind and say which vector holds the open block.
constexpr const char* kOutput = "output";
constexpr const char* kThinking = "thinking";
constexpr const char* kInProgress = "in_progress";
constexpr const char* kCompleted = "completed";

// The members of a JSON object decoded the way a typed decoder reads a record: text
// members must be strings (null and absent give empty), raw members keep their text.
// Anything else, or a text that is not an object (null aside), fails the whole decode.
class ObjectFields {
 public:
  // A JSON null succeeds with no members, so each text then reads as empty.
  bool Decode(std::string_view data) {
    // nlohmann's parser rejects invalid UTF-8, so the bytes are sanitized before they are split
    // here and parsed in StringValue.
    const std::string valid = common::SanitizeUtf8(data);
    if (common::TrimSpace(valid) == "null") return true;
    std::vector<std::pair<std::string, std::string>> members;
    try {
      members = common::RawMembers(valid);
    } catch (const std::exception&) {
      return false;
    }
    for (auto& [key, raw] : members) {
      // A later duplicate wins, as it would when decoding into a record.
      members_[key] = std::move(raw);
    }
    return true;
  }

  // The text member, or nothing when it is present but not a string or null.
  std::optional<std::string> Text(const std::string& key) const {
    const auto it = members_.find(key);
    if (it == members_.end()) return std::string();
    return StringValue(it->second);
  }
  // The raw text of a member, empty when absent.
  std::string Raw(const std::string& key) const {
    const auto it = members_.find(key);
    return it == members_.end() ? std::string() : it->second;
  }

  // Tells three cases apart: null gives an empty string, a quoted text is unescaped, and other
  // values give nothing. So a raw 42 is refused while "42" in quotes gives 42.
  static std::optional<std::string> StringValue(const std::string& raw) {
    if (raw == "null") return std::string();
    if (raw.empty() || raw.front() != '"') return std::nullopt;
    return nlohmann::json::parse(raw).get<std::string>();
  }

 private:
  // Values stay raw JSON text, quotes and escapes included, until StringValue decodes them.
  std::map<std::string, std::string> members_;
};

// raw_input and content hold raw JSON text; the rest, raw_output included, are decoded strings.
struct ToolUpdate {
  std::string session_update, tool_call_id, call_id, kind, title, status, raw_output;
  std::string raw_input, content;
};

// All or nothing: a single text member of the wrong type, such as "status":3 or an object in
// rawOutput, drops the whole update.
std::optional<ToolUpdate> DecodeToolUpdate(std::string_view data) {
  ObjectFields f;
  if (!f.Decode(data)) return std::nullopt;
  ToolUpdate u;
  const std::pair<const char*, std::string*> texts[] = {{"sessionUpdate", &u.session_update},
                                                        {"toolCallId", &u.tool_call_id},
                                                        {"callId", &u.call_id},
                                                        {"kind", &u.kind},
                                                        {"title", &u.title},
                                                        {"status", &u.status},
                                                        {"rawOutput", &u.raw_output}};
  for (const auto& [key, out] : texts) {
    auto value = f.Text(key);
    if (!value) return std::nullopt;
    *out = std::move(*value);
  }
  u.raw_input = f.Raw("rawInput");
  u.content = f.Raw("content");
  return u;
}

// The status a tool update implies; nothing for an update kind we do not know.
std::optional<std::string> ToolStatus(const std::string& update, const std::string& status) {
  using common::wire::UpdateKind;
  const UpdateKind kind = common::wire::UpdateKindFromName(update);
  // These two kinds count as finished whatever their own status says, unless it is "failed": a
  // tool_call with status "pending" still gives "completed".
  if (kind == UpdateKind::kToolCall || kind == UpdateKind::kToolCallEnd) {
    return status == "failed" ? "error" : "completed";
  }
  if (kind == UpdateKind::kToolCallStart) return "pending";
  // An update may arrive in mid-call, so a status other than the two final ones, an empty one
  // included, means running.
  if (kind == UpdateKind::kToolCallUpdate) {
    if (status == "failed") return "error";
    if (status == "completed") return "completed";
    return "running";
  }
  // OnTool then keeps the status of a known call and gives a new one an empty status.
  return std::nullopt;
}

}  // namespace

// The state of one topic. Its methods take no lock: the caller holds mu, exclusively for changes
// and shared for reads.
struct Store::TopicEvents {
  std::shared_mutex mu;
  std::vector<ContentBlock> thinking;
  std::vector<ContentBlock> output;
  std::vector<ToolCall> tool_calls;
  // kOutput, kThinking, or empty when no block is open. Text of one kind closes the open block of
  // the other, so the two are not extended in parallel.
  std::string active_kind;
  // Cleared by a prompt end, MarkNewRound or a successful Bootstrap, and set again only by
  // InvalidateAll. A turn change seen in the events leaves it alone.
  bool partial = true;
  bool done = false;
  std::string turn_id;
  // Kept apart from turn_id because a topic can be marked while its turn is still unknown.
  bool bootstrapped = false;
  std::string user_message;
  // Lets OnACPEvent recognize a repeated user message.
  std::string user_message_item;
  std::string outcome;

  // Everything of the round, for a new one.
  void ClearRound() {
    // turn_id, done, partial and bootstrapped are left to the callers, which set them differently.
    thinking.clear();
    output.clear();
    tool_calls.clear();
    active_kind.clear();
    user_message.clear();
    user_message_item.clear();
    outcome.clear();
  }

  // Does nothing when no block is open. The open block is the last of its vector, so the earlier
  // ones need no look, and its updated_at stays at the last chunk.
  void CloseActive() {
    if (active_kind == kOutput && !output.empty()) output.back().status = kCompleted;
    if (active_kind == kThinking && !thinking.empty()) thinking.back().status = kCompleted;
    active_kind.clear();
  }

  // Extends the open block of this kind, or closes what is open and starts another. Thinking "a",
  // thinking "b", delta "x", thinking "c" give the thinking blocks "ab" and "c" and the output
  // block "x".
  void Append(const char* kind, const std::string& chunk) {
    const std::string now = NowRFC();
    // The string_view makes this compare the characters; two plain char pointers would compare
    // addresses.
    auto& blocks = kind == std::string_view(kOutput) ? output : thinking;
    if (active_kind == kind && !blocks.empty()) {
      blocks.back().text += chunk;
      blocks.back().updated_at = now;
      return;
    }
    CloseActive();
    blocks.push_back({chunk, kInProgress, now, now});
    active_kind = kind;
  }

  // Folds an update into the call with the same id, or adds a call when the id is new.
  void OnTool(const std::string& data) {
    const auto update = DecodeToolUpdate(data);
    if (!update) return;
    const std::string& id = update->tool_call_id.empty() ? update->call_id : update->tool_call_id;
    if (id.empty()) return;
    // Comes after the decode and the id check, so a rejected update leaves an open text block open
    // and the next chunk still extends it.
    CloseActive();
    const auto status = ToolStatus(update->session_update, update->status);
    std::string input;
    // A JSON string is stored unescaped and null as empty; an object or another value keeps its
    // raw text.
    if (!update->raw_input.empty()) {
      const auto text = ObjectFields::StringValue(update->raw_input);
      input = text ? *text : update->raw_input;
    }
    // Text found in content takes precedence over rawOutput, which is used only when content
    // yields none.
    std::string out = ExtractToolText(update->content);
    if (out.empty()) out = update->raw_output;
    std::string kind = !update->kind.empty()    ? update->kind
                       : !update->title.empty() ? update->title
                                                : "tool";
    const std::string now = NowRFC();
    // An empty value means the update did not mention it, so what the call already has is kept.
    for (ToolCall& call : tool_calls) {
      if (call.tool_call_id != id) continue;
      if (status) call.status = *status;
      if (!update->title.empty()) call.title = update->title;
      // "tool" is the fallback from above and must not replace a real kind. A title without a kind
      // does replace it: after kind "read", an update with title "Grep" leaves kind "Grep".
      if (kind != "tool") call.kind = std::move(kind);
      if (!input.empty()) call.raw_input = std::move(input);
      if (!out.empty()) call.raw_output = std::move(out);
      call.updated_at = now;
      return;
    }
    // Tested after the search, so at the limit known calls still take updates while a new id is
    // dropped.
    if (tool_calls.size() >= kMaxToolCalls) return;
    tool_calls.push_back({id, update->title, std::move(kind), status.value_or(""), std::move(input),
                          std::move(out), now, now});
  }

  Blocks Copy(const std::vector<ContentBlock>& blocks) const {
    // done and partial are both bool, so swapping them here would still compile.
    return {blocks, turn_id, done, partial};
  }
};

common::Json ToJson(const ContentBlock& b) {
  return common::Json{{"text", b.text},
                      {"status", b.status},
                      {"created_at", b.created_at},
                      {"updated_at", b.updated_at}};
}

common::Json ToJson(const ToolCall& c) {
  common::Json j{
      {"tool_call_id", c.tool_call_id}, {"title", c.title}, {"kind", c.kind}, {"status", c.status}};
  common::SetIfNotEmpty(j, "raw_input", c.raw_input);
  common::SetIfNotEmpty(j, "raw_output", c.raw_output);
  // Added after the optional members so that the times come last in the record.
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
  return j;
}

common::Json BlocksResult(const Blocks& b) {
  // Made an array explicitly, because a default Json would print as null when there are no blocks.
  common::Json list = common::Json::array();
  for (const auto& block : b.blocks) list.push_back(ToJson(block));
  return common::Json{{"blocks", std::move(list)},
                      {"turn_id", b.turn_id},
                      {"done", b.done},
                      {"partial", b.partial}};
}

common::Json ToolCallsResult(const ToolCalls& c) {
  common::Json list = common::Json::array();
  for (const auto& call : c.tool_calls) list.push_back(ToJson(call));
  return common::Json{{"tool_calls", std::move(list)},
                      {"turn_id", c.turn_id},
                      {"done", c.done},
                      {"partial", c.partial}};
}

common::Json UserMessageResult(const UserMessage& m) {
  return common::Json{{"text", m.text},
                      {"item_id", m.item_id},
                      {"turn_id", m.turn_id},
                      {"done", m.done},
                      {"partial", m.partial}};
}

std::string NowRFC() { return common::FormatRfc3339Nano({common::Now(), 0}); }

std::string UnixMilliToRFC(std::int64_t ms) {
  // A missing time is 0 and would otherwise come out as 1970.
  if (ms <= 0) return NowRFC();
  return common::FormatRfc3339Nano({common::FromUnixMillis(ms), 0});
}

std::string ExtractToolText(std::string_view raw) {
  if (raw.empty()) return {};
  const std::string valid = common::SanitizeUtf8(raw);
  // accept reports bad JSON without throwing, so the parsing below works on text known to be
  // valid.
  if (!common::JsonDepthWithinLimit(valid) || !nlohmann::json::accept(valid)) return {};
  const std::string_view trimmed = common::TrimSpace(valid);
  if (trimmed.empty()) return {};
  if (trimmed.front() == '"') return nlohmann::json::parse(trimmed).get<std::string>();
  // Null, numbers, booleans and objects carry no text here.
  if (trimmed.front() != '[') return {};
  std::string text;
  for (const std::string& element : common::RawElements(trimmed)) {
    ObjectFields item;
    // A bad element is skipped and the rest still count. A null element decodes to an empty type,
    // which matches neither branch.
    if (!item.Decode(element)) continue;
    const auto type = item.Text("type");
    const auto item_text = item.Text("text");
    if (!type || !item_text) continue;
    if (*type == "text") {
      text += *item_text;
    } else if (*type == "content") {
      // Here the text sits one level down, as in {"type":"content","content":{"text":"B"}}; the
      // type of the inner object is not looked at.
      const std::string inner_raw = item.Raw("content");
      ObjectFields inner;
      if (inner_raw.empty() || !inner.Decode(inner_raw)) continue;
      const auto inner_text = inner.Text("text");
      if (inner_text) text += *inner_text;
    }
  }
  return text;
}

// Reads come through here too, so asking for an unseen topic creates its entry. The exclusive lock
// is needed because operator[] may insert.
std::shared_ptr<Store::TopicEvents> Store::getOrCreate(const std::string& topic_id) {
  std::unique_lock lock(mu_);
  auto& entry = topics_[topic_id];
  if (!entry) entry = std::make_shared<TopicEvents>();
  return entry;
}

void Store::OnACPEvent(const std::string& topic_id, const std::string& event_type,
                       const std::string& data, const std::string& turn_id,
                       const std::string& item_id) {
  const auto t = getOrCreate(topic_id);
  std::unique_lock lock(t->mu);
  // An event without a turn id belongs to the current round. The first id is adopted along with
  // what came before it; a different id starts over, and this must happen before the event itself
  // is stored.
  if (!turn_id.empty()) {
    if (t->turn_id.empty()) {
      t->turn_id = turn_id;
    } else if (t->turn_id != turn_id) {
      t->ClearRound();
      t->done = false;
      t->turn_id = turn_id;
    }
  }
  using common::wire::EventKind;
  const EventKind kind = common::wire::EventKindFromName(event_type);
  if (kind == EventKind::kDelta) {
    t->Append(kOutput, data);
  } else if (kind == EventKind::kThinking) {
    t->Append(kThinking, data);
  } else if (kind == EventKind::kTool) {
    t->OnTool(data);
  } else if (kind == EventKind::kUserMsg) {
    // Only a non-empty id can mark a repeat; messages without an id replace one another.
    if (!item_id.empty() && item_id == t->user_message_item) return;
    t->user_message = data;
    t->user_message_item = item_id;
  } else if (kind == EventKind::kPromptDone) {
    // Text may still follow: it opens a new block in the same round, and done stays true.
    t->CloseActive();
    t->done = true;
    t->partial = false;
  } else if (kind == EventKind::kTurnOutcome) {
    ObjectFields f;
    if (!f.Decode(data)) return;
    const auto turn = f.Text("turnId");
    const auto outcome = f.Text("outcome");
    // turnId only has to be text or absent; it is not compared with the current turn. An empty
    // outcome leaves the earlier one in place.
    if (turn && outcome && !outcome->empty()) t->outcome = *outcome;
  }
}

void Store::MarkNewRound(const std::string& topic_id, const std::string& turn_id) {
  const auto t = getOrCreate(topic_id);
  std::unique_lock lock(t->mu);
  if (!turn_id.empty() && turn_id == t->turn_id) {
    // The turn's events beat the send reply here: they belong to this round, keep them.
    t->bootstrapped = true;
    // done is not touched, since the turn may already have ended.
    t->partial = false;
    return;
  }
  t->ClearRound();
  t->partial = false;
  t->done = false;
  t->turn_id = turn_id;
  // Without a turn id the round stays open to a later Bootstrap.
  t->bootstrapped = !turn_id.empty();
}

bool Store::IsBootstrapped(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  std::shared_lock lock(t->mu);
  return t->bootstrapped || !t->turn_id.empty();
}

void Store::MarkBootstrapped(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  std::unique_lock lock(t->mu);
  t->bootstrapped = true;
}

bool Store::Bootstrap(const std::string& topic_id, const std::string& turn_id,
                      const std::string& question, bool done,
                      const std::vector<HistoryItem>& items) {
  const auto t = getOrCreate(topic_id);
  std::unique_lock lock(t->mu);
  // Set before the check below, so an attempt that seeds nothing also counts as done.
  t->bootstrapped = true;
  // Live events that named a turn win over history. The check and the seeding share one lock, so
  // no event can slip in between.
  if (!t->turn_id.empty() || turn_id.empty()) return false;
  t->turn_id = turn_id;
  t->partial = false;
  t->done = done;
  if (!question.empty()) {
    t->user_message = question;
    t->user_message_item = "user-" + turn_id;
  }
  for (const HistoryItem& item : items) {
    const std::string at = UnixMilliToRFC(item.At);
    // History blocks go in closed and leave active_kind alone; items of another kind are skipped.
    if (item.Kind == "text") {
      t->output.push_back({item.Text, kCompleted, at, at});
    } else if (item.Kind == "thinking") {
      t->thinking.push_back({item.Text, kCompleted, at, at});
    } else if (item.Kind == "tool") {
      t->tool_calls.push_back({item.ToolID, item.Title, item.ToolKind, item.Status, item.RawInput,
                               item.RawOutput, at, at});
    }
  }
  return true;
}

// Copies the pointers first, so the map is not locked while waiting for a busy topic. Entries are
// reset in place because another thread may hold a pointer to one.
void Store::InvalidateAll() {
  std::vector<std::shared_ptr<TopicEvents>> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(topics_.size());
    for (const auto& [id, entry] : topics_) entries.push_back(entry);
  }
  for (const auto& t : entries) {
    std::unique_lock lock(t->mu);
    t->ClearRound();
    t->turn_id.clear();
    t->partial = true;
    t->done = false;
    t->bootstrapped = false;
  }
}

Blocks Store::GetThinking(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  // A shared lock admits several readers at once and keeps the blocks, turn id and flags of the
  // copy from the same moment.
  std::shared_lock lock(t->mu);
  return t->Copy(t->thinking);
}

Blocks Store::GetOutput(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  std::shared_lock lock(t->mu);
  return t->Copy(t->output);
}

ToolCalls Store::GetToolCalls(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  std::shared_lock lock(t->mu);
  return {t->tool_calls, t->turn_id, t->done, t->partial};
}

UserMessage Store::GetUserMessage(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  std::shared_lock lock(t->mu);
  return {t->user_message, t->user_message_item, t->turn_id, t->done, t->partial};
}

std::string Store::GetOutcome(const std::string& topic_id) {
  const auto t = getOrCreate(topic_id);
  std::shared_lock lock(t->mu);
  return t->outcome;
}

}  // namespace pcli::eventstore
