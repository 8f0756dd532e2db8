// Ending turns, writing them to the chat store, the truncation timer and trimming.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/wire.h"
#include "pendrel/acp/outcome.h"

namespace pendrel::acp {

namespace {

// EndPromptLocked wraps this in asterisks as the hint for a question that got no reply, when the
// payload carries no error text of its own.
constexpr const char* kNoResponseText = "(no response from agent)";
// CancelPromptTurn passes this to EndPromptLocked in place of an agent payload, so a cancel takes
// the same closing path as a real prompt end.
constexpr const char* kCancelledPayload = R"({"stopReason":"cancelled"})";

// Hints share the "assistant" type with real answers, and only this id prefix tells them apart. A
// hint created without it would be stored and judged as the agent's own text.
bool IsHint(const ConversationItem& it) { return it.ID.starts_with("hint-"); }

bool IsOpenToolStatus(const std::string& status) {
  // Any status outside these three counts as settled, so CloseAllItemsLocked leaves "error" or
  // "failed" as it finds them.
  return status == "running" || status == "pending" || status == "in_progress";
}


// The payload's error text, when it is an object with a non-empty text `error`.
std::string PayloadError(const std::string& payload) {
  auto j = DecodeObject(payload);
  return j ? common::GetString(*j, "error") : std::string();
}

// Prompt ends delivered outside a prompt call: {"spontaneous":true} or a usage update.
bool IsPromptResult(const std::string& payload) {
  auto j = DecodeObject(payload);
  // A payload that is not a JSON object still counts as the end of a prompt; only an object can
  // mark itself as something else.
  if (!j) return true;
  auto sp = j->find("spontaneous");
  // The type check comes first because get<bool>() throws on a value that is not a boolean.
  bool spontaneous = sp != j->end() && sp->is_boolean() && sp->get<bool>();
  return !spontaneous && !j->contains("sessionUpdate");
}

std::string InputText(const std::optional<common::Json>& input) {
  if (!input) return {};
  // Text input is returned as it is; encoding it would add quotes and escapes around what the
  // agent sent.
  if (input->is_string()) return input->get<std::string>();
  return EncodeWire(*input);
}

ChatResponse ResponseOf(const ConversationItem& it, std::int64_t at) {
  ChatResponse r;
  r.ID = it.ID;
  r.Type = it.Type == "thinking" ? "thinking" : "text";
  r.Content = it.Content;
  r.At = at;
  return r;
}

ChatToolCall ToolCallOf(const ConvToolInfo& t, std::int64_t at) {
  ChatToolCall c;
  c.ID = t.ID;
  c.Tool = t.Tool;
  c.Title = t.Title;
  c.Status = t.Status;
  c.Input = InputText(t.Input);
  c.Output = t.Output;
  c.Error = t.Error;
  c.At = at;
  return c;
}

ChatTurnItem TurnItemOf(std::string type, std::optional<ChatResponse> r,
                        std::optional<ChatToolCall> c) {
  ChatTurnItem item;
  item.Type = std::move(type);
  item.Response = std::move(r);
  item.Tool = std::move(c);
  return item;
}

// Fills responses, tool calls, ordered items and usage from the turn's items; stamp(item)
// gives each element's At. Hints count as responses only when with_hints is set.
template <typename Stamp>
void FillElements(ChatTurn& turn, const std::vector<const ConversationItem*>& items,
                  bool with_hints, Stamp stamp) {
  for (const auto* it : items) {
    // Thinking is kept even when empty, while an empty answer item is skipped.
    bool response = it->Type == "thinking" || (it->Type == "assistant" && !it->Content.empty() &&
                                               (with_hints || !IsHint(*it)));
    if (response) {
      // The stamp is taken once, so the entry in Responses and its twin in Items carry the same
      // At. Calling stamp twice would give them different times.
      auto r = ResponseOf(*it, stamp(*it));
      turn.Responses.push_back(r);
      turn.Items.push_back(TurnItemOf(r.Type, r, std::nullopt));
    } else if (it->Type == "tool" && it->Tool) {
      auto c = ToolCallOf(*it->Tool, stamp(*it));
      turn.ToolCalls.push_back(c);
      turn.Items.push_back(TurnItemOf("tool", std::nullopt, c));
    }
    // This stands outside the branches above, so usage on a skipped item (empty answer or hint)
    // still counts. The last item that has usage wins.
    if (it->Type == "assistant" && it->Usage) turn.Usage = it->Usage;
  }
}

}  // namespace

std::int64_t seqAt() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = common::UnixMillis(common::Now());
  std::int64_t prev = last.load();
  while (true) {
    // Takes the clock when it has moved on, else one more than the last value. With last at 1000,
    // a clock of 1000 gives 1001, and a clock set back to 990 then gives 1002.
    const std::int64_t next = std::max(now, prev + 1);
    // A failed exchange reloads prev with the value another thread stored, so the next round
    // computes from that and no two callers get the same number.
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

std::int64_t elapsedMilliseconds(const TurnTime& start) {
  if (!start) return 0;
  auto elapsed = common::Now() - start->time;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// A timer still waiting finds no conversation behind its weak_ptr when it fires.
Conversation::~Conversation() = default;

void Conversation::SetTruncationDelayForTesting(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  truncationDelay_ = delay;
}

// Settles every listed item, not just those of the open turn. It must run before CloseTurnLocked,
// which clears the turn id and the refused call ids it consults.
void Conversation::CloseAllItemsLocked() {
  for (auto& it : items_) {
    it.Done = true;
    if (it.Type == "tool" && it.Tool && IsOpenToolStatus(it.Tool->Status)) {
      // A tool whose permission the user refused or dismissed never ran.
      const bool refused = it.TurnID == currentTurnID_ && refusedTools_.contains(it.Tool->ID);
      it.Tool->Status = refused ? std::string(kToolStatusFailed) : "completed";
    }
  }
}

std::string Conversation::LastAssistantTextLocked() const {
  if (currentTurnID_.empty()) return {};
  // Walks from the newest item back, skipping hints, so the truncation check and the outcome see
  // only text the agent wrote.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->TurnID == currentTurnID_ && it->Type == "assistant" && !it->Content.empty() &&
        !IsHint(*it)) {
      return it->Content;
    }
  }
  return {};
}

// Unlike LastAssistantTextLocked, this counts hints as replies. With no turn open it looks through
// all items; otherwise it stops at the first item that belongs elsewhere, relying on the open
// turn's items being at the end of the list.
bool Conversation::HasReplyInTurnLocked() const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (!currentTurnID_.empty() && it->TurnID != currentTurnID_) break;
    if (it->Type == "assistant" && !it->Content.empty()) return true;
  }
  return false;
}

