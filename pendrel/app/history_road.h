#pragma once
// HistoryViews: the hub's read-only history road. Windows of a topic's stored turns with
// the open turn merged in, a search hit's surroundings, the paged search, the quick index
// of questions (history_windows.cpp); the terminal replay and transcript views, the
// recent-chats list, the conversation search and the image gallery (history_recent.cpp).
// App builds it at start-up over the topic store, the agent-protocol road's chat store
// and the few calls it needs of the other roads (Deps), and forwards its operations here.
//
// Threads: page call threads and bridge tasks call it, several at once. It keeps no state
// of its own beyond what the constructor fixes, so it has no lock: every view reads the
// stores and files afresh and works on copies. SearchConversations searches each topic on
// a thread of its own and joins them all before it returns.
//
// Locks taken, one at a time and never across a callback: the topic store's, the chat
// store's mutex, the agent-protocol road's conversation map and a conversation's lock
// (through Deps::conversation), and the terminal road's session lock (through
// Deps::terminal_output).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/searchquery.h"
#include "pendrel/app/history_views.h"

namespace pendrel::topic {
class Store;
}

namespace pendrel::app {

class HistoryViews {
 public:
  // What the views need of the other roads; each call may come from any thread and must
  // not block for long.
  struct Deps {
    // The topic's conversation when the agent-protocol road has one (none is created).
    std::function<std::shared_ptr<acp::Conversation>(const std::string& topic_id)> conversation;
    // The output the terminal road recorded for the topic's session; empty when none.
    std::function<std::string(const std::string& topic_id)> terminal_output;
  };

  // topics and chats are never null; the views share them with the hub and its roads.
  HistoryViews(std::shared_ptr<topic::Store> topics, std::shared_ptr<acp::ChatStore> chats,
               Deps deps);
  HistoryViews(const HistoryViews&) = delete;
  HistoryViews& operator=(const HistoryViews&) = delete;

  // The open turn's snapshot when the topic has a conversation and it has a question.
  std::optional<acp::ChatTurn> LiveTurn(const std::string& topic_id) const;

  // -- windows, search and quick index (history_windows.cpp) --
  // Stored turns around the anchor (none: the newest), before/after clamped to 0..100
  // (both <= 0: 20 before), tool statuses settled; the newest window merges the open
  // turn. Fails for an unknown topic, one without work directory, or an unknown anchor.
  HistoryWindow GetHistoryWindow(const std::string& topic_id, const std::string& anchor_turn_id,
                                 int before, int after) const;
  // The same window as items with the window's system notes; the open turn's live items
  // come last when the window reaches the newest turn.
  ACPHistoryItemsWindow ACPGetHistoryItemsWindow(const std::string& topic_id,
                                                 const std::string& anchor_turn_id, int before,
                                                 int after) const;
  // n turns (<= 0: 5) each side of the turn; none for an unknown turn or no work directory.
  std::vector<acp::ChatTurn> GetSearchTurnContext(const std::string& topic_id,
                                                  const std::string& turn_id, int n) const;
  // One topic: its page, total unknown (0). Several (none named: all): every topic's hits
  // merged newest first and counted. Unknown ids are skipped; bad syntax fails.
  acp::SearchPage SearchChatHistoryPaged(const std::vector<std::string>& topic_ids,
                                         const std::string& query,
                                         const std::optional<acp::SearchFields>& fields, int offset,
                                         int page_size) const;
  // The first page of one topic's search (empty id: all topics).
  std::vector<acp::SearchResult> SearchChatHistory(
      const std::string& topic_id, const std::string& query,
      const std::optional<acp::SearchFields>& fields) const;
  // The newest limit (<= 0: 500) questions, newest first, cut to max_len characters.
  std::vector<TopicQuestion> ACPListTopicQuestions(const std::string& topic_id, int limit,
                                                   int max_len) const;

  // -- transcripts, recent chats and images (history_recent.cpp) --
  // The terminal road's recorded output, else the transcript summary.
  std::string GetTerminalHistory(const std::string& topic_id) const;
  // The dimmed summary of the newest n transcript entries; "" when there are none.
  std::string GetRecentChatHistory(const std::string& topic_id, int n) const;
  // A new 0600 text file of the newest transcript entries in the private temporary
  // folder; "" when there are none or it cannot be written.
  std::string GetChatLogPath(const std::string& topic_id) const;
  // Topics with a work directory, latest activity first, at most limit (< 1: 500).
  std::vector<GlobalChatEntry> GetRecentChatsGlobal(int limit) const;
  // Each agent-protocol topic's newest matching turn, newest first, at most limit (<= 0: 50).
  std::vector<GlobalChatEntry> SearchConversations(const std::string& query, int limit) const;
  // Every image path the topic's turns name, once (its earliest turn), newest first.
  std::vector<TopicImageRef> ListTopicImages(const std::string& topic_id) const;

 private:
  // Fixed at construction.
  const std::shared_ptr<topic::Store> topics_;
  const std::shared_ptr<acp::ChatStore> chats_;
  const Deps deps_;
};

}  // namespace pendrel::app
