/*
 * Builds turns and notes with small helpers, converts them, and compares the resulting ID lists
 * for order and single fields for content. Stamps are written as offsets from kT, so the expected
 * order can be read off the numbers, and 0 means an element has no stamp. Turns that leave Items
 * empty exercise the path for older records; the others exercise the ordered list.
 */
#include "pendrel/acp/stored_items.h"

#include <gtest/gtest.h>

namespace pendrel::acp {
namespace {

constexpr std::int64_t kT = 1'700'000'000'000;  // turn start, Unix ms

ChatTurn Turn(const std::string& id, std::int64_t start_ms) {
  ChatTurn t;
  t.ID = id;
  t.Question = "q-" + id;
  t.Timestamp = common::ToLocal(common::FromUnixMillis(start_ms));
  return t;
}

ChatResponse Response(const std::string& id, const std::string& type, std::int64_t at) {
  ChatResponse r;
  r.ID = id;
  r.Type = type;
  r.Content = "c-" + id;
  r.At = at;
  return r;
}

ChatToolCall Tool(const std::string& id, const std::string& status, const std::string& input,
                  std::int64_t at) {
  ChatToolCall c;
  c.ID = id;
  c.Tool = "execute";
  c.Status = status;
  c.Input = input;
  c.At = at;
  return c;
}

// Order is checked by ID alone; the "user-" and "tool-" prefixes in the expected lists come from
// the conversion, not from the helpers.
std::vector<std::string> Ids(const std::vector<ConversationItem>& items) {
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  return ids;
}

using Strings = std::vector<std::string>;

TEST(StoredItemsTest, OrderedItemsAndElementFields) {
  ChatTurn t = Turn("T", kT);
  t.Outcome = "complete_ack";
  t.DurationMS = 1200;
  t.Usage = ChatUsage{1, 2, 3};
  auto think = Response("T.think.1", "thinking", kT + 1);
  // Unstamped between two stamped neighbours: it must keep its place in the ordered list and take
  // kT as its Timestamp.
  auto text = Response("T.res.1", "text", 0);
  auto tool = Tool("c1", "", R"({"cmd":"ls"})", kT + 3);
  auto last = Response("T.res.2", "text", kT + 4);
  // The same elements are also stored unordered; if the conversion read both sources, their IDs
  // would show up twice.
  t.Responses = {think, text, last};
  t.ToolCalls = {tool};
  // Carries a valid response under a type the conversion doesn't handle, so it must be dropped for
  // its type; otherwise "T.res.1" would be listed twice.
  ChatTurnItem skipped;
  skipped.Type = "diff";
  skipped.Response = text;
  for (ChatTurnItem it :
       {ChatTurnItem{"thinking", think, {}}, ChatTurnItem{"text", text, {}},
        ChatTurnItem{"tool", {}, tool}, skipped, ChatTurnItem{"text", last, {}}}) {
    t.Items.push_back(it);
  }

  auto items = TurnsToItems({t});
  ASSERT_EQ(Ids(items), (Strings{"user-T", "T.think.1", "T.res.1", "tool-c1", "T.res.2"}));
  for (const auto& it : items) {
    EXPECT_TRUE(it.Done) << it.ID;
    EXPECT_EQ(it.TurnID, "T") << it.ID;
  }
  EXPECT_EQ(items[0].Type, "user");
  EXPECT_EQ(items[0].Content, "q-T");
  EXPECT_EQ(items[0].Outcome, "complete_ack");
  EXPECT_EQ(items[0].Timestamp, kT);
  // The question and the first answer must stay without usage, since only the last answer,
  // items[4], receives it.
  EXPECT_FALSE(items[0].Usage);
  EXPECT_EQ(items[1].Type, "thinking");
  EXPECT_EQ(items[2].Type, "assistant");
  EXPECT_EQ(items[2].Timestamp, kT);  // no stamp of its own
  EXPECT_FALSE(items[2].Usage);
  ASSERT_TRUE(items[3].Tool);
  EXPECT_EQ(items[3].Tool->Status, "completed");
  EXPECT_EQ(*items[3].Tool->Input, (common::Json{{"cmd", "ls"}}));
  EXPECT_EQ(items[3].Timestamp, kT + 3);
  EXPECT_EQ(items[4].Usage, (ChatUsage{1, 2, 3}));
  EXPECT_EQ(items[4].DurationMS, 1200);
}

TEST(StoredItemsTest, ToolInputForms) {
  // Pairs of stored text and the expected JSON dump, with nullptr for an absent input. The quotes
  // around ls -la show that it became a JSON string, while 42 remains a number.
  const std::tuple<const char*, const char*> cases[] = {
      {"", nullptr},
      {R"({"a":1})", R"({"a":1})"},
      {"ls -la", R"("ls -la")"},
      {"42", "42"},
  };
  for (const auto& [stored, want] : cases) {
    ChatTurn t = Turn("T", kT);
    t.ToolCalls = {Tool("c", "error", stored, 0)};
    auto items = TurnsToItems({t});
    // The question is items[0], so the tool call is items[1].
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].Tool->Status, "error");
    EXPECT_EQ(items[1].Tool->Input ? items[1].Tool->Input->dump() : "<absent>",
              want ? want : "<absent>")
        << stored;
  }
}

