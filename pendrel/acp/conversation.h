#pragma once
// The live conversation of one agent-protocol topic: the ordered items of its newest 50
// turns (prompts, streamed answer and thinking text, tool calls, hints) and at most one
// open turn. The hub feeds it the agent's events, ends turns with HandlePromptDone, and
// reads it for the front end and bridge. Finished turns are written to the ChatStore.
//
// Make it with std::make_shared (the truncation timer keeps a weak_ptr to it); its tasks run
// on the executor given, which must outlive it. Every
// method may be called from any thread; each holds the conversation's lock for its whole
// run (readers shared), and may write to the chat store under it. The outcome notifier
// always runs on a task of its own, never with the lock held.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/event_kind.h"

namespace pendrel::acp {

// Members have initialisers so that designated initialisers may leave any of them out.
struct ConvToolInfo {
  std::string ID{}, Tool{}, Title{},
      Status{};  // "pending", "running", "completed", "error"; "failed" (refused, see below)
  std::optional<common::Json> Input{};  // a JSON string when the agent sent text
  std::string Output{}, Error{};
};

struct ConversationItem {
  std::string ID{}, Type{}, Content{};  // Type: "user", "assistant", "thinking", "tool", note kind
  bool Done = false;
  std::string TurnID{};                // empty outside any turn
  std::optional<ConvToolInfo> Tool{};  // tool items only
  std::optional<ChatUsage> Usage{};
  std::int64_t Timestamp = 0;   // Unix ms; 0 on live items
  std::int64_t DurationMS = 0;  // on rebuilt answer items
  std::string Outcome{};        // on rebuilt prompt items
};

void to_json(common::Json& j, const ConvToolInfo& t);
void to_json(common::Json& j, const ConversationItem& item);

using OutcomeNotifier = std::function<void(const std::string& turn_id, const std::string& outcome)>;

inline constexpr std::chrono::milliseconds kTruncationDelay{60'000};
inline constexpr int kKeptTurns = 50;

class Conversation : public std::enable_shared_from_this<Conversation> {
 public:
  Conversation(common::Executor& exec, std::string topic_id, std::string work_dir,
               std::shared_ptr<ChatStore> store);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  void SetOutcomeNotifier(OutcomeNotifier notifier);
  // Opens a prompt turn and writes its question-only record; replaces an open turn.
  void StartTurn(const std::string& turn_id, const std::string& question,
                 const std::string& model_id, const std::string& source);
  // Drops the open turn and its items when it has this id.
  void AbortTurn(const std::string& turn_id);

  // Agent events ("delta", "thinking", "message_end", "tool", "msg_usage", "user_msg").
  void HandleDelta(const std::string& text);
  void HandleThinking(const std::string& text);
  void HandleMessageEnd();
  // Returns the item the bridge names for the update: the tool item it went to, else the
  // newest tool item of the call it names (empty when none).
  std::string HandleToolUpdate(const std::string& payload);
  // The same for the update already decoded (the event's EventData::Value).
  std::string HandleDecodedToolUpdate(const common::Json& update);
  void HandleUsage(const std::string& payload);
  void HandleUserMessage(const std::string& text);
  // Event "tool_refused" ({"toolCallId"}): the user refused or dismissed the permission of
  // that tool call of the open turn. A refused tool still open when its turn ends settles
  // as "failed" instead of "completed"; one the agent reports on afterwards keeps that.
  void HandleToolRefused(const std::string& payload);

  // Ends the open turn (event "prompt_done"): hint, outcome, record, timer, notifier.
  void HandlePromptDone(const std::string& payload);
  // The hub's cancel: ends a busy turn as cancelled at once and swallows the cancelled
  // prompt's own late end, so it cannot close the turn opened after it.
  void CancelPromptTurn();
  // Agent gone or shut-down: retries failed writes and writes the open turn, no outcome.
  void FlushPendingTurn();

  std::optional<ChatTurn> GetCurrentTurn() const;
  std::vector<ConversationItem> GetItems() const;
  // Newest non-empty answer text (hints included) and the last turn's start.
  std::pair<std::string, TurnTime> LastAssistantMessage() const;
  std::optional<std::vector<ConversationItem>> GetCurrentTurnItems() const;
  bool IsBusy() const;
  std::string GetCurrentTurnID() const;
  // The open item of the turn that a delta or thinking event went to; empty for others.
  std::string GetEventItemID(EventKind kind) const;
  std::string GetToolItemID(const std::string& call_id) const;

  // Test seam: the truncation timer's delay (kTruncationDelay by default).
  void SetTruncationDelayForTesting(std::chrono::milliseconds delay);

 private:
  struct PendingTurnMeta {
    TurnTime startedAt;
    std::int64_t durationMS = 0;
    std::string question, modelID, source;
  };

  std::string ShortID() const;
  void ReopenLastTurnLocked();
  void MarkDoneInTurnLocked(const std::string& type);
  bool& MayBeOpenLocked(const std::string& type);
  std::size_t& OpenFromLocked(const std::string& type);
  // A different turn came into reach: its answer or thinking items may be open.
  void MayHaveOpenTextLocked();
  void AppendStreamLocked(const std::string& text, const std::string& kind,
                          const std::string& other_kind);
  void CloseAllItemsLocked();
  // The tool item the update went to; null when it was not applied.
  const ConversationItem* ApplyToolUpdateLocked(const common::Json& update);
  ConversationItem* FindTurnToolLocked(const std::string& call_id);
  // After items left the list: positions in turnTools_ no longer hold.
  void ForgetTurnToolsLocked();
  std::string ToolItemIDLocked(const std::string& call_id) const;
  std::string LastAssistantTextLocked() const;
  bool HasReplyInTurnLocked() const;
  bool AllToolErrorLocked() const;
  std::optional<ChatTurn> BuildTurnLocked(const std::string& turn_id) const;
  void WriteTurnLocked(const std::string& turn_id, const char* what);
  void SaveTurnToDiskLocked();
  void UpsertTurnByIDLocked(const std::string& turn_id);
  void MarkDirtyLocked(const std::string& turn_id);
  void CloseTurnLocked();
  void TrimItemsLocked();
  void EndPromptLocked(const std::string& payload, std::string& turn_id, std::string& outcome);
  void ArmTruncatedTimerLocked(const std::string& turn_id, const std::string& last_text,
                               const std::string& outcome);
  void CancelTruncatedTimerLocked();
  void OnTimerFired(std::uint64_t timer, const std::string& turn_id);
  void Notify(const std::string& turn_id, const std::string& outcome);

  common::Executor& exec_;
  mutable std::shared_mutex mu_;
  // Everything below is guarded by mu_.
  // A deque: a long turn grows by tens of thousands of items, and a vector would move
  // them all to fresh memory at every growth.
  std::deque<ConversationItem> items_;
  std::string currentTurnID_, currentModelID_, currentSource_;
  TurnTime turnStartedAt_;
  std::int64_t turnDurationMS_ = 0;
  std::string turnQuestion_;
  bool turnSaved_ = false;
  bool reopenedForTail_ = false;
  int turnTextSeq_ = 0, turnThinkSeq_ = 0, turnToolSeq_ = 0;
  const std::string topicID_, workDir_;
  const std::shared_ptr<ChatStore> store_;
  // The armed truncation timer (0: none); a timer that finds another number here was
  // cancelled and does nothing.
  std::uint64_t outcomeTimer_ = 0;
  std::uint64_t lastTimer_ = 0;
  std::string outcomeTurnID_;
  OutcomeNotifier outcomeNotifier_;
  std::map<std::string, std::string> pendingOutcomes_;
  std::map<std::string, std::string> decidedOutcomes_;  // last outcome of each listed turn
  std::map<std::string, PendingTurnMeta> pendingDirty_;
  // False only while no answer (thinking) item of the open turn, within the walk's reach,
  // can be open; set whenever one is created or another turn comes into reach.
  bool mayHaveOpenAnswer_ = true, mayHaveOpenThinking_ = true;
  // Below these positions every answer (thinking) item within the walk's reach is closed:
  // items only join at the end, and another turn or removed items reset them to 0.
  std::size_t openAnswerFrom_ = 0, openThinkingFrom_ = 0;
  int cancelledPromptEnds_ = 0;  // cancelled prompts whose own end is still to come
  std::set<std::string> refusedTools_;  // call ids of the open turn the user refused
  // Position in items_ of the tool item of each call id of turn turnToolsOf_; rebuilt in
  // one walk when another turn is open or items left the list, so a long turn's updates
  // never walk the whole turn.
  std::unordered_map<std::string, std::size_t> turnTools_;
  std::string turnToolsOf_;
  bool turnToolsValid_ = false;
  std::chrono::milliseconds truncationDelay_ = kTruncationDelay;
};

// The start time a turn id carries: Unix nanoseconds after its first "-" (above 10^15),
// else now. Local time.
common::ZonedTime parseTurnIDTime(const std::string& turn_id);
// Unix milliseconds, strictly increasing across the whole process.
std::int64_t seqAt();
// Whole milliseconds since start; 0 when unset or in the future.
std::int64_t elapsedMilliseconds(const TurnTime& start);

}  // namespace pendrel::acp
