/*
 * Drives the store through its public methods and checks what the getters and JSON records show.
 * Most single-topic tests feed events for topic "t" through the fixture's Ev, while table tests
 * build a fresh Store for each row so that rows cannot affect one another. Rounds are followed
 * through their whole life: text and tool events, prompt end, turn change, seeding from history
 * and reset. The last test runs a writer and two readers at once and then checks the final state.
 */
#include "pendrel-cli/eventstore/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"

namespace pcli::eventstore {
namespace {

class EventStoreTest : public ::testing::Test {
 protected:
  // The default empty turn means the current round, and the empty item id means a user message
  // that cannot be a repeat.
  void Ev(const std::string& type, const std::string& data, const std::string& turn = "",
          const std::string& item = "") {
    store_.OnACPEvent("t", type, data, turn, item);
  }
  // Joins text and status, as in "ab|completed", so one comparison covers the contents, the order
  // and which block is open.
  std::vector<std::string> Texts(const Blocks& b) {
    std::vector<std::string> out;
    for (const auto& block : b.blocks) out.push_back(block.text + "|" + block.status);
    return out;
  }
  ToolCall OnlyCall() {
    const auto calls = store_.GetToolCalls("t").tool_calls;
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? ToolCall{} : calls.front();
  }

  Store store_;
};

using Lines = std::vector<std::string>;

HistoryItem Item(const std::string& kind, const std::string& text, std::int64_t at = 0) {
  HistoryItem item;
  item.Kind = kind;
  item.Text = text;
  item.At = at;
  return item;
}

// Each getter asks for a topic of its own, so each has to cope with an entry that does not exist
// yet. The full JSON also pins the key order and the empty arrays.
TEST_F(EventStoreTest, UnseenTopicReadsAsEmptyPartialRound) {
  EXPECT_EQ(common::DumpCompact(BlocksResult(store_.GetThinking("new"))),
            R"({"blocks":[],"turn_id":"","done":false,"partial":true})");
  EXPECT_EQ(common::DumpCompact(BlocksResult(store_.GetOutput("new2"))),
            R"({"blocks":[],"turn_id":"","done":false,"partial":true})");
  EXPECT_EQ(common::DumpCompact(ToolCallsResult(store_.GetToolCalls("new3"))),
            R"({"tool_calls":[],"turn_id":"","done":false,"partial":true})");
  EXPECT_EQ(common::DumpCompact(UserMessageResult(store_.GetUserMessage("new4"))),
            R"({"text":"","item_id":"","turn_id":"","done":false,"partial":true})");
  EXPECT_EQ(store_.GetOutcome("new5"), "");
  EXPECT_FALSE(store_.IsBootstrapped("new6"));
}

TEST_F(EventStoreTest, ChunksOfOneKindExtendOneBlock) {
  Ev("thinking", "a");
  // An empty chunk neither closes the block nor starts another one, so "a" and "b" still join.
  Ev("thinking", "");
  Ev("thinking", "b");
  Ev("delta", "Hello");
  Ev("delta", ", world");
  // The output block was closed by this chunk, and the earlier thinking block is not reopened.
  Ev("thinking", "c");
  EXPECT_EQ(Texts(store_.GetThinking("t")), (Lines{"ab|completed", "c|in_progress"}));
  EXPECT_EQ(Texts(store_.GetOutput("t")), (Lines{"Hello, world|completed"}));
  const auto block = store_.GetOutput("t").blocks.front();
  EXPECT_LE(block.created_at, block.updated_at);
}

TEST_F(EventStoreTest, TurnIdsStartRounds) {
  // The message and the first delta arrive while no turn is known; both must survive when "t1" is
  // adopted.
  Ev("user_msg", "q0", "", "i0");
  Ev("delta", "before turn known");
  Ev("delta", "+", "t1");  // takes the turn id, clears nothing
  EXPECT_EQ(Texts(store_.GetOutput("t")), (Lines{"before turn known+|in_progress"}));
  Ev("turn_outcome", R"({"turnId":"t1","outcome":"completed"})", "t1");
  // Closes the open output block, which is why the text after it makes a second one.
  Ev("tool", R"({"sessionUpdate":"tool_call","toolCallId":"c1"})");
  Ev("prompt_done", "", "t1");
  Ev("delta", "no turn");  // without turn id: same round
  EXPECT_EQ(store_.GetOutput("t").blocks.size(), 2u);

  // A new turn id on an event of one kind clears the whole round, not just the data of that kind.
  Ev("thinking", "new", "t2");
  const auto output = store_.GetOutput("t");
  EXPECT_TRUE(output.blocks.empty());
  EXPECT_EQ(output.turn_id, "t2");
  EXPECT_FALSE(output.done);
  EXPECT_FALSE(output.partial);  // kept from the prompt end of t1
  EXPECT_EQ(Texts(store_.GetThinking("t")), (Lines{"new|in_progress"}));
  EXPECT_TRUE(store_.GetToolCalls("t").tool_calls.empty());
  EXPECT_EQ(store_.GetUserMessage("t").text, "");
  EXPECT_EQ(store_.GetOutcome("t"), "");
}

TEST_F(EventStoreTest, PromptDoneClosesRoundButLaterTextStillCounts) {
  Ev("delta", "answer", "t1");
  Ev("prompt_done", "", "t1");
  auto out = store_.GetOutput("t");
  EXPECT_EQ(Texts(out), (Lines{"answer|completed"}));
  EXPECT_TRUE(out.done);
  EXPECT_FALSE(out.partial);
  Ev("delta", "late", "t1");
  out = store_.GetOutput("t");
  EXPECT_EQ(Texts(out), (Lines{"answer|completed", "late|in_progress"}));
  // Late text opens a block but does not undo the end of the round.
  EXPECT_TRUE(out.done);
}

// A repeat is recognized by its item id alone: "repeat" differs in text from "first" and is still
// dropped.
TEST_F(EventStoreTest, UserMessageRepeatsAreIgnored) {
  Ev("delta", "open");
  Ev("user_msg", "first", "", "u1");
  Ev("user_msg", "repeat", "", "u1");
  EXPECT_EQ(store_.GetUserMessage("t").text, "first");
  Ev("delta", " still open");  // a user message leaves the open block alone
  EXPECT_EQ(Texts(store_.GetOutput("t")), (Lines{"open still open|in_progress"}));
  Ev("user_msg", "second", "", "u2");
  EXPECT_EQ(store_.GetUserMessage("t").item_id, "u2");
  // Two messages with empty ids are not taken for repeats, so the later one wins.
  Ev("user_msg", "no id", "", "");
  Ev("user_msg", "no id again", "", "");
  const auto msg = store_.GetUserMessage("t");
  EXPECT_EQ(msg.text, "no id again");
  EXPECT_EQ(msg.item_id, "");
}

// Each row lists the updates to send in order and the resulting call. An empty expectation means
// that no call may be created.
TEST_F(EventStoreTest, ToolUpdatesFoldIntoCalls) {
  const struct {
    std::vector<std::string> updates;
    std::string want;  // the call without its times, or "" for no call
  } cases[] = {
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"pending","title":"Read"})"},
       R"({"tool_call_id":"c","title":"Read","kind":"Read","status":"completed"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"failed","kind":"read"})"},
       R"({"tool_call_id":"c","title":"","kind":"read","status":"error"})"},
      {{R"({"sessionUpdate":"tool_call_end","callId":"c"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"completed"})"},
      {{R"({"sessionUpdate":"tool_call_end","callId":"c","status":"failed"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"error"})"},
      {{R"({"sessionUpdate":"tool_call_start","toolCallId":"c","callId":"other"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"pending"})"},
      {{R"({"sessionUpdate":"something","toolCallId":"c"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":""})"},
      // status over a call's life
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"pending","kind":"edit"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress"})"},
       R"({"tool_call_id":"c","title":"","kind":"edit","status":"running"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"pending","kind":"edit"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed"})"},
       R"({"tool_call_id":"c","title":"","kind":"edit","status":"completed"})"},
      {{R"({"sessionUpdate":"tool_call_start","toolCallId":"c"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"failed"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"error"})"},
      {{R"({"sessionUpdate":"tool_call_start","toolCallId":"c","kind":"read","title":"A"})",
        R"({"sessionUpdate":"other","toolCallId":"c"})"},  // no status, no kind: kept
       R"({"tool_call_id":"c","title":"A","kind":"read","status":"pending"})"},
      {{R"({"sessionUpdate":"tool_call_start","toolCallId":"c","kind":"read"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":"Grep"})"},
       R"({"tool_call_id":"c","title":"Grep","kind":"Grep","status":"running"})"},
      // input and output texts
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput":"ls -l","rawOutput":"x"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"completed",)"
       R"("raw_input":"ls -l","raw_output":"x"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput": {"path" : "a"} })"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"completed",)"
       R"("raw_input":"{\"path\" : \"a\"}"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput":null,"rawOutput":null})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"completed"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","rawOutput":"raw",)"
        R"("content":[{"type":"text","text":"A"},{"type":"content","content":{"text":"B"}}]})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"completed","raw_output":"AB"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput":"in","rawOutput":"out"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress"})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"running",)"
       R"("raw_input":"in","raw_output":"out"})"},
      // undecodable updates change nothing, not even the status
      {{R"({"sessionUpdate":"tool_call_start","toolCallId":"c"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed",)"
        R"("rawOutput":{"x":1}})"},
       R"({"tool_call_id":"c","title":"","kind":"tool","status":"pending"})"},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","rawOutput":{"x":1}})"}, ""},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"c","status":3})"}, ""},
      {{R"({"sessionUpdate":"tool_call","toolCallId":7})"}, ""},
      {{R"(["not","an","object"])"}, ""},
      {{"not json"}, ""},
      {{R"({"sessionUpdate":"tool_call"})"}, ""},
      {{R"({"sessionUpdate":"tool_call","toolCallId":"","callId":null})"}, ""},
  };
  // The calls of one row would fold into those of the next, since nearly all use the id "c"; hence
  // a store for each.
  for (const auto& c : cases) {
    Store store;
    for (const auto& u : c.updates) store.OnACPEvent("t", "tool", u, "", "");
    const auto calls = store.GetToolCalls("t").tool_calls;
    std::string got;
    if (!calls.empty()) {
      EXPECT_EQ(calls.size(), 1u);
      auto j = ToJson(calls.front());
      EXPECT_FALSE(j["created_at"].get<std::string>().empty());
      EXPECT_LE(j["created_at"], j["updated_at"]);
      // The times differ from run to run, so they are checked above and removed before the exact
      // comparison.
      j.erase("created_at");
      j.erase("updated_at");
      got = common::DumpCompact(j);
    }
    // The last update of the row is printed on failure, to tell which row broke.
    EXPECT_EQ(got, c.want) << c.updates.back();
  }
}

