// HistoryViews over agent-protocol topics: windows of stored turns (with the open turn
// merged into the newest one), a search hit's surroundings, the paged search over one or
// many topics, and the quick index of a topic's questions. Every view works on copies, so
// it can run beside the turn writer and the chat store without further locking.
#include "pendrel/app/history_road.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/utf8.h"
#include "pendrel/acp/searchquery.h"
#include "pendrel/acp/stored_items.h"
#include "pendrel/app/history_views.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

using common::Json;

constexpr int kDefaultBefore = 20;
// Limits each side on its own, so a window holds at most 100 + 1 + 100 = 201 stored turns.
constexpr int kMaxWindowSide = 100;
constexpr int kMaxNotesPerWindow = 400;
constexpr int kDefaultContext = 5;
constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 200;
// Also bounds the count: in a search over several topics, one topic adds at most this many hits to
// the total.
constexpr int kHitsPerTopic = 1000;
// Looked at between topics only; a topic's search that has begun runs to its end.
constexpr std::chrono::seconds kSearchBudget{300};
constexpr int kDefaultQuestionLimit = 500;
constexpr int kDefaultQuestionLength = 200;

// A turn without a time counts as 0, the start of the Unix epoch.
std::int64_t TurnMillis(const acp::ChatTurn& turn) {
  return turn.Timestamp ? common::UnixMillis(turn.Timestamp->time) : 0;
}

// The answer text of a turn: its "text" responses joined by line feeds, gathered only until
// the text holds more than twice max characters, then cut to max.
std::string QuickAnswer(const acp::ChatTurn& turn, std::size_t max) {
  std::string joined;
  std::size_t runes = 0;
  // A flag and not a test for empty text: an empty first response still gets its line feed before
  // the next one.
  bool first = true;
  for (const auto& r : turn.Responses) {
    if (r.Type != "text") continue;
    if (!first) {
      joined += '\n';
      ++runes;
    }
    first = false;
    joined += r.Content;
    runes += common::RuneCount(r.Content);
    // Stopping above twice max leaves more than max characters, so CutRunes still sees an overlong
    // text and marks the cut. With max 200, gathering ends once the count passes 400.
    if (runes > 2 * max) break;
  }
  return common::CutRunes(joined, max);
}

void SetStatusCompleted(std::string& status) {
  if (!acp::IsSettledToolStatus(status)) status = "completed";
}

// Only the offset changes. The instant is kept apart from it, so 08:00+08:00 becomes 00:00Z. An
// absent time stays absent.
void ToUTC(acp::TurnTime& t) {
  if (t) t->offset_seconds = 0;
}

}  // namespace

// ---- records and shared rules ----

void to_json(Json& j, const HistoryWindow& w) {
  j = Json::object();
  if (w.Turns.empty()) {
    j["turns"] = nullptr;
  } else {
    Json turns = Json::array();
    // emplace_back adds an element and hands out a reference to it, so each turn is written
    // straight into the array.
    for (const auto& t : w.Turns) acp::to_json(turns.emplace_back(), t);
    j["turns"] = std::move(turns);
  }
  j["anchorTurnId"] = w.AnchorTurnID;
  j["firstTurnId"] = w.FirstTurnID;
  j["lastTurnId"] = w.LastTurnID;
  j["hasMoreBefore"] = w.HasMoreBefore;
  j["hasMoreAfter"] = w.HasMoreAfter;
  j["hasLive"] = w.HasLive;
}

void to_json(Json& j, const ACPHistoryItemsWindow& w) {
  j = Json::object();
  if (w.Items.empty()) {
    j["items"] = nullptr;
  } else {
    Json items = Json::array();
    for (const auto& it : w.Items) acp::to_json(items.emplace_back(), it);
    j["items"] = std::move(items);
  }
  j["firstTurnId"] = w.FirstTurnID;
  j["lastTurnId"] = w.LastTurnID;
  j["hasMoreBefore"] = w.HasMoreBefore;
  j["hasMoreAfter"] = w.HasMoreAfter;
  j["hasLive"] = w.HasLive;
}

void to_json(Json& j, const TopicQuestion& q) {
  j = Json::object();
  j["turnId"] = q.TurnID;
  j["question"] = q.Question;
  j["answer"] = q.Answer;
  j["timestamp"] = q.Timestamp;
}