// True only when the open turn has at least one tool item and each one ended as "error". A refused
// tool settles as "failed" and so makes this false.
bool Conversation::AllToolErrorLocked() const {
  if (currentTurnID_.empty()) return false;
  bool any = false;
  for (const auto& it : items_) {
    if (it.TurnID != currentTurnID_ || it.Type != "tool" || !it.Tool) continue;
    if (it.Tool->Status != "error") return false;
    any = true;
  }
  return any;
}

// Builds the record from the turn's items plus metadata from one of three places: the live fields
// for the open turn, the saved snapshot for a dirty one, else defaults (time from the id, duration
// 0, empty model and source). Returns nothing when no item of the turn is listed.
std::optional<ChatTurn> Conversation::BuildTurnLocked(const std::string& turn_id) const {
  std::vector<const ConversationItem*> items;
  for (const auto& it : items_) {
    if (it.TurnID == turn_id) items.push_back(&it);
  }
  if (items.empty()) return std::nullopt;
  const bool open = !currentTurnID_.empty() && turn_id == currentTurnID_;
  auto dirty = pendingDirty_.find(turn_id);
  // The live fields beat a snapshot left by an earlier failed write of the same turn, since they
  // are the current ones.
  const PendingTurnMeta* meta = open || dirty == pendingDirty_.end() ? nullptr : &dirty->second;

  ChatTurn turn;
  turn.ID = turn_id;
  auto user = std::find_if(items.begin(), items.end(),
                           [](const ConversationItem* it) { return it->Type == "user"; });
  turn.Question = user != items.end() ? (*user)->Content
                  : open              ? turnQuestion_
                  : meta              ? meta->question
                                      : std::string();
  turn.Timestamp = open ? turnStartedAt_ : meta ? meta->startedAt : std::nullopt;
  if (!turn.Timestamp) turn.Timestamp = parseTurnIDTime(turn_id);
  turn.DurationMS = open ? turnDurationMS_ : meta ? meta->durationMS : 0;
  turn.ModelID = open ? currentModelID_ : meta ? meta->modelID : std::string();
  turn.Source = open ? currentSource_ : meta ? meta->source : std::string();
  // Stored elements are stamped as the record is built, so At gives their order and not the moment
  // each one arrived.
  FillElements(turn, items, false, [](const ConversationItem&) { return seqAt(); });
  if (auto o = pendingOutcomes_.find(turn_id); o != pendingOutcomes_.end()) {
    turn.Outcome = o->second;
  } else if (auto d = decidedOutcomes_.find(turn_id); d != decidedOutcomes_.end()) {
    // A later rewrite of the turn (late output, flush) replaces the stored record whole;
    // without this it would erase the outcome that record already carries.
    turn.Outcome = d->second;
  }
  return turn;
}

