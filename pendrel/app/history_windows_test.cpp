/*
 * Checks the history windows, the paged search and the index of questions through the hub, and the
 * bridge's forms of them. The first tests call the shared rules directly on turns built in memory.
 * The next ones write turns with a chat store of their own and read them back through the hub, so
 * a result has passed through the day files. The last group keeps a real agent turn open to see
 * how it joins the stored ones. A topic must be created before turns are stored, because its work
 * directory decides where they go.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/searchquery.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/history_views.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/topic/store.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

using common::Json;
using test::ErrorOf;

// A zone other than UTC, so that a view which forgets to convert shows a different text.
constexpr int kPlus8 = 8 * 3600;
// 2026-03-01T00:00:00Z; turn i starts i hours later.
constexpr std::int64_t kBaseMs = 1772323200000;

common::ZonedTime At(std::int64_t ms, int offset = kPlus8) {
  return {common::FromUnixMillis(ms), offset};
}

// An empty question is replaced by "question " and the id, and an empty answer adds no response at
// all, so this helper cannot make a turn with a blank question.
acp::ChatTurn Turn(const std::string& id, int hour, const std::string& question = "",
                   const std::string& answer = "") {
  acp::ChatTurn t;
  t.ID = id;
  t.Question = question.empty() ? "question " + id : question;
  // Negative hours give turns before the base time. The LL suffix makes the product 64 bits wide;
  // as a 32-bit int it would overflow from hour 597 on.
  t.Timestamp = At(kBaseMs + hour * 3'600'000LL);
  if (!answer.empty()) t.Responses.push_back({.ID = "r-" + id, .Type = "text", .Content = answer});
  return t;
}

acp::ChatToolCall ToolCall(const std::string& id, const std::string& status) {
  acp::ChatToolCall c;
  c.ID = id;
  c.Status = status;
  return c;
}

std::vector<std::string> IDs(const std::vector<acp::ChatTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.ID);
  return out;
}

// ---- shared rules ----

TEST(HistoryRulesTest, MergeLiveTurnReplacesInPlaceElseAppends) {
  // The live turn matches the middle one, so both a wrong position and a second copy would show in
  // the list of ids.
  std::vector<acp::ChatTurn> turns{Turn("a", 0), Turn("b", 1), Turn("c", 2)};
  acp::ChatTurn live = Turn("b", 1, "live b");
  MergeLiveTurn(turns, live);
  EXPECT_EQ(IDs(turns), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(turns[1].Question, "live b");

  MergeLiveTurn(turns, Turn("d", 3));
  EXPECT_EQ(IDs(turns), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(HistoryRulesTest, SettleToolStatuses) {
  struct Case {
    std::string stored, shown;
  };
  // The empty status is treated as unsettled too; "error" must come through unchanged.
  const std::vector<Case> cases{{"pending", "completed"},
                                {"running", "completed"},
                                {"", "completed"},
                                {"completed", "completed"},
                                {"error", "error"}};
  for (const auto& c : cases) {
    acp::ChatTurn t = Turn("a", 0);
    t.ToolCalls.push_back(ToolCall("c1", c.stored));
    t.Items.push_back({"tool", std::nullopt, ToolCall("c1", c.stored)});
    // An item without a tool, which the function has to pass over without touching the empty
    // optional.
    t.Items.push_back({"text", acp::ChatResponse{}, std::nullopt});
    SettleToolStatuses(t);
    EXPECT_EQ(t.ToolCalls[0].Status, c.shown) << c.stored;
    EXPECT_EQ(t.Items[0].Tool->Status, c.shown) << c.stored;
  }
}

TEST(HistoryRulesTest, UTCCopyKeepsTheInstant) {
  acp::ChatTurn t = Turn("a", 0);
  // The response's time is a plain number of milliseconds and must come out as it went in.
  t.Responses.push_back({.ID = "r", .Type = "text", .Content = "x", .At = 123});
  const acp::ChatTurn u = UTCCopy(t);
  EXPECT_EQ(common::FormatRfc3339Nano(*u.Timestamp), "2026-03-01T00:00:00Z");
  // The original still has its own zone: the function changed only its copy.
  EXPECT_EQ(common::FormatRfc3339Nano(*t.Timestamp), "2026-03-01T08:00:00+08:00");
  EXPECT_EQ(u.Responses[0].At, 123);

  acp::ChatTurn zero = Turn("z", 0);
  // A turn without a time must stay so and not gain a zero time.
  zero.Timestamp.reset();
  EXPECT_FALSE(UTCCopy(zero).Timestamp.has_value());

  const acp::SystemNote n{.ID = "n", .Kind = "k", .Content = "c", .Timestamp = At(kBaseMs)};
  EXPECT_EQ(common::FormatRfc3339Nano(UTCCopy(n).Timestamp), "2026-03-01T00:00:00Z");
}

// ---- stored history on a started hub ----

class HistoryViewTest : public HubTest {
 protected:
  // Without a work directory the topic exists but has nowhere to keep history, which the error
  // cases need.
  std::string NewTopic(const std::string& name, bool with_work_dir = true) {
    return hub_->TopicStore()
        ->Create(name, "", with_work_dir ? Work(name) : "", "", "", "", "simple", "acp")
        ->id;
  }
  std::string WorkOf(const std::string& id) { return hub_->TopicStore()->Get(id)->workDir; }
  // The work directory is looked up on each call, so the topic must already exist and have one.
  void Store(const std::string& topic, const acp::ChatTurn& t) {
    store_.AppendTurn(topic, WorkOf(topic), t);
  }
  // Turns t0..t<n-1>, one hour apart.
  void StoreMany(const std::string& topic, int n, const std::string& answer = "") {
    for (int i = 0; i < n; ++i) Store(topic, Turn("t" + std::to_string(i), i, "", answer));
  }

  acp::ChatStore store_;  // a writer of its own: the views read the day files
};

TEST_F(HistoryViewTest, EmptyTopic) {
  const std::string id = NewTopic("empty");
  const HistoryWindow w = hub_->GetHistoryWindow(id, "", 0, 0);
  // Compared as text, which fixes the order of the keys and null for a window without turns.
  EXPECT_EQ(Json(w).dump(), R"({"turns":null,"anchorTurnId":"","firstTurnId":"","lastTurnId":"",)"
                            R"("hasMoreBefore":false,"hasMoreAfter":false,"hasLive":false})");
  // The bridge gives an empty array where the hub's own record gives null.
  EXPECT_EQ(hub_->Bridge().BridgeGetHistoryWindow(id, "", 0, 0)["turns"], Json::array());
  EXPECT_EQ(Json(hub_->ACPGetHistoryItemsWindow(id, "", 10, 0))["items"], nullptr);
  EXPECT_TRUE(hub_->ACPListTopicQuestions(id, 0, 0).empty());
  // Unlike the bridge's window, the bridge's question list keeps null when it is empty.
  EXPECT_EQ(hub_->Bridge().BridgeACPListTopicQuestions(id, 0, 0).dump(), R"({"questions":null})");
  EXPECT_TRUE(hub_->GetSearchTurnContext(id, "nope", 3).empty());
}

TEST_F(HistoryViewTest, Errors) {
  const std::string id = NewTopic("errs");
  const std::string bare = NewTopic("bare", false);
  Store(id, Turn("t0", 0));
  // The hub and the bridge must both fail with this same text for a topic without a work
  // directory.
  const std::string no_dir = "话题 " + bare + " 没有工作目录，无法读取聊天历史";
  EXPECT_EQ(ErrorOf([&] { hub_->GetHistoryWindow(id, "x", 0, 0); }),
            "turn \"x\" 不存在于话题 " + id);
  // The id is quoted in the message, so its line feed shows as \n and the message stays on one
  // line.
  EXPECT_EQ(ErrorOf([&] { hub_->ACPGetHistoryItemsWindow(id, "x\n", 0, 0); }),
            "turn \"x\\n\" 不存在于话题 " + id);
  EXPECT_EQ(ErrorOf([&] { hub_->GetHistoryWindow("nope", "", 0, 0); }), "话题 nope 不存在");
  EXPECT_EQ(ErrorOf([&] { hub_->GetSearchTurnContext("nope", "t0", 0); }), "话题 nope 不存在");
  EXPECT_EQ(ErrorOf([&] { hub_->ACPListTopicQuestions("nope", 0, 0); }), "话题 nope 不存在");
  EXPECT_EQ(ErrorOf([&] { hub_->GetHistoryWindow(bare, "", 0, 0); }), no_dir);
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeGetHistoryWindow(bare, "", 0, 0); }), no_dir);
  // For a missing work directory the index and the search context return nothing, while the
  // windows above fail.
  EXPECT_TRUE(hub_->ACPListTopicQuestions(bare, 0, 0).empty());
  EXPECT_TRUE(hub_->GetSearchTurnContext(bare, "t0", 0).empty());
}

TEST_F(HistoryViewTest, WindowSizes) {
  const std::string id = NewTopic("sizes");
  // Turns t0 to t129: more than the 101 that an unanchored window can hold at most.
  StoreMany(id, 130);

  HistoryWindow w = hub_->GetHistoryWindow(id, "", 0, 0);  // anchor and 20 before it
  ASSERT_EQ(w.Turns.size(), 21u);
  EXPECT_EQ(w.FirstTurnID, "t109");
  EXPECT_EQ(w.LastTurnID, "t129");
  EXPECT_TRUE(w.HasMoreBefore);
  EXPECT_FALSE(w.HasMoreAfter);

  // With 100 before, the anchor and 2 after, the window runs from t20 to t122, which is 103 turns,
  // and leaves some on both sides.
  w = hub_->GetHistoryWindow(id, "t120", 500, 2);  // 500 is treated as 100
  EXPECT_EQ(w.Turns.size(), 103u);
  EXPECT_EQ(w.FirstTurnID, "t20");
  EXPECT_EQ(w.LastTurnID, "t122");
  EXPECT_EQ(w.AnchorTurnID, "t120");
  EXPECT_TRUE(w.HasMoreBefore);
  EXPECT_TRUE(w.HasMoreAfter);

  // One side is above zero, so the default of 20 before does not apply.
  w = hub_->GetHistoryWindow(id, "t0", 0, 3);  // newer turns only, from the oldest
  EXPECT_EQ(IDs(w.Turns), (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
  EXPECT_FALSE(w.HasMoreBefore);
  EXPECT_TRUE(w.HasMoreAfter);

  const auto ctx = hub_->GetSearchTurnContext(id, "t50", 0);  // 5 each side
  EXPECT_EQ(ctx.size(), 11u);
  EXPECT_EQ(ctx.front().ID, "t45");
  EXPECT_EQ(ctx.back().ID, "t55");
}

// Settled statuses belong to the view: the same turn is read through the hub and then straight
// from the files.
TEST_F(HistoryViewTest, SettlesToolStatusesInTheViewOnly) {
  const std::string id = NewTopic("tools");
  acp::ChatTurn t = Turn("t0", 0);
  t.ToolCalls = {ToolCall("p", "pending"), ToolCall("e", "error"), ToolCall("f", "failed")};
  // Each call goes into the items as well, since the turn holds them as separate copies.
  for (const auto& c : t.ToolCalls) t.Items.push_back({"tool", std::nullopt, c});
  Store(id, t);

  const HistoryWindow w = hub_->GetHistoryWindow(id, "", 5, 0);
  ASSERT_EQ(w.Turns.size(), 1u);
  EXPECT_EQ(w.Turns[0].ToolCalls[0].Status, "completed");
  EXPECT_EQ(w.Turns[0].Items[0].Tool->Status, "completed");
  EXPECT_EQ(w.Turns[0].ToolCalls[1].Status, "error");
  // A refused tool never ran: it stays "failed".
  EXPECT_EQ(w.Turns[0].ToolCalls[2].Status, "failed");
  EXPECT_EQ(w.Turns[0].Items[2].Tool->Status, "failed");

  const auto items = hub_->ACPGetHistoryItemsWindow(id, "", 5, 0).Items;
  // The question comes first and the three tools follow in order, so index 1 is the pending call
  // and index 3 the failed one.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].Tool->Status, "completed");
  EXPECT_EQ(items[3].Tool->Status, "failed");

  // Read past the views: the stored status is still "pending".
  const auto again = acp::loadAllTurnsAscending(WorkOf(id), id);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].ToolCalls[0].Status, "pending");
}

TEST_F(HistoryViewTest, ItemsWindowInterleavesNotes) {
  const std::string id = NewTopic("notes");
  // Turns an hour, two and three hours ago; the note is recorded now, after all of them.
  const auto now_ms = common::UnixMillis(common::Now());
  for (int i = 0; i < 3; ++i) {
    acp::ChatTurn t = Turn("t" + std::to_string(i), 0, "", "answer");
    // t0 gets three hours ago and t2 one hour ago. The times count from now because the note is
    // stamped when it is recorded.
    t.Timestamp = At(now_ms - (3 - i) * 3'600'000LL);
    Store(id, t);
  }
  store_.RecordSystemNote(id, WorkOf(id), "model_switch", "switched");

  auto items = hub_->ACPGetHistoryItemsWindow(id, "", 10, 0).Items;
  // A prompt and an answer for each of three turns make six items, and the note makes seven. It is
  // the latest, so it stands last.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items.back().Type, "model_switch");
  EXPECT_EQ(items.back().Content, "switched");

  // A window that stops before the newest turn leaves out the later note.
  const ACPHistoryItemsWindow older = hub_->ACPGetHistoryItemsWindow(id, "t1", 1, 0);
  // Two turns with two items each; a fifth item would be the note from after the window.
  EXPECT_EQ(older.Items.size(), 4u);
  EXPECT_EQ(older.FirstTurnID, "t0");
  EXPECT_EQ(older.LastTurnID, "t1");
  // The newer turn t2 is what makes this window stop short and the note drop out.
  EXPECT_TRUE(older.HasMoreAfter);
  EXPECT_FALSE(older.HasMoreBefore);
}

TEST_F(HistoryViewTest, QuickIndexCutsByCharacters) {
  const std::string id = NewTopic("quick");
  const std::string c300(300, 'q');
  // Exactly 200 characters but 600 bytes in UTF-8. A cut by bytes would shorten it; a cut by
  // characters leaves it whole.
  std::string w200;
  for (int i = 0; i < 200; ++i) w200 += "问";
  acp::ChatTurn parts = Turn("t2", 2, "short");
  // The "thinking" parts lie between the text parts and must leave no trace in the answer, not
  // even an extra line feed.
  for (int i = 0; i < 100; ++i) {
    parts.Responses.push_back({.ID = "r" + std::to_string(i), .Type = "text", .Content = "ab"});
    parts.Responses.push_back({.ID = "k" + std::to_string(i), .Type = "thinking", .Content = "zz"});
  }
  Store(id, Turn("t0", 0, c300, "one"));
  Store(id, Turn("t1", 1, w200, ""));
  Store(id, parts);

  const auto qs = hub_->ACPListTopicQuestions(id, 0, 0);
  ASSERT_EQ(qs.size(), 3u);  // newest first
  EXPECT_EQ(qs[0].TurnID, "t2");
  std::string want;  // "ab\nab\n..." cut to 200 characters
  while (want.size() < 200) want += "ab\n";
  EXPECT_EQ(qs[0].Answer, want.substr(0, 200) + "…");
  EXPECT_EQ(qs[1].Question, w200);
  // A turn without responses has an empty answer but is still listed.
  EXPECT_EQ(qs[1].Answer, "");
  // 300 characters cut to the default 200; the ellipsis comes on top of them.
  EXPECT_EQ(qs[2].Question, std::string(200, 'q') + "…");
  EXPECT_EQ(qs[2].Answer, "one");
  EXPECT_EQ(qs[2].Timestamp, kBaseMs);

  // A limit of 1 leaves only the newest turn, whose question "short" is cut to three characters.
  EXPECT_EQ(hub_->ACPListTopicQuestions(id, 1, 3)[0].Question, "sho…");
  const Json bridge = hub_->Bridge().BridgeACPListTopicQuestions(id, 2, 0);
  // The limit keeps the two newest, so the second row is t1, one hour after the base time.
  ASSERT_EQ(bridge["questions"].size(), 2u);
  EXPECT_EQ(bridge["questions"][1].dump(), R"({"turnId":"t1","question":")" + w200 +
                                               R"(","answer":"","timestamp":)" +
                                               std::to_string(kBaseMs + 3'600'000) + "}");
}

TEST_F(HistoryViewTest, BridgeWindowInUTC) {
  const std::string id = NewTopic("utc");
  Store(id, Turn("t0", 0));
  // The hub keeps the zone in which the turn was stored; the bridge gives the same instant in UTC.
  const Json front = hub_->GetHistoryWindow(id, "", 0, 0);
  EXPECT_EQ(front["turns"][0]["timestamp"], "2026-03-01T08:00:00+08:00");
  const Json bridge = hub_->Bridge().BridgeGetHistoryWindow(id, "", 0, 0);
  EXPECT_EQ(bridge["turns"][0]["timestamp"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(bridge["lastTurnId"], "t0");
}

// ---- search ----

class HistorySearchTest : public HistoryViewTest {};

TEST_F(HistorySearchTest, OneTopicPagesWithoutTotal) {
  const std::string id = NewTopic("one");
  // The word is in each answer, so the topic has exactly three hits.
  StoreMany(id, 3, "needle here");
  acp::SearchPage page = hub_->SearchChatHistoryPaged({id}, "needle", std::nullopt, 0, 2);
  EXPECT_EQ(page.results.size(), 2u);
  // Two of the three hits fill the page, and one is left for the next.
  EXPECT_TRUE(page.hasMore);
  // With one topic, 0 means that the total is not known, not that nothing was found.
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(page.query, "needle");
  EXPECT_EQ(page.terms, (std::vector<std::string>{"needle"}));

  // The offset skips the two hits already shown and leaves the third, after which there are no
  // more.
  page = hub_->SearchChatHistoryPaged({id}, "needle", std::nullopt, 2, 2);
  EXPECT_EQ(page.results.size(), 1u);
  EXPECT_FALSE(page.hasMore);

  // Uses the default page of 100, so all three fit.
  EXPECT_EQ(hub_->SearchChatHistory(id, "needle", std::nullopt).size(), 3u);
  EXPECT_TRUE(hub_->SearchChatHistory(id, "", std::nullopt).empty());
}

TEST_F(HistorySearchTest, ManyTopicsMergeNewestFirst) {
  const std::string a = NewTopic("a");
  const std::string b = NewTopic("b");
  for (int i = 0; i < 60; ++i) {
    // Topic a gets the even hours and b the odd ones. Merged newest first they must alternate,
    // starting with b59 at hour 119 and a59 at hour 118.
    Store(a, Turn("a" + std::to_string(i), 2 * i, "", "needle"));
    Store(b, Turn("b" + std::to_string(i), 2 * i + 1, "", "needle"));
  }
  // Dropping the unknown id still leaves two topics, so the hits are merged and counted. A page
  // size of 0 gives the default 100 of the 120.
  acp::SearchPage page =
      hub_->SearchChatHistoryPaged({a, "unknown", b}, " needle ", std::nullopt, 0, 0);
  EXPECT_EQ(page.total, 120);
  EXPECT_EQ(page.results.size(), 100u);
  EXPECT_TRUE(page.hasMore);
  // The query comes back as typed, blanks included, although they do not matter to the search.
  EXPECT_EQ(page.query, " needle ");
  EXPECT_EQ(page.results[0].turnId, "b59");
  EXPECT_EQ(page.results[1].turnId, "a59");

  // Index 0 is hour 119, so index 110 is hour 9, which is 2 * 4 + 1 and therefore b4.
  page = hub_->SearchChatHistoryPaged({}, "needle", std::nullopt, 110, 5);  // all topics
  EXPECT_EQ(page.total, 120);
  ASSERT_EQ(page.results.size(), 5u);
  EXPECT_EQ(page.results[0].turnId, "b4");

  // An offset beyond the last hit is no error: the page is empty, and the total still tells how
  // many there are.
  page = hub_->SearchChatHistoryPaged({a, b}, "needle", std::nullopt, 250, 10);
  EXPECT_TRUE(page.results.empty());
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.total, 120);
}

TEST_F(HistorySearchTest, EmptyQueriesUnknownTopicsAndSyntaxErrors) {
  const std::string id = NewTopic("s");
  StoreMany(id, 2, "needle");

  // When no id is known the result is empty; it must not widen to all topics, as an empty list of
  // ids does.
  acp::SearchPage page = hub_->SearchChatHistoryPaged({"x", "y"}, "needle", std::nullopt, 0, 0);
  EXPECT_TRUE(page.results.empty());
  EXPECT_EQ(page.total, 0);
  EXPECT_FALSE(page.hasMore);

  page = hub_->SearchChatHistoryPaged({id}, " \t ", std::nullopt, 0, 0);
  EXPECT_TRUE(page.results.empty());
  // The blank query is not echoed, because the page is returned before anything is filled in.
  EXPECT_EQ(page.query, "");
  EXPECT_TRUE(page.terms.empty());

  // One open parenthesis and one operator without a right side; the parser's own message follows
  // the common prefix.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"( needle", "查询语法错误: missing closing paren"},
      {"needle or", "查询语法错误: unexpected end of query"}};
  for (const auto& [q, want] : bad) {
    EXPECT_EQ(ErrorOf([&] { hub_->SearchChatHistoryPaged({id}, q, std::nullopt, 0, 0); }), want);
    // The empty topic id searches all topics, and the syntax error comes through that way as well.
    EXPECT_EQ(ErrorOf([&] { hub_->SearchChatHistory("", q, std::nullopt); }), want);
  }
}

TEST_F(HistorySearchTest, BridgeResultsInUTC) {
  const std::string id = NewTopic("bs");
  // Stored at +08:00, so the UTC time expected below shows that the bridge converts search hits
  // too.
  Store(id, Turn("t0", 0, "", "needle"));
  const Json page = hub_->Bridge().BridgeSearchChatHistoryPaged({id}, "needle", std::nullopt, 0, 0);
  ASSERT_EQ(page["results"].size(), 1u);
  EXPECT_EQ(page["results"][0]["timestamp"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(page["total"], 0);

  // Only the question searched: the answer's word is no hit.
  const Json none = hub_->Bridge().BridgeSearchChatHistoryPaged(
      {id}, "needle", agentbridge::SearchFields{.question = true}, 0, 0);
  // The word stands only in the answer. The bridge reports no hits as an empty array, not as null.
  EXPECT_EQ(none["results"], Json::array());
}

// ---- the open turn ----

class HistoryLiveTest : public ACPHubTest {
 protected:
  // Opens a turn that the agent keeps running; returns the topic id.
  std::string OpenSlowTurn(const std::string& name, const std::string& turn_id) {
    // The tool is added first because the topic made next refers to it by name.
    AddTool(AgentTool("agent"));
    const std::string id = NewACPTopic(name, "agent")->id;
    hub_->StartSession(id);
    // Starting the session does not wait for the agent, and a prompt sent too early throws. The
    // call is repeated until one is accepted, which opens the turn under the id given.
    EXPECT_TRUE(test::Eventually([&] {
      try {
        hub_->ACPSendPrompt(id, "slow 20000", "", turn_id, "");
        return true;
      } catch (const std::exception&) {
        return false;  // agent not connected yet
      }
    }));
    return id;
  }
  void Store(const std::string& topic, const acp::ChatTurn& t) {
    // A store made for this one write; the views pick the turn up from the day files.
    acp::ChatStore().AppendTurn(topic, hub_->TopicStore()->Get(topic)->workDir, t);
  }
};

TEST_F(HistoryLiveTest, NewestWindowMergesTheOpenTurn) {
  // The turn has to stay open through all the checks below, hence the slow prompt.
  const std::string id = OpenSlowTurn("live", "turn-live");
  // Only the open turn: its question-only record is replaced by the snapshot.
  HistoryWindow w = hub_->GetHistoryWindow(id, "", 0, 0);
  EXPECT_TRUE(w.HasLive);
  // One id and not two: the snapshot took the place of the stored record with the same id.
  EXPECT_EQ(IDs(w.Turns), (std::vector<std::string>{"turn-live"}));
  EXPECT_EQ(w.FirstTurnID, "turn-live");
  EXPECT_EQ(w.LastTurnID, "turn-live");

  Store(id, Turn("old", -100));  // an older stored turn
  // The answer arrives on its own time. Waiting until the last item is the assistant's ensures
  // that there is live text for the checks at the end.
  ASSERT_TRUE(test::Eventually([&] {
    const auto items = hub_->ACPGetHistoryItemsWindow(id, "", 10, 0).Items;
    return !items.empty() && items.back().Type == "assistant";  // "working" arrived
  }));
  w = hub_->GetHistoryWindow(id, "", 10, 0);
  EXPECT_TRUE(w.HasLive);
  // The older turn was written after the open one began but has an earlier time, and the window
  // goes by time.
  EXPECT_EQ(IDs(w.Turns), (std::vector<std::string>{"old", "turn-live"}));
  EXPECT_EQ(w.LastTurnID, "turn-live");

  // An anchored window that reaches the newest turn: no merge of turns, but live items.
  const HistoryWindow anchored = hub_->GetHistoryWindow(id, "old", 0, 5);
  EXPECT_FALSE(anchored.HasLive);
  // The open turn's stored record is found by the anchored window as an ordinary turn, which is
  // why it is last although nothing was merged.
  EXPECT_EQ(anchored.LastTurnID, "turn-live");
  const ACPHistoryItemsWindow items = hub_->ACPGetHistoryItemsWindow(id, "old", 0, 5);
  EXPECT_TRUE(items.HasLive);
  int user_items = 0;
  for (const auto& it : items.Items) user_items += it.Type == "user" && it.TurnID == "turn-live";
  // The stored prompt was dropped when the live items were added, so only the live one is counted.
  EXPECT_EQ(user_items, 1);
  EXPECT_FALSE(items.Items.back().Done);  // the live answer is still streaming

  // The agent is still working on the turn, so it is cancelled before the test ends.
  hub_->ACPCancel(id);
}

}  // namespace
}  // namespace pendrel::app
