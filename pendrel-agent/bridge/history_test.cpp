#include "pendrel-agent/bridge/history.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"

namespace pagent::bridge {
namespace {

using common::Json;

constexpr std::int64_t kNow = 9'000'000;

// "1970-01-01T00:00:01Z" and so on: turn times in whole seconds after the epoch.
std::string At(int seconds) { return fmt::format("1970-01-01T00:00:{:02}Z", seconds); }

Json Item(const std::string& type, const std::string& text, std::int64_t at) {
  if (type == "tool")
    return {{"type", "tool"}, {"tool", {{"id", text}, {"tool", "shell"}, {"status", "completed"}, {"at", at}}}};
  return {{"type", type}, {"response", {{"type", type}, {"content", text}, {"at", at}}}};
}

Json Turn(const std::string& id, int seconds, Json items) {
  return {{"id", id}, {"question", "q-" + id}, {"timestamp", At(seconds)}, {"source", "remote:web"},
          {"responses", nullptr}, {"toolCalls", nullptr}, {"items", std::move(items)}};
}

// The events as "type@ts/turn" for one-line comparisons.
std::vector<std::string> Brief(const std::vector<HistoryEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(fmt::format("{}@{}/{}", e.event_type, e.ts, e.turn_id));
  return out;
}

TEST(HistoryTest, StoredTurnBecomesOrderedEvents) {
  // Two text items (at 100 and 50) and a tool item without a time, in a turn at 1000 ms:
  // every content time rises past the question's.
  Json turn = Turn("t1", 1, {Item("text", "a", 100), Item("text", "b", 50), Item("tool", "c1", 0)});
  HistoryPage page = ConvertHistory(Json{{"turns", {turn}}}.dump(), kNow);
  EXPECT_EQ(page.turns, 1u);
  EXPECT_EQ(Brief(page.events), (std::vector<std::string>{"user_msg@1000/t1", "delta@1001/t1", "delta@1002/t1",
                                                          "tool@1003/t1", "message_end@1004/t1"}));
  EXPECT_EQ(page.events[0].data, "q-t1");
  EXPECT_EQ(page.events[0].source, "remote:web");
  EXPECT_EQ(page.events[1].data, "a");
  EXPECT_EQ(page.events[3].data, R"({"id":"c1","tool":"shell","title":"","status":"completed","input":""})");
  EXPECT_EQ(common::DumpCompact(Json(page.events[4])), R"({"event_type":"message_end","data":"","ts":1004,"turn_id":"t1"})");

  // The same turn still running, last of the reply: no end marker.
  page = ConvertHistory(Json{{"turns", {turn}}, {"hasLive", true}}.dump(), kNow);
  EXPECT_EQ(page.events.size(), 4u);
  EXPECT_EQ(page.events.back().event_type, "tool");
  // A later own time is kept; a thinking item is told apart.
  page = ConvertHistory(Json{{"turns", {Turn("t2", 1, {Item("thinking", "hm", 5000), nullptr})}}}.dump(), kNow);
  EXPECT_EQ(Brief(page.events), (std::vector<std::string>{"user_msg@1000/t2", "thinking@5000/t2", "message_end@5001/t2"}));
}

TEST(HistoryTest, OlderFormReplaysByTimeOnlyWhenAllHaveOne) {
  struct Case {
    std::int64_t tool_at;
    std::string first;  // the first content event's text
    std::vector<std::string> want;
  } cases[] = {
      // All timed: sorted, so r1 (1200) and the tool (1500) come before r2 (1800).
      {1500, "r1", {"user_msg@1000/o", "delta@1200/o", "tool@1500/o", "delta@1800/o", "message_end@1801/o"}},
      // The tool has no time: responses as given, then the tool.
      {0, "r2", {"user_msg@1000/o", "delta@1800/o", "delta@1801/o", "tool@1802/o", "message_end@1803/o"}},
  };
  for (const auto& c : cases) {
    Json turn = {{"id", "o"}, {"question", "old"}, {"timestamp", At(1)},
                 {"responses", {{{"type", "text"}, {"content", "r2"}, {"at", 1800}},
                                nullptr,
                                {{"type", "text"}, {"content", "r1"}, {"at", 1200}}}},
                 {"toolCalls", {{{"id", "x"}, {"tool", "t"}, {"status", "ok"}, {"output", "out"}, {"at", c.tool_at}}}}};
    HistoryPage page = ConvertHistory(Json{{"turns", {turn}}}.dump(), kNow);
    EXPECT_EQ(Brief(page.events), c.want) << c.tool_at;
    EXPECT_EQ(page.events[1].data, c.first) << c.tool_at;
    const auto tool = std::ranges::find(page.events, "tool", &HistoryEvent::event_type);
    EXPECT_EQ(tool->data, R"({"id":"x","tool":"t","title":"","status":"ok","input":"","output":"out"})");
  }
}

TEST(HistoryTest, NotesArePlacedByTime) {
  Json notes = {{{"id", "n1"}, {"kind", "mode"}, {"content", "before"}, {"timestamp", "1970-01-01T00:00:00.5Z"}},
                {{"id", "n2"}, {"kind", "mode"}, {"content", "between"}, {"timestamp", At(2)}},
                {{"id", "n3"}, {"kind", "mode"}, {"content", "after"}, {"timestamp", At(9)}},
                {{"id", "n4"}, {"kind", "mode"}, {"content", "unreadable"}, {"timestamp", "yesterday"}}};
  Json reply = {{"turns", {Turn("a", 1, Json::array()), Turn("b", 3, Json::array())}}, {"systemNotes", notes}};
  HistoryPage page = ConvertHistory(reply.dump(), kNow);
  EXPECT_EQ(Brief(page.events),
            (std::vector<std::string>{"system_note@500/a", "user_msg@1000/a", "message_end@1001/a",
                                      "system_note@2000/b", "user_msg@3000/b", "message_end@3001/b",
                                      "system_note@9000/", "system_note@9000000/"}));
  EXPECT_EQ(page.events[0].data, R"({"content":"before","id":"n1","kind":"mode"})");
  EXPECT_EQ(page.notes, 4u);
  // Nothing at all, and a reply that is no history.
  EXPECT_TRUE(ConvertHistory(R"({"turns":[]})", kNow).events.empty());
  EXPECT_THROW(ConvertHistory(R"({"turns":{"a":1}})", kNow), common::Error);
  EXPECT_THROW(ConvertHistory("[1]", kNow), common::Error);
}

TEST(HistoryTest, CapDropsWholeOldestTurns) {
  std::vector<HistoryEvent> events;
  for (std::string turn : {"t1", "t2", "t3"}) {
    events.push_back({"system_note", "n", 1, turn, ""});
    events.push_back({"user_msg", std::string(1000, 'q'), 2, turn, ""});
    events.push_back({"message_end", "", 3, turn, ""});
  }
  auto encoded = [](const std::vector<HistoryEvent>& e) {
    Json arr = Json::array();
    for (const auto& x : e) arr.push_back(x);
    return common::DumpCompact(arr).size();
  };
  const std::size_t whole = encoded(events);
  std::vector<HistoryEvent> same = events;
  EXPECT_FALSE(CapEventsBySize(same, whole));  // exactly the limit fits
  EXPECT_EQ(same, events);

  std::vector<HistoryEvent> cut = events;
  EXPECT_TRUE(CapEventsBySize(cut, whole - 1));
  ASSERT_EQ(cut.size(), 6u);  // t1 went, with its note
  EXPECT_EQ(cut.front().turn_id, "t2");
  EXPECT_EQ(encoded(cut), whole - encoded({events.begin(), events.begin() + 3}) + 1);  // the sum is exact

  std::vector<HistoryEvent> none = events;
  EXPECT_TRUE(CapEventsBySize(none, 100));  // not even the newest turn fits
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace pagent::bridge