TEST_F(EventStoreTest, ToolEventClosesOpenBlockOnlyWhenItHasAnId) {
  Ev("delta", "a");
  // Has no id, so it is dropped before it can close the block, and "b" still joins "a".
  Ev("tool", R"({"sessionUpdate":"tool_call"})");
  Ev("delta", "b");
  EXPECT_EQ(Texts(store_.GetOutput("t")), (Lines{"ab|in_progress"}));
  // With an id the same event creates a call and closes the block, so "c" starts its own.
  Ev("tool", R"({"sessionUpdate":"tool_call","toolCallId":"c"})");
  Ev("delta", "c");
  EXPECT_EQ(Texts(store_.GetOutput("t")), (Lines{"ab|completed", "c|in_progress"}));
}

TEST_F(EventStoreTest, RoundKeepsAtMostHundredCallsFromEvents) {
  // Sends 101 ids, c0 to c100; the last finds the list full and is dropped.
  for (int i = 0; i <= 100; ++i) {
    Ev("tool",
       R"({"sessionUpdate":"tool_call_start","toolCallId":"c)" + std::to_string(i) + R"("})");
  }
  // A full list still accepts updates for calls it holds. c100 was not stored, so its end counts
  // as a new call and is dropped as well.
  Ev("tool", R"({"sessionUpdate":"tool_call_end","toolCallId":"c0"})");
  Ev("tool", R"({"sessionUpdate":"tool_call_end","toolCallId":"c100"})");
  const auto calls = store_.GetToolCalls("t").tool_calls;
  ASSERT_EQ(calls.size(), kMaxToolCalls);
  EXPECT_EQ(calls.front().status, "completed");
  // The newest call is the one refused; the oldest is not pushed out to make room.
  EXPECT_EQ(calls.back().tool_call_id, "c99");
}