void MergeLiveTurn(std::vector<acp::ChatTurn>& turns, const acp::ChatTurn& live) {
  // Replacing in place keeps the order of the window. Appending keeps it too as long as the live
  // turn is the newest, which is why GetHistoryWindow merges only into the newest window.
  const auto it = std::find_if(turns.begin(), turns.end(),
                               [&](const acp::ChatTurn& t) { return t.ID == live.ID; });
  if (it != turns.end()) {
    *it = live;
  } else {
    turns.push_back(live);
  }
}

void SettleToolStatuses(acp::ChatTurn& turn) {
  // A call may be held twice, here and inside an item, as separate copies; settling one list would
  // leave the other unchanged.
  for (auto& c : turn.ToolCalls) SetStatusCompleted(c.Status);
  for (auto& item : turn.Items) {
    if (item.Type == "tool" && item.Tool) SetStatusCompleted(item.Tool->Status);
  }
}

acp::ChatTurn UTCCopy(const acp::ChatTurn& turn) {
  // Responses, tool calls and items carry Unix milliseconds, which have no zone.
  acp::ChatTurn copy = turn;
  ToUTC(copy.Timestamp);
  return copy;
}

acp::SystemNote UTCCopy(const acp::SystemNote& note) {
  acp::SystemNote copy = note;
  copy.Timestamp.offset_seconds = 0;
  return copy;
}

// ---- live turn ----

HistoryViews::HistoryViews(std::shared_ptr<topic::Store> topics,
                           std::shared_ptr<acp::ChatStore> chats, Deps deps)
    : topics_(std::move(topics)), chats_(std::move(chats)), deps_(std::move(deps)) {
  // The views use all four without testing them again, and calling an empty std::function throws.
  assert(topics_ && chats_ && deps_.conversation && deps_.terminal_output);
}

std::optional<acp::ChatTurn> OpenTurn(const std::shared_ptr<acp::Conversation>& conv) {
  if (!conv) return std::nullopt;
  // A conversation without an open turn and an open turn without a question are treated alike, so
  // callers need only one check.
  auto turn = conv->GetCurrentTurn();
  if (!turn || turn->Question.empty()) return std::nullopt;
  return turn;
}

std::optional<acp::ChatTurn> HistoryViews::LiveTurn(const std::string& topic_id) const {
  return OpenTurn(deps_.conversation(topic_id));
}

// ---- windows ----

HistoryWindow HistoryViews::GetHistoryWindow(const std::string& topic_id,
                                             const std::string& anchor_turn_id, int before,
                                             int after) const {
  // Tested before clamping, so negative values count as zero: (0, 0) and (-1, -1) become 20
  // before, while (0, 3) keeps its three newer turns and none before.
  if (before <= 0 && after <= 0) before = kDefaultBefore;
  // Get throws for an unknown topic, so the pointer is used without a check; compare Find below,
  // which returns null.
  const topic::TopicPtr t = topics_->Get(topic_id);
  if (t->workDir.empty()) {
    throw common::Error(fmt::format("话题 {} 没有工作目录，无法读取聊天历史", topic_id));
  }
  before = std::clamp(before, 0, kMaxWindowSide);
  after = std::clamp(after, 0, kMaxWindowSide);
  acp::HistoryWindow stored =
      acp::LoadHistoryWindow(t->workDir, topic_id, anchor_turn_id, before, after);
  // A topic without turns still counts as found when no anchor is given, and yields an empty
  // window instead of this error.
  if (!stored.found) {
    throw common::Error(
        fmt::format("turn {} 不存在于话题 {}", common::Quote(anchor_turn_id), topic_id));
  }

  HistoryWindow w;
  w.Turns = std::move(stored.turns);
  // Settled before the merge: the live turn keeps the statuses it has right now.
  for (auto& turn : w.Turns) SettleToolStatuses(turn);
  // An anchored window keeps to the stored turns even when it reaches the newest one.
  // ACPGetHistoryItemsWindow adds live items in that case too.
  if (anchor_turn_id.empty() && !stored.hasAfter) {
    if (auto live = LiveTurn(topic_id)) {
      MergeLiveTurn(w.Turns, *live);
      w.HasLive = true;
    }
  }
  w.AnchorTurnID = anchor_turn_id;
  w.HasMoreBefore = stored.hasBefore;
  w.HasMoreAfter = stored.hasAfter;
  // Read after the merge, so LastTurnID names the open turn when there is one. An empty window
  // leaves both ids empty.
  if (!w.Turns.empty()) {
    w.FirstTurnID = w.Turns.front().ID;
    w.LastTurnID = w.Turns.back().ID;
  }
  return w;
}