// Builds and stores the record of one turn; logs and rethrows a failure. The turn's
// pending outcome is dropped only once a record carrying it is stored.
void Conversation::WriteTurnLocked(const std::string& turn_id, const char* what) {
  auto turn = BuildTurnLocked(turn_id);
  if (!turn) return;
  try {
    store_->AppendTurn(topicID_, workDir_, *turn);
  } catch (const std::exception& e) {
    common::Log("acp", "{} turn {} failed: {}", what, turn_id, e.what());
    // Callers need the exception to tell a stored turn from a failed one: they mark the turn dirty
    // or keep it so.
    throw;
  }
  if (auto o = pendingOutcomes_.find(turn_id);
      o != pendingOutcomes_.end() && o->second == turn->Outcome) {
    pendingOutcomes_.erase(o);
  }
}

void Conversation::SaveTurnToDiskLocked() { WriteTurnLocked(currentTurnID_, "save"); }

void Conversation::UpsertTurnByIDLocked(const std::string& turn_id) {
  WriteTurnLocked(turn_id, "upsert");
}

void Conversation::MarkDirtyLocked(const std::string& turn_id) {
  if (turn_id.empty()) return;
  // The snapshot is read from the open turn's fields, so this must run before CloseTurnLocked
  // clears the question.
  PendingTurnMeta meta{.startedAt = turnStartedAt_,
                       .durationMS = turnDurationMS_,
                       .question = turnQuestion_,
                       .modelID = currentModelID_,
                       .source = currentSource_};
  // A turn marked dirty again keeps its first known start, while the other fields are replaced.
  if (auto old = pendingDirty_.find(turn_id); old != pendingDirty_.end() && old->second.startedAt) {
    meta.startedAt = old->second.startedAt;
  }
  pendingDirty_[turn_id] = std::move(meta);
}

void Conversation::CloseTurnLocked() {
  // Clear the id only after the record is written or marked dirty, because both steps work from
  // the open turn.
  currentTurnID_.clear();
  ForgetTurnToolsLocked();
  refusedTools_.clear();
  // What was known about closed answer and thinking items held for the turn just ended; carried
  // over, it could hide open items of another turn.
  MayHaveOpenTextLocked();
  turnQuestion_.clear();
  reopenedForTail_ = false;
}

void Conversation::TrimItemsLocked() {
  std::set<std::string> kept;
  // Collects distinct turn ids from the newest item back until 50 are found. With 51 turns listed,
  // the oldest is the one left out.
  for (auto it = items_.rbegin(); it != items_.rend() && kept.size() < kKeptTurns; ++it) {
    if (!it->TurnID.empty()) kept.insert(it->TurnID);
  }
  auto dropped = [&](const ConversationItem& it) {
    // Items outside any turn are never dropped, whatever their age.
    return !it.TurnID.empty() && !kept.contains(it.TurnID);
  };
  if (kept.empty() || std::none_of(items_.begin(), items_.end(), dropped)) return;
  const std::size_t before = items_.size();
  std::erase_if(items_, dropped);
  ForgetTurnToolsLocked();
  MayHaveOpenTextLocked();  // positions moved
  // Outcomes of dropped turns go too, otherwise this map would grow for as long as the
  // conversation lives.
  std::erase_if(decidedOutcomes_, [&](const auto& e) { return !kept.contains(e.first); });
  common::LogLine("", fmt::format("[acp:{}][trim-items] 裁剪 items: {} → {}（保留 {} 轮）",
                                  ShortID(), before, items_.size(), kept.size()));
}

