#pragma once
// Records of the hub's read-only history views (chat-history windows, the quick index of
// questions, the recent-chats list and the image gallery), and the rules that the
// bridge's history page shares with the windows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"

namespace pendrel::app {

// A window of stored turns, oldest first. Turns are null in JSON when empty.
struct HistoryWindow {
  std::vector<acp::ChatTurn> Turns;
  std::string AnchorTurnID, FirstTurnID, LastTurnID;
  bool HasMoreBefore = false, HasMoreAfter = false, HasLive = false;
};
void to_json(common::Json& j, const HistoryWindow& w);

// The same window as display items, system notes interleaved, live items last.
struct ACPHistoryItemsWindow {
  std::vector<acp::ConversationItem> Items;
  std::string FirstTurnID, LastTurnID;
  bool HasMoreBefore = false, HasMoreAfter = false, HasLive = false;
};
void to_json(common::Json& j, const ACPHistoryItemsWindow& w);

struct TopicQuestion {
  std::string TurnID, Question, Answer;
  std::int64_t Timestamp = 0;  // Unix milliseconds
};
void to_json(common::Json& j, const TopicQuestion& q);

// One row of the recent-chats list or of the conversation search.
struct GlobalChatEntry {
  std::string TopicID, ParentID, TopicName, WorkDir, SessionType, Sender, TimeStr, LastActivityTime,
      Preview, AIReplyTime, AIReplyPreview;
};
void to_json(common::Json& j, const GlobalChatEntry& e);

struct TopicImageRef {
  std::string Path, TopicID, TurnID;
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::string QuestionSnippet, From;
};
void to_json(common::Json& j, const TopicImageRef& r);

// Replaces the stored turn with the live turn's id in place, else appends the live turn.
void MergeLiveTurn(std::vector<acp::ChatTurn>& turns, const acp::ChatTurn& live);
// The conversation's open turn when it has a question; nullopt without a conversation.
std::optional<acp::ChatTurn> OpenTurn(const std::shared_ptr<acp::Conversation>& conv);
// Reports every tool call of a finished turn whose status is not settled ("completed",
// "error" or "failed") as "completed", in toolCalls and in the tools of its "tool" items.
// Works on the copy given.
void SettleToolStatuses(acp::ChatTurn& turn);
// A copy whose time fields carry the same instants in UTC.
acp::ChatTurn UTCCopy(const acp::ChatTurn& turn);
acp::SystemNote UTCCopy(const acp::SystemNote& note);

}  // namespace pendrel::app