TEST(StoredItemsTest, OlderRecordsWithoutOrderedItems) {
  // With no stamps at all, the tool calls come first and the response last, each group in its
  // stored order.
  ChatTurn plain = Turn("A", kT);
  plain.Responses = {Response("A.res.1", "text", 0)};
  plain.ToolCalls = {Tool("c1", "completed", "", 0), Tool("c2", "completed", "", 0)};
  EXPECT_EQ(Ids(TurnsToItems({plain})), (Strings{"user-A", "tool-c1", "tool-c2", "A.res.1"}));

  // The raw stamps are 0 for c0, then kT + 2, kT + 3 and kT + 5, so c0 moves to the front and c1
  // lands between the two responses.
  ChatTurn stamped = Turn("B", kT);
  stamped.Responses = {Response("B.res.1", "text", kT + 2), Response("B.res.2", "text", kT + 5)};
  stamped.ToolCalls = {Tool("c1", "completed", "", kT + 3), Tool("c0", "completed", "", 0)};
  EXPECT_EQ(Ids(TurnsToItems({stamped})),
            (Strings{"user-B", "tool-c0", "B.res.1", "tool-c1", "B.res.2"}));
}

// The turn holds only a thought, so the search for a last answer finds nothing and the turn's
// usage and duration appear on no item.
TEST(StoredItemsTest, TurnWithoutAnswerShowsNoUsage) {
  ChatTurn t = Turn("T", kT);
  t.Usage = ChatUsage{1, 1, 2};
  t.DurationMS = 5;
  t.Responses = {Response("T.think.1", "thinking", 0)};
  for (const auto& it : TurnsToItems({t})) {
    EXPECT_FALSE(it.Usage) << it.ID;
    EXPECT_EQ(it.DurationMS, 0) << it.ID;
  }
}

SystemNote Note(const std::string& id, std::int64_t ms) {
  return {id, "system", "note " + id, common::ToLocal(common::FromUnixMillis(ms))};
}

TEST(StoredItemsTest, NotesInterleaveByTime) {
  ChatTurn first = Turn("A", kT);
  first.Responses = {Response("A.res.1", "text", kT + 10)};
  first.Items = {ChatTurnItem{"text", first.Responses[0], {}}};
  ChatTurn second = Turn("B", kT + 100);
  // The notes are passed out of time order on purpose. "tie" shares kT + 10 with A.res.1 and must
  // follow it, because turn items win ties.
  auto items = TurnsAndNotesToItems(
      {first, second}, {Note("late", kT + 200), Note("between", kT + 50), Note("tie", kT + 10)});
  EXPECT_EQ(Ids(items), (Strings{"user-A", "A.res.1", "tie", "between", "user-B", "late"}));
  EXPECT_EQ(items[2].Type, "system");
  EXPECT_EQ(items[2].TurnID, "");
  EXPECT_EQ(items[2].Timestamp, kT + 10);
  EXPECT_TRUE(items[2].Done);

  // Notes are sorted even when there are no turns to merge them with.
  EXPECT_EQ(Ids(TurnsAndNotesToItems({}, {Note("b", kT + 2), Note("a", kT + 1)})),
            (Strings{"a", "b"}));
  EXPECT_EQ(Ids(TurnsAndNotesToItems({second}, {})), (Strings{"user-B"}));
}

}  // namespace
}  // namespace pendrel::acp