ACPHistoryItemsWindow HistoryViews::ACPGetHistoryItemsWindow(const std::string& topic_id,
                                                             const std::string& anchor_turn_id,
                                                             int before, int after) const {
  // The defaults, the limits and the errors for a bad topic or anchor all come from this call.
  const HistoryWindow w = GetHistoryWindow(topic_id, anchor_turn_id, before, after);
  ACPHistoryItemsWindow out;
  out.Items = acp::TurnsToItems(w.Turns);

  if (!w.Turns.empty()) {
    // Null when deleted meanwhile: the turns alone still make a window.
    const topic::TopicPtr t = topics_->Find(topic_id);
    if (t && !t->workDir.empty()) {
      // The time of the oldest turn in the window is where the notes start, so older notes stay
      // with older windows.
      std::vector<acp::SystemNote> notes = chats_->LoadSystemNotes(
          topic_id, t->workDir, TurnMillis(w.Turns.front()), kMaxNotesPerWindow);
      // A window that stops short of the newest turn must not show later notes; the
      // newest window shows them all.
      if (!anchor_turn_id.empty() || w.HasMoreAfter) {
        const std::int64_t last = TurnMillis(w.Turns.back());
        // Only strictly later notes go; one in the same millisecond as the last turn stays.
        std::erase_if(notes, [last](const acp::SystemNote& n) {
          return common::UnixMillis(n.Timestamp.time) > last;
        });
      }
      // Replaces the list built from the turns alone.
      out.Items = acp::TurnsAndNotesToItems(w.Turns, notes);
    }
  }

  // Wider than the rule for merging turns, since the anchor does not matter here. HasLive can
  // therefore be true although w.HasLive is false.
  if (!w.HasMoreAfter) {
    if (const auto conv = deps_.conversation(topic_id)) {
      // The conversation is asked again, and the turn may have ended or changed since w was built.
      // HasLive is therefore set from this answer and not copied from w.
      auto live = conv->GetCurrentTurnItems();
      // Without an id the stored items of the turn could not be told apart: an empty id would
      // match every item that carries none.
      if (live && !live->empty() && !live->front().TurnID.empty()) {
        const std::string live_id = live->front().TurnID;
        // The stored items of the open turn must go before the live ones are added, or its prompt
        // would appear twice.
        std::erase_if(out.Items,
                      [&](const acp::ConversationItem& it) { return it.TurnID == live_id; });
        out.Items.insert(out.Items.end(), std::make_move_iterator(live->begin()),
                         std::make_move_iterator(live->end()));
        out.HasLive = true;
      }
    }
  }

  out.FirstTurnID = w.FirstTurnID;
  out.LastTurnID = w.LastTurnID;
  out.HasMoreBefore = w.HasMoreBefore;
  out.HasMoreAfter = w.HasMoreAfter;
  return out;
}

std::vector<acp::ChatTurn> HistoryViews::GetSearchTurnContext(const std::string& topic_id,
                                                              const std::string& turn_id,
                                                              int n) const {
  const topic::TopicPtr t = topics_->Get(topic_id);
  if (t->workDir.empty()) return {};
  // With 5 each side, turn t50 of a long topic gives t45 to t55, eleven turns.
  if (n <= 0) n = kDefaultContext;
  auto turns = acp::GetTurnContext(t->workDir, topic_id, turn_id, n);
  if (!turns) return {};
  // The value is moved out of the optional; returning *turns would copy every turn.
  return std::move(*turns);
}

// ---- search ----