void Conversation::EndPromptLocked(const std::string& payload, std::string& turn_id,
                                   std::string& outcome) {
  // Measured before the record is built, which takes its duration from this field.
  turnDurationMS_ = elapsedMilliseconds(turnStartedAt_);
  // Tools must be settled first, since both the outcome and the stored record read their final
  // status.
  CloseAllItemsLocked();
  // Only a turn with a question gets a hint, and only when no answer text exists. A payload of
  // {"error":"quota"} shows as "*quota*". The hint appears in the live list but is left out of the
  // stored record.
  if (!turnQuestion_.empty() && !HasReplyInTurnLocked()) {
    auto error = PayloadError(payload);
    items_.push_back({.ID = "hint-" + std::to_string(common::UnixNanos(common::Now())),
                      .Type = "assistant",
                      .Content = "*" + (error.empty() ? std::string(kNoResponseText) : error) + "*",
                      .Done = true,
                      .TurnID = currentTurnID_});
  }
  const std::string last_text = LastAssistantTextLocked();
  outcome = DecideOutcome(payload, last_text, HasReplyInTurnLocked(), AllToolErrorLocked());
  turn_id = currentTurnID_;
  // Set before the save so that the record already carries the outcome. The pending entry goes
  // once stored; the decided one stays for later rewrites.
  if (!turn_id.empty()) pendingOutcomes_[turn_id] = decidedOutcomes_[turn_id] = outcome;
  if (!turn_id.empty() && !turnSaved_) {
    try {
      SaveTurnToDiskLocked();
      turnSaved_ = true;
    } catch (const std::exception&) {
      // A failed write does not stop the turn from closing; FlushPendingTurn retries it from this
      // snapshot.
      MarkDirtyLocked(turn_id);
    }
  }
  CloseTurnLocked();
  ArmTruncatedTimerLocked(turn_id, last_text, outcome);
  TrimItemsLocked();
}

void Conversation::HandlePromptDone(const std::string& payload) {
  std::string turn_id, outcome;
  {
    std::unique_lock lock(mu_);
    // Example: turn A is cancelled (count 1) and turn B opens. A's late end brings the count to 0
    // and returns here, leaving B open. Spontaneous ends and usage updates do not use up the
    // count.
    if (cancelledPromptEnds_ > 0 && IsPromptResult(payload)) {
      --cancelledPromptEnds_;
      common::LogLine("", "[acp:" + ShortID() + "][cancel] 已取消的 prompt 迟到的结束已忽略");
      return;
    }
    EndPromptLocked(payload, turn_id, outcome);
  }
  // Called after the lock is released, because Notify takes it again and a shared_mutex must not
  // be locked twice by one thread.
  Notify(turn_id, outcome);
}

void Conversation::CancelPromptTurn() {
  std::string turn_id, outcome;
  {
    std::unique_lock lock(mu_);
    // A turn reopened for late output is not ended here, and the count stays as it is, so no later
    // prompt end is swallowed on its account.
    if (currentTurnID_.empty() || reopenedForTail_) return;
    EndPromptLocked(kCancelledPayload, turn_id, outcome);
    // Raised under the same lock that closed the turn, so the late end cannot slip in between.
    ++cancelledPromptEnds_;
  }
  Notify(turn_id, outcome);
}

void Conversation::Notify(const std::string& turn_id, const std::string& outcome) {
  OutcomeNotifier notifier;
  {
    std::shared_lock lock(mu_);
    notifier = outcomeNotifier_;
  }
  if (!notifier || outcome.empty()) return;
  const bool started = exec_.Spawn("outcome notice", [notifier = std::move(notifier), turn_id,
                                                      outcome] { notifier(turn_id, outcome); });
  if (!started) {
    common::Log("acp", "outcome {} of turn {} not announced: shutting down", outcome, turn_id);
  }
}