TEST_F(EventStoreTest, TurnOutcome) {
  // A foreign or absent turnId is accepted, while a turnId that is not text rejects the event.
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"turnId":"t1","outcome":"cancelled"})", "cancelled"},
      {R"({"turnId":"other turn","outcome":"max_tokens"})", "max_tokens"},
      {R"({"outcome":"done"})", "done"},
      {R"({"turnId":"t1","outcome":""})", "earlier"},
      {R"({"turnId":5,"outcome":"x"})", "earlier"},
      {R"({"outcome":{"a":1}})", "earlier"},
      {"garbage", "earlier"},
  };
  for (const auto& c : cases) {
    Store store;
    // The seeded value tells a refused event, which keeps "earlier", from one that wrongly cleared
    // the outcome.
    store.OnACPEvent("t", "turn_outcome", R"({"outcome":"earlier"})", "t1", "");
    store.OnACPEvent("t", "turn_outcome", c.data, "t1", "");
    EXPECT_EQ(store.GetOutcome("t"), c.want) << c.data;
  }
}

TEST_F(EventStoreTest, ExtractToolText) {
  // In the long array only "a", "b" and "c" count. The empty text, the content without text, the
  // image, the numeric text, the bare string and the null add nothing and do not stop the elements
  // after them.
  const struct {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {R"("plain \"text\"")", R"(plain "text")"},
      {"null", ""},
      {"42", ""},
      {R"({"text":"object"})", ""},
      {"[", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},)"
       R"({"type":"content","content":{"type":"text","text":"b"}},)"
       R"({"type":"content","content":{}},{"type":"content"},{"type":"image","text":"no"},)"
       R"({"type":"text","text":1},"skipped",null,{"type":"text","text":"c"}])",
       "abc"},
      {R"([{"type":"content","content":"not an object"},{"type":"text","text":"d"}])", "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractToolText(c.raw), c.want) << c.raw;
}