acp::SearchPage HistoryViews::SearchChatHistoryPaged(const std::vector<std::string>& topic_ids,
                                                     const std::string& query,
                                                     const std::optional<acp::SearchFields>& fields,
                                                     int offset, int page_size) const {
  acp::SearchPage page;
  // The page goes back untouched, so its query and terms are empty as well.
  if (common::TrimSpace(query).empty()) return page;

  acp::ParsedQuery parsed;
  try {
    // Parsed once, before topics are looked up, so a syntax error is reported even when none of
    // the ids is known.
    parsed = acp::ParseQuery(query);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("查询语法错误", e);
  }

  std::vector<topic::TopicPtr> topics;
  if (topic_ids.empty()) {
    topics = topics_->List();
  } else {
    for (const auto& id : topic_ids) {
      // An id the store does not know is skipped.
      if (topic::TopicPtr t = topics_->Find(id)) topics.push_back(std::move(t));
    }
  }

  // A negative offset starts at the first hit. A page size of 0 becomes 100 and one of 500 becomes
  // 200.
  offset = std::max(offset, 0);
  if (page_size <= 0) page_size = kDefaultPageSize;
  page_size = std::min(page_size, kMaxPageSize);

  // Counts the topics found, not the ids given: two ids of which one is unknown also end here, and
  // so does a search of all topics when there is just one.
  if (topics.size() == 1) {
    // One topic: the reader stops after the page, so the total stays unknown (0).
    const topic::TopicPtr& t = topics.front();
    if (!t->workDir.empty()) {
      acp::SearchDailyFilesQuery(t->workDir, t->id, t->name, *parsed.query, fields, parsed.terms,
                                 offset, page_size, page);
    } else {
      // No search ran that could have filled in the terms, so they are set here.
      page.terms = parsed.terms;
    }
    page.query = query;
    return page;
  }

  const auto deadline = std::chrono::steady_clock::now() + kSearchBudget;
  std::vector<acp::SearchResult> hits;
  int searched = 0;
  for (const auto& t : topics) {
    // Running out of time is not an error: the hits gathered so far are still sorted and returned,
    // and the total covers only them.
    if (std::chrono::steady_clock::now() > deadline) {
      common::Log("search", "超时（{}），已搜索 {} 个话题，停止",
                  common::FormatDuration(kSearchBudget), searched);
      break;
    }
    ++searched;
    if (t->workDir.empty()) continue;
    try {
      acp::SearchPage one;
      // Read from offset 0 whatever page is wanted, because a hit's place in the merged order is
      // known only once all topics' hits are sorted together.
      acp::SearchDailyFilesQuery(t->workDir, t->id, t->name, *parsed.query, fields, parsed.terms, 0,
                                 kHitsPerTopic, one);
      hits.insert(hits.end(), std::make_move_iterator(one.results.begin()),
                  std::make_move_iterator(one.results.end()));
    } catch (const common::Error&) {
      // a topic whose search fails contributes nothing
    }
  }

  // A hit without a time gets the earliest possible one and so sorts behind all dated hits.
  const auto key = [](const acp::SearchResult& r) {
    return r.timestamp ? r.timestamp->time : common::TimePoint::min();
  };
  std::sort(hits.begin(), hits.end(), [&](const acp::SearchResult& a, const acp::SearchResult& b) {
    return key(a) > key(b);
  });

  const std::size_t total = hits.size();
  // Both ends are held within the hits. With 120 hits, offset 110 and size 5 give 110 to 115 with
  // more to come; offset 250 gives 120 to 120, an empty page with nothing after it.
  const std::size_t from = std::min(static_cast<std::size_t>(offset), total);
  const std::size_t to = std::min(from + static_cast<std::size_t>(page_size), total);
  page.results.assign(std::make_move_iterator(hits.begin() + from),
                      std::make_move_iterator(hits.begin() + to));
  page.hasMore = to < total;
  page.total = static_cast<std::int64_t>(total);
  page.query = query;
  // Moved only now, because each topic's search above still needed the terms.
  page.terms = std::move(parsed.terms);
  return page;
}

std::vector<acp::SearchResult> HistoryViews::SearchChatHistory(
    const std::string& topic_id, const std::string& query,
    const std::optional<acp::SearchFields>& fields) const {
  if (query.empty()) return {};
  std::vector<std::string> ids;
  // An empty list means all topics to the paged search, so an empty id must not be added to it.
  if (!topic_id.empty()) ids.push_back(topic_id);
  return SearchChatHistoryPaged(ids, query, fields, 0, kDefaultPageSize).results;
}

// ---- quick index ----

std::vector<TopicQuestion> HistoryViews::ACPListTopicQuestions(const std::string& topic_id,
                                                               int limit, int max_len) const {
  const topic::TopicPtr t = topics_->Get(topic_id);
  if (t->workDir.empty()) return {};
  if (limit <= 0) limit = kDefaultQuestionLimit;
  if (max_len <= 0) max_len = kDefaultQuestionLength;
  const auto history = chats_->LoadFullHistory(topic_id, t->workDir, limit);
  if (!history) return {};

  const auto max = static_cast<std::size_t>(max_len);
  std::vector<TopicQuestion> out;
  out.reserve(history->Turns.size());
  // The history is held oldest first; walking it backwards gives the newest question first.
  for (auto it = history->Turns.rbegin(); it != history->Turns.rend(); ++it) {
    out.push_back({.TurnID = it->ID,
                   .Question = common::CutRunes(it->Question, max),
                   .Answer = QuickAnswer(*it, max),
                   .Timestamp = TurnMillis(*it)});
  }
  return out;
}

}  // namespace pendrel::app
