// App's history views: the road's construction over the stores and the calls it needs of
// the agent-protocol and terminal roads, and the page's and the bridge's operations, each
// handed to the road.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/app/history_road.h"
#include "pendrel/session/manager.h"

namespace pendrel::app {

void App::startHistoryViews() {
  HistoryViews::Deps deps{
      .conversation = [this](const std::string& topic_id) { return findConversation(topic_id); },
      .terminal_output =
          [this](const std::string& topic_id) {
            const auto& mgr = SessionMgr();
            return mgr ? mgr->GetHistory(topic_id) : std::string();
          }};
  history_ = std::make_unique<HistoryViews>(topic_store_, acp_->ChatStore(), std::move(deps));
}

HistoryWindow App::GetHistoryWindow(const std::string& topic_id, const std::string& anchor_turn_id,
                                    int before, int after) {
  return history_->GetHistoryWindow(topic_id, anchor_turn_id, before, after);
}

ACPHistoryItemsWindow App::ACPGetHistoryItemsWindow(const std::string& topic_id,
                                                    const std::string& anchor_turn_id, int before,
                                                    int after) {
  return history_->ACPGetHistoryItemsWindow(topic_id, anchor_turn_id, before, after);
}

std::vector<acp::ChatTurn> App::GetSearchTurnContext(const std::string& topic_id,
                                                     const std::string& turn_id, int n) {
  return history_->GetSearchTurnContext(topic_id, turn_id, n);
}

acp::SearchPage App::SearchChatHistoryPaged(const std::vector<std::string>& topic_ids,
                                            const std::string& query,
                                            const std::optional<acp::SearchFields>& fields,
                                            int offset, int page_size) {
  return history_->SearchChatHistoryPaged(topic_ids, query, fields, offset, page_size);
}

std::vector<acp::SearchResult> App::SearchChatHistory(
    const std::string& topic_id, const std::string& query,
    const std::optional<acp::SearchFields>& fields) {
  return history_->SearchChatHistory(topic_id, query, fields);
}

std::vector<TopicQuestion> App::ACPListTopicQuestions(const std::string& topic_id, int limit,
                                                      int max_len) {
  return history_->ACPListTopicQuestions(topic_id, limit, max_len);
}

std::string App::GetTerminalHistory(const std::string& topic_id) {
  return history_->GetTerminalHistory(topic_id);
}

std::string App::GetRecentChatHistory(const std::string& topic_id, int n) {
  return history_->GetRecentChatHistory(topic_id, n);
}

std::string App::GetChatLogPath(const std::string& topic_id) {
  return history_->GetChatLogPath(topic_id);
}

std::vector<GlobalChatEntry> App::GetRecentChatsGlobal(int limit) {
  return history_->GetRecentChatsGlobal(limit);
}

std::vector<GlobalChatEntry> App::SearchConversations(const std::string& query, int limit) {
  return history_->SearchConversations(query, limit);
}

std::vector<TopicImageRef> App::ListTopicImages(const std::string& topic_id) {
  return history_->ListTopicImages(topic_id);
}

}  // namespace pendrel::app