void Conversation::FlushPendingTurn() {
  std::unique_lock lock(mu_);
  cancelledPromptEnds_ = 0;  // the agent is gone: no late end will come
  // The ids are copied first because the loop below erases from pendingDirty_, which would
  // invalidate an iterator over it.
  std::vector<std::string> dirty;
  for (const auto& [id, meta] : pendingDirty_) dirty.push_back(id);
  for (const auto& id : dirty) {
    try {
      UpsertTurnByIDLocked(id);
    } catch (const std::exception&) {
      // The entry stays dirty, so the next flush tries again, and the other turns still get their
      // chance.
      continue;
    }
    pendingDirty_.erase(id);
    common::Log("acp", "flushed dirty turn {} for topic {}", id, ShortID());
  }
  if (currentTurnID_.empty()) return;
  CloseAllItemsLocked();
  if (!turnSaved_) {
    try {
      SaveTurnToDiskLocked();
      turnSaved_ = true;
      common::Log("acp", "flushed pending turn {} for topic {}", currentTurnID_, ShortID());
    } catch (const std::exception& e) {
      // Must come before CloseTurnLocked below, while the question and the other fields are still
      // there to keep.
      MarkDirtyLocked(currentTurnID_);
      common::Log("acp", "flush pending turn {} FAILED for topic {}: {}", currentTurnID_, ShortID(),
                  e.what());
    }
  }
  CloseTurnLocked();
}

// Unlike a stored record, this includes hints and is returned even when the turn has no items yet.
std::optional<ChatTurn> Conversation::GetCurrentTurn() const {
  std::shared_lock lock(mu_);
  if (currentTurnID_.empty()) return std::nullopt;
  std::vector<const ConversationItem*> items;
  for (const auto& it : items_) {
    if (it.TurnID == currentTurnID_) items.push_back(&it);
  }
  ChatTurn turn;
  turn.ID = currentTurnID_;
  turn.Question = turnQuestion_;
  turn.Timestamp = turnStartedAt_;
  turn.DurationMS = turnDurationMS_;
  turn.ModelID = currentModelID_;
  turn.Source = currentSource_;
  std::int64_t running = turnStartedAt_ ? common::UnixMillis(turnStartedAt_->time) : 0;
  if (running <= 0) running = common::UnixMillis(parseTurnIDTime(currentTurnID_).time);
  FillElements(turn, items, true, [&](const ConversationItem& it) {
    // Keeps At strictly rising. From a start of 1000, two live items with timestamp 0 get 1001 and
    // 1002; one stamped 5000 keeps 5000, and the next live one gets 5001. With a start time set,
    // repeated reads give the same values, which seqAt would not.
    running = it.Timestamp > running ? it.Timestamp : running + 1;
    return running;
  });
  return turn;
}

void Conversation::CancelTruncatedTimerLocked() {
  // The waiting task is not removed from the executor. It still fires, but its number can no
  // longer match, as armed timers are numbered from 1.
  outcomeTimer_ = 0;
  outcomeTurnID_.clear();
}

void Conversation::ArmTruncatedTimerLocked(const std::string& turn_id, const std::string& last_text,
                                           const std::string& outcome) {
  // Runs even when no new timer follows, so the end of a later prompt also calls off the timer of
  // an earlier turn.
  CancelTruncatedTimerLocked();
  if (turn_id.empty() || !OutcomeMayTruncate(outcome) || !looksTruncated(last_text)) return;
  // A fresh number for each timer tells a replaced one apart: if timer 1 gives way to timer 2, the
  // task of 1 finds 2 in outcomeTimer_ and stops.
  const std::uint64_t timer = ++lastTimer_;
  outcomeTimer_ = timer;
  outcomeTurnID_ = turn_id;
  // The task never owns the conversation while it waits, so it cannot keep it alive or
  // end up destroying it mid-wait; it only locks the weak_ptr once the delay has passed.
  const bool armed = exec_.SpawnAfter("truncation timer", truncationDelay_,
                                      [weak = weak_from_this(), timer, turn_id] {
                                        if (auto self = weak.lock()) {
                                          self->OnTimerFired(timer, turn_id);
                                        }
                                      });
  if (!armed) CancelTruncatedTimerLocked();  // shutting down: no outcome is decided later
}

void Conversation::OnTimerFired(std::uint64_t timer, const std::string& turn_id) {
  OutcomeNotifier notifier;
  {
    std::unique_lock lock(mu_);
    if (outcomeTimer_ != timer || outcomeTurnID_ != turn_id) return;
    // Replaces the outcome decided at the prompt's end, so a record built from now on says
    // truncated.
    pendingOutcomes_[turn_id] = decidedOutcomes_[turn_id] = std::string(kOutcomeTruncated);
    notifier = outcomeNotifier_;
    outcomeTurnID_.clear();
    outcomeTimer_ = 0;
  }
  // Called directly, since this already runs on an executor task, and after unlocking, so the
  // notifier may call back into the conversation.
  if (notifier) notifier(turn_id, std::string(kOutcomeTruncated));
}

}  // namespace pendrel::acp