TEST_F(EventStoreTest, Times) {
  EXPECT_EQ(UnixMilliToRFC(1), "1970-01-01T00:00:00.001Z");
  // Whole seconds print without a fraction, and 120 ms prints as .12 with its trailing zero
  // dropped.
  EXPECT_EQ(UnixMilliToRFC(1700000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(UnixMilliToRFC(1700000000120), "2023-11-14T22:13:20.12Z");
  // Zero and negative times stand for now, so these are parsed back and compared with the clock,
  // allowing five seconds for a slow run.
  for (const std::string& now : {NowRFC(), UnixMilliToRFC(0), UnixMilliToRFC(-5)}) {
    ASSERT_EQ(now.back(), 'Z') << now;
    const auto parsed = common::ParseRfc3339(now);
    ASSERT_TRUE(parsed) << now;
    EXPECT_LT(std::chrono::abs(common::Now() - parsed->time), std::chrono::seconds(5)) << now;
  }
}

TEST_F(EventStoreTest, BootstrapSeedsOnlyAnUnknownRound) {
  // Without a turn id nothing is seeded, yet the topic counts as bootstrapped afterwards.
  EXPECT_FALSE(store_.Bootstrap("t", "", "q", true, {Item("text", "x")}));
  EXPECT_TRUE(store_.IsBootstrapped("t"));
  EXPECT_TRUE(store_.GetOutput("t").blocks.empty());

  // Two texts around a tool call and an unknown kind show that order is kept, that "image" is
  // skipped, and that each kind goes to its own list.
  const std::vector<HistoryItem> items = {
      Item("thinking", "hmm", 1700000000000),
      Item("text", "one", 1700000000500),
      Item("image", "skipped", 1),
      {"tool", "", 1700000001000, "c1", "Run", "execute", "done", "ls", "a.txt"},
      Item("text", "two", 1700000002000),
  };
  EXPECT_TRUE(store_.Bootstrap("b", "turn-9", "the question", true, items));
  const auto out = store_.GetOutput("b");
  EXPECT_EQ(Texts(out), (Lines{"one|completed", "two|completed"}));
  // 1700000000500 ms is half a second past 22:13:20, so the item's own time is used and not the
  // time of seeding.
  EXPECT_EQ(out.blocks.front().created_at, "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(out.turn_id, "turn-9");
  EXPECT_TRUE(out.done);
  EXPECT_FALSE(out.partial);
  EXPECT_EQ(Texts(store_.GetThinking("b")), (Lines{"hmm|completed"}));
  // The status "done" comes through unchanged: history items are stored as they are and do not
  // pass through the status mapping for live updates.
  EXPECT_EQ(common::DumpCompact(ToolCallsResult(store_.GetToolCalls("b"))),
            R"({"tool_calls":[{"tool_call_id":"c1","title":"Run","kind":"execute",)"
            R"("status":"done","raw_input":"ls","raw_output":"a.txt",)"
            R"("created_at":"2023-11-14T22:13:21Z","updated_at":"2023-11-14T22:13:21Z"}],)"
            R"("turn_id":"turn-9","done":true,"partial":false})");
  // The item id is made from the turn id, "user-" plus "turn-9".
  EXPECT_EQ(common::DumpCompact(UserMessageResult(store_.GetUserMessage("b"))),
            R"({"text":"the question","item_id":"user-turn-9","turn_id":"turn-9",)"
            R"("done":true,"partial":false})");
  // Nothing is open after seeding: the next chunk starts its own block.
  store_.OnACPEvent("b", "delta", "three", "", "");
  EXPECT_EQ(store_.GetOutput("b").blocks.size(), 3u);

  // A round that already has a turn is never seeded over.
  store_.OnACPEvent("c", "delta", "live", "turn-1", "");
  EXPECT_FALSE(store_.Bootstrap("c", "turn-0", "old", true, items));
  EXPECT_EQ(Texts(store_.GetOutput("c")), (Lines{"live|in_progress"}));
  // The refused seeding changes nothing but the bootstrapped flag, so partial keeps its starting
  // value.
  EXPECT_TRUE(store_.GetOutput("c").partial);
  EXPECT_TRUE(store_.IsBootstrapped("c"));

  // No question: no user message.
  EXPECT_TRUE(store_.Bootstrap("d", "turn-2", "", false, {}));
  // The made-up id goes together with the question; without one both stay empty.
  EXPECT_EQ(store_.GetUserMessage("d").item_id, "");
  EXPECT_FALSE(store_.GetUserMessage("d").done);
}

TEST_F(EventStoreTest, MarkNewRoundAndBootstrapFlags) {
  store_.MarkBootstrapped("m");
  EXPECT_TRUE(store_.IsBootstrapped("m"));
  EXPECT_TRUE(store_.GetOutput("m").partial);  // marking alone changes nothing else

  // Fills the text, message, end and outcome of t1, so the checks below show that the new round
  // drops them.
  Ev("delta", "old", "t1");
  Ev("user_msg", "old q", "t1", "u1");
  Ev("prompt_done", "", "t1");
  Ev("turn_outcome", R"({"outcome":"end_turn"})", "t1");
  store_.MarkNewRound("t", "t2");
  auto out = store_.GetOutput("t");
  EXPECT_TRUE(out.blocks.empty());
  EXPECT_EQ(out.turn_id, "t2");
  EXPECT_FALSE(out.done);
  // The send itself starts this round, so its beginning is known and it is not partial.
  EXPECT_FALSE(out.partial);
  EXPECT_EQ(store_.GetUserMessage("t").text, "");
  EXPECT_EQ(store_.GetOutcome("t"), "");
  EXPECT_TRUE(store_.IsBootstrapped("t"));

  store_.MarkNewRound("e", "");
  // A round without a turn id does not count as bootstrapped, though it is no longer partial.
  EXPECT_FALSE(store_.IsBootstrapped("e"));
  EXPECT_FALSE(store_.GetOutput("e").partial);
}

// A fast turn: its events arrive before the send reply tells the turn id.
TEST_F(EventStoreTest, MarkNewRoundKeepsEventsThatCameFirst) {
  Ev("delta", "previous", "t1");
  Ev("prompt_done", "", "t1");
  // This event names t2 first and clears t1, so "previous" is gone before MarkNewRound runs.
  Ev("user_msg", "q", "t2", "u2");
  Ev("delta", "fast answer", "t2");
  Ev("prompt_done", "", "t2");
  // The turn already matches, so this call must not clear the answer or the done flag.
  store_.MarkNewRound("t", "t2");
  const auto out = store_.GetOutput("t");
  EXPECT_EQ(Texts(out), (Lines{"fast answer|completed"}));
  EXPECT_EQ(out.turn_id, "t2");
  EXPECT_TRUE(out.done);
  EXPECT_FALSE(out.partial);
  EXPECT_EQ(store_.GetUserMessage("t").text, "q");
  EXPECT_TRUE(store_.IsBootstrapped("t"));

  // Still running when the reply lands: not done, and it goes on in the same block.
  Ev("delta", "slow", "t3");
  // Keeping the round includes its open block; a clear here would leave just "er".
  store_.MarkNewRound("t", "t3");
  Ev("delta", "er", "t3");
  EXPECT_EQ(Texts(store_.GetOutput("t")), (Lines{"slower|in_progress"}));
  EXPECT_FALSE(store_.GetOutput("t").done);
}

TEST_F(EventStoreTest, InvalidateAllResetsEveryKnownTopic) {
  // The three topics become known in different ways: by events, by seeding and by a bare mark. One
  // has no turn id and no content, and its flag must be reset too.
  Ev("delta", "a", "t1");
  Ev("prompt_done", "", "t1");
  store_.Bootstrap("b", "turn", "q", true, {Item("text", "x")});
  store_.MarkBootstrapped("c");
  store_.InvalidateAll();
  for (const char* id : {"t", "b", "c"}) {
    // After the reset a topic reads exactly like one that was never seen.
    EXPECT_EQ(common::DumpCompact(BlocksResult(store_.GetOutput(id))),
              R"({"blocks":[],"turn_id":"","done":false,"partial":true})")
        << id;
    EXPECT_FALSE(store_.IsBootstrapped(id)) << id;
    EXPECT_EQ(store_.GetUserMessage(id).text, "") << id;
  }
}

TEST_F(EventStoreTest, ConcurrentEventsReadsAndNewRounds) {
  constexpr int kEvents = 3000;
  {
    // The threads join when this block ends, so the checks after it see the final state without
    // racing.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kEvents; ++i) {
        // Two topics shared by all threads make writers and readers meet on the same entries.
        const std::string topic = i % 2 ? "a" : "b";
        store_.OnACPEvent(topic, i % 3 ? "delta" : "thinking", "x", "w", "");
        // The parity of i picks the topic and 150 is even, so a topic meets 75 different ids and
        // later events update calls as well as add them. The empty turn id puts them in whatever
        // round is current.
        store_.OnACPEvent(
            topic, "tool",
            R"({"sessionUpdate":"tool_call","toolCallId":"c)" + std::to_string(i % 150) + R"("})",
            "", "");
        // Resets while the readers hold entries they have already looked up, which stay valid
        // through their shared pointers.
        if (i % 500 == 0) store_.InvalidateAll();
      }
      // The last write to "a": resets come from this same thread and the readers start rounds on
      // "b" alone. The new turn id clears what the loop left, so the result does not depend on
      // timing.
      store_.OnACPEvent("a", "delta", "last", "final", "");
    });
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, r] {
        for (int i = 0; i < kEvents / 4; ++i) {
          const std::string topic = i % 2 ? "a" : "b";
          // The limit must hold in every snapshot, not just at the end.
          EXPECT_LE(store_.GetToolCalls(topic).tool_calls.size(), kMaxToolCalls);
          (void)store_.GetOutput(topic);
          (void)store_.GetThinking(topic);
          (void)store_.IsBootstrapped(topic);
          // One reader also starts rounds, so "b" has a second writer whose turn ids compete with
          // "w".
          if (r == 1 && i % 100 == 0) store_.MarkNewRound("b", "turn" + std::to_string(i));
        }
      });
    }
  }
  const auto out = store_.GetOutput("a");
  EXPECT_EQ(out.turn_id, "final");
  EXPECT_EQ(Texts(out), (Lines{"last|in_progress"}));
}

}  // namespace
}  // namespace pcli::eventstore
