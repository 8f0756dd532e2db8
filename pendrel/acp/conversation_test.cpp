/*
 * Feeds agent events into a Conversation and checks the live items it builds, the records it
 * stores and the JSON form of its items. The fixture gives each test its own work folder, store
 * and conversation; Item and ItemIDs read the live state, while StoredTurns reads the files back.
 * Tests usually open a turn first, because item ids are built from the turn id, the kind and a
 * counter per kind, and comparing id lists checks grouping and order in one step. Turn id parsing
 * and the JSON keys are tested without a conversation.
 */
#include "pendrel/acp/conversation.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/acp/stored_turns_test.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;

// The log check below expects the shortened form "topic-co", the first eight characters.
constexpr const char* kTopic = "topic-conv-0001";

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pendrel-conv-XXXXXX").string();
    // The template has to end in six X characters, which mkdtemp replaces with a unique suffix.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    store_ = std::make_shared<ChatStore>();
    conv_ = NewConversation();
  }
  void TearDown() override {
    conv_.reset();
    fs::remove_all(work_);
  }

  // Each call gives a conversation with no live items, but on the same topic and store, so tests
  // that build several share their stored records.
  std::shared_ptr<Conversation> NewConversation() {
    return std::make_shared<Conversation>(pendrel::test::SharedExecutor(), kTopic, work_.string(),
                                          store_);
  }

  // Every turn in the topic's day files, as written.
  std::vector<common::Json> StoredTurns() const {
    return testing_files::StoredTurnJson(work_, kTopic);
  }

  // Returns a copy as of this moment; ask again after each event instead of holding on to the
  // result.
  std::optional<ConversationItem> Item(const std::string& id) const {
    for (auto& it : conv_->GetItems()) {
      if (it.ID == id) return it;
    }
    return std::nullopt;
  }

  // Ids in display order, including the user's question and any restored messages or hints.
  std::vector<std::string> ItemIDs() const {
    std::vector<std::string> ids;
    for (auto& it : conv_->GetItems()) ids.push_back(it.ID);
    return ids;
  }

  fs::path work_;
  std::shared_ptr<ChatStore> store_;
  std::shared_ptr<Conversation> conv_;
};

using Ids = std::vector<std::string>;

// Text of the same kind is appended to the open segment, and a change of kind closes it and opens
// a new one. So "a", "b", thinking "t", "c" gives T.res.1 with "ab", T.think.1 and T.res.2. Each
// kind has its own counter, which is why the second answer segment is number 2 although it is the
// third piece of output.
TEST_F(ConversationTest, AnswerAndThinkingSegmentsInterleave) {
  conv_->StartTurn("T", "q", "m", "local");
  conv_->HandleDelta("a");
  conv_->HandleDelta("b");
  EXPECT_EQ(conv_->GetEventItemID(EventKind::kDelta), "T.res.1");
  conv_->HandleThinking("t");
  EXPECT_EQ(conv_->GetEventItemID(EventKind::kThinking), "T.think.1");
  conv_->HandleDelta("c");
  EXPECT_EQ(ItemIDs(), (Ids{"user-T", "T.res.1", "T.think.1", "T.res.2"}));
  EXPECT_EQ(Item("T.res.1")->Content, "ab");
  EXPECT_TRUE(Item("T.res.1")->Done);
  EXPECT_TRUE(Item("T.think.1")->Done);
  EXPECT_FALSE(Item("T.res.2")->Done);
  // The text "c" closed the thinking segment, so there is no open item for that kind; the empty
  // string stands for none.
  EXPECT_EQ(conv_->GetEventItemID(EventKind::kThinking), "");
  EXPECT_EQ(conv_->GetEventItemID(EventKind::kTool), "");

  // A tool call closes the open answer; later text starts a new segment.
  conv_->HandleToolUpdate(R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read"})");
  EXPECT_TRUE(Item("T.res.2")->Done);
  conv_->HandleDelta("d");
  EXPECT_EQ(ItemIDs(), (Ids{"user-T", "T.res.1", "T.think.1", "T.res.2", "T.tool.1", "T.res.3"}));
  EXPECT_EQ(conv_->GetToolItemID("c1"), "T.tool.1");
  // Empty and unknown call ids give an empty string, not an error.
  EXPECT_EQ(conv_->GetToolItemID(""), "");
  EXPECT_EQ(conv_->GetToolItemID("nope"), "");
}

// One row of the tool table: the payloads to feed in order, then the state the single tool item
// must end in.
struct ToolCase {
  const char* name;
  std::vector<const char*> updates;
  const char* status;
  const char* output;
  // Text from a failed call ends up here and output stays empty.
  const char* error;
  bool done;
  const char* tool;
  const char* input;  // JSON text of the input, nullptr when absent
};

// Covers how agent payloads map to the shown tool. in_progress becomes running and failed becomes
// error, while an unknown update type leaves the status alone. The name comes from kind, else from
// title, else it is "tool".
TEST_F(ConversationTest, ToolUpdates) {
  const char* start = R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute",)"
                      R"("title":"ls","status":"in_progress","rawInput":{"cmd":"ls"}})";
  // Result text is taken from content or rawOutput. A content list joins its text parts with
  // newlines and skips the diff, giving "out\nmore". A rawOutput object with stdout yields that
  // text; another object is printed with sorted keys and two-space indent. A null rawInput becomes
  // an empty string. In done_stays_done the late in_progress sets the status back to running, but
  // the item remains done.
  const ToolCase cases[] = {
      {"start_in_progress", {start}, "running", "", "", false, "execute", R"({"cmd":"ls"})"},
      {"completed_content_list",
       {start, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",)"
               R"("content":[{"type":"content","content":{"type":"text","text":"out"}},)"
               R"({"type":"diff","path":"x"},{"type":"text","text":"more"}]})"},
       "completed",
       "out\nmore",
       "",
       true,
       "execute",
       R"({"cmd":"ls"})"},
      {"failed_raw_stdout",
       {start, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed",)"
               R"("rawOutput":{"exit":1,"stdout":"boom"}})"},
       "error",
       "",
       "boom",
       true,
       "execute",
       R"({"cmd":"ls"})"},
      {"raw_output_object_sorted",
       {start, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",)"
               R"("rawOutput":{"b":1,"a":{"d":"<&>","c":3}}})"},
       "completed",
       "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": \"<&>\"\n  },\n  \"b\": 1\n}",
       "",
       true,
       "execute",
       R"({"cmd":"ls"})"},
      {"tool_call_failed_by_call_id",
       {R"({"sessionUpdate":"tool_call","callId":"c1","status":"failed","rawInput":null})"},
       "error",
       "",
       "",
       true,
       "tool",
       R"("")"},
      {"start_then_update_without_status",
       {R"({"sessionUpdate":"tool_call_start","toolCallId":"c1","title":"Read","rawInput":"a.txt"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","content":"partial"})"},
       "running",
       "partial",
       "",
       false,
       "Read",
       R"("a.txt")"},
      {"unknown_update_keeps_status",
       {start, R"({"sessionUpdate":"other","toolCallId":"c1","status":"completed"})"},
       "running",
       "",
       "",
       false,
       "execute",
       R"({"cmd":"ls"})"},
      {"done_stays_done",
       {start, R"({"sessionUpdate":"tool_call_end","toolCallId":"c1","status":"completed"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})"},
       "running",
       "",
       "",
       true,
       "execute",
       R"({"cmd":"ls"})"},
  };
  for (const auto& c : cases) {
    // A fresh conversation per row, so the tool is always T.tool.1 and sits second, right after
    // the question.
    auto conv = NewConversation();
    conv->StartTurn("T", "q", "", "");
    for (const char* u : c.updates) conv->HandleToolUpdate(u);
    auto items = conv->GetItems();
    // Has to stop the test here on a mismatch, because items[1] is read next.
    ASSERT_EQ(items.size(), 2u) << c.name;
    const auto& item = items[1];
    ASSERT_TRUE(item.Tool) << c.name;
    EXPECT_EQ(item.ID, "T.tool.1") << c.name;
    EXPECT_EQ(item.Tool->ID, "c1") << c.name;
    EXPECT_EQ(item.Tool->Status, c.status) << c.name;
    EXPECT_EQ(item.Tool->Output, c.output) << c.name;
    EXPECT_EQ(item.Tool->Error, c.error) << c.name;
    EXPECT_EQ(item.Done, c.done) << c.name;
    EXPECT_EQ(item.Tool->Tool, c.tool) << c.name;
    // Both sides use the same marker for a missing input, so absent and empty remain different
    // results.
    EXPECT_EQ(item.Tool->Input ? item.Tool->Input->dump() : "<absent>",
              c.input ? c.input : "<absent>")
        << c.name;
  }
}

// Each payload is dropped whole: not JSON, not an object, no call id, and a title that is a
// number. The last one has a valid id, yet a single field of the wrong type is enough to keep the
// tool from appearing.
TEST_F(ConversationTest, IgnoredToolPayloads) {
  conv_->StartTurn("T", "q", "", "");
  for (const char* p : {"not json", "[1]", R"({"sessionUpdate":"tool_call"})",
                        R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":5})"}) {
    conv_->HandleToolUpdate(p);
  }
  EXPECT_EQ(ItemIDs(), (Ids{"user-T"}));
}

// Agents number tool calls per turn: the second turn's "call_1" is a new tool of its own.
TEST_F(ConversationTest, ToolCallIdReusedInNextTurn) {
  const std::string start = R"({"sessionUpdate":"tool_call","toolCallId":"call_1","kind":"read"})";
  const std::string done =
      R"({"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","content":"%s"})";
  for (const char* turn : {"A", "B"}) {
    conv_->StartTurn(turn, std::string("q") + turn, "", "");
    conv_->HandleToolUpdate(start);
    std::string update = done;
    update.replace(update.find("%s"), 2, std::string("out ") + turn);
    conv_->HandleToolUpdate(update);
    // The lookup finds the running turn's tool, although turn A has an item with the same call id.
    EXPECT_EQ(conv_->GetToolItemID("call_1"), std::string(turn) + ".tool.1");
    conv_->HandlePromptDone(R"({"stopReason":"end_turn"})");
  }
  ASSERT_TRUE(Item("A.tool.1") && Item("B.tool.1"));
  EXPECT_EQ(Item("A.tool.1")->Tool->Output, "out A");
  EXPECT_EQ(Item("B.tool.1")->Tool->Output, "out B");
  // If B's updates had been merged into A's tool, or A's tool copied into B, the counts here would
  // not both be one.
  for (auto& t : StoredTurns()) EXPECT_EQ(t["toolCalls"].size(), 1u) << t;
}

// Output after the prompt end is credited to the turn that just ended, so its id is current again,
// but the conversation does not become busy. Code that waits for an idle conversation must ask
// IsBusy, not whether there is a current turn id.
TEST_F(ConversationTest, LateOutputReopensLastTurn) {
  test::CapturedLog log(work_ / "log.txt");
  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("a");
  conv_->HandlePromptDone(R"({"stopReason":"end_turn"})");
  EXPECT_FALSE(conv_->IsBusy());
  EXPECT_EQ(conv_->GetCurrentTurnID(), "");
  EXPECT_EQ(conv_->GetCurrentTurnItems(), std::nullopt);

  conv_->HandleDelta("late");
  EXPECT_FALSE(conv_->IsBusy());
  EXPECT_EQ(conv_->GetCurrentTurnID(), "T");
  // The first answer was closed at prompt end, so the late text gets its own segment and is not
  // appended to "a".
  EXPECT_EQ(ItemIDs(), (Ids{"user-T", "T.res.1", "T.res.2"}));
  auto current = conv_->GetCurrentTurnItems();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->size(), 3u);
  EXPECT_NE(
      log.Text().find("[acp:topic-co][fix-tailreopen] prompt_done 后 agent 续吐 → 为归属重开轮 T，"
                      "但不算 busy（队列/手工发送不受阻）"),
      std::string::npos)
      << log.Text();
}

// Without a turn the id prefix is empty, giving ".res.1" and ".think.1". Thinking still closes the
// answer before it, and HandleMessageEnd closes whatever is left open.
TEST_F(ConversationTest, ItemsOutsideAnyTurn) {
  conv_->HandleDelta("x");
  conv_->HandleThinking("y");
  EXPECT_EQ(ItemIDs(), (Ids{".res.1", ".think.1"}));
  EXPECT_EQ(Item(".res.1")->TurnID, "");
  EXPECT_TRUE(Item(".res.1")->Done);
  EXPECT_EQ(conv_->GetEventItemID(EventKind::kThinking), ".think.1");
  conv_->HandleMessageEnd();
  for (auto& it : conv_->GetItems()) EXPECT_TRUE(it.Done) << it.ID;
}

// Usage is attached to an answer item, so with nothing but thinking present it is dropped. A
// second report replaces the first: the result is 4, 5, 9 and not the sums 5, 7, 12. Payloads
// without usage or with a wrong type leave the last good values in place.
TEST_F(ConversationTest, Usage) {
  conv_->HandleThinking("t");
  conv_->HandleUsage(R"({"usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3}})");
  for (auto& it : conv_->GetItems()) EXPECT_FALSE(it.Usage) << it.ID;

  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("a");
  conv_->HandleUsage(R"({"usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3}})");
  conv_->HandleUsage(R"({"usage":{"inputTokens":4,"outputTokens":5,"totalTokens":9}})");
  conv_->HandleUsage(R"({"other":1})");
  conv_->HandleUsage(R"({"usage":{"inputTokens":"x"}})");
  EXPECT_EQ(Item("T.res.1")->Usage, (ChatUsage{4, 5, 9}));
}

// Replayed history must not show a message twice. "hello" equals the question of the open turn and
// is skipped, and the repeated "older" is added once. The interruption marker becomes an assistant
// hint, so three items remain: the question, "older" and the hint. Restored items have no turn id
// even though T is open.
TEST_F(ConversationTest, ReplayedUserMessages) {
  conv_->StartTurn("T", "hello", "", "");
  conv_->HandleUserMessage("hello");
  conv_->HandleUserMessage("older");
  conv_->HandleUserMessage("older");
  conv_->HandleUserMessage("[Request interrupted by user]");
  auto items = conv_->GetItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[1].ID.starts_with("user-restore-"));
  EXPECT_EQ(items[1].Content, "older");
  EXPECT_EQ(items[1].TurnID, "");
  EXPECT_TRUE(items[1].Done);
  EXPECT_TRUE(items[2].ID.starts_with("hint-"));
  EXPECT_EQ(items[2].Type, "assistant");
  EXPECT_EQ(items[2].Content, "*(上次请求已中断)*");
  EXPECT_EQ(items[2].TurnID, "");
  EXPECT_EQ(conv_->LastAssistantMessage().first, "*(上次请求已中断)*");
}

// The stamp is the number after the first dash; a leading plus and a further "-2" are accepted,
// while an empty prefix is not. Anything else falls back to the current time, including numbers
// that are too small or overflow. Read as nanoseconds, 1700000000123 would be about 28 minutes
// after the epoch, so it is not taken as a stamp.
TEST(ConversationTurnIDTime, ParsesNanosecondStamps) {
  constexpr std::int64_t kNanos = 1'700'000'000'123'456'789;
  const std::pair<const char*, bool> cases[] = {
      {"timer-1700000000123456789", true},
      {"turn-1700000000123456789-2", true},
      {"turn-+1700000000123456789", true},
      {"turn-1700000000123", false},
      {"turn-1000000000000000", false},
      {"turn-", false},
      {"-1700000000123456789", false},
      {"plain", false},
      {"turn-abc", false},
      {"turn-99999999999999999999999", false},
  };
  for (const auto& [id, is_stamp] : cases) {
    // Taken before parsing, so a fallback to the current time can never be earlier, while a
    // wrongly accepted small number would be.
    auto before = common::Now();
    auto t = parseTurnIDTime(id);
    if (is_stamp) {
      EXPECT_EQ(common::UnixNanos(t.time), kNanos) << id;
    } else {
      EXPECT_GE(t.time, before) << id;
    }
    // On both paths the offset is that of the local zone at the returned instant, which can differ
    // from today's offset under daylight saving.
    EXPECT_EQ(t.offset_seconds, common::ToLocal(t.time).offset_seconds) << id;
  }
}

// The record is on disk when StartTurn returns, so the question is kept even if no output ever
// follows. It has no outcome and no items key yet.
TEST_F(ConversationTest, StartTurnWritesQuestionOnlyRecord) {
  conv_->StartTurn("turn-1", "fix it", "model-a", "local");
  EXPECT_TRUE(conv_->IsBusy());
  auto turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["id"], "turn-1");
  EXPECT_EQ(turns[0]["question"], "fix it");
  EXPECT_TRUE(turns[0]["responses"].is_null());
  EXPECT_TRUE(turns[0]["toolCalls"].is_null());
  EXPECT_FALSE(turns[0].contains("outcome"));
  EXPECT_FALSE(turns[0].contains("items"));
  EXPECT_EQ(turns[0]["modelId"], "model-a");
  EXPECT_EQ(turns[0]["source"], "local");
}

// Starting a turn while another is open keeps the old turn's items on screen but does not save its
// output.
TEST_F(ConversationTest, StartTurnReplacesOpenTurn) {
  conv_->StartTurn("T1", "a", "", "");
  conv_->HandleDelta("x");
  conv_->StartTurn("T2", "b", "", "");
  conv_->HandleDelta("y");
  EXPECT_EQ(ItemIDs(), (Ids{"user-T1", "T1.res.1", "user-T2", "T2.res.1"}));
  EXPECT_EQ(Item("T1.res.1")->TurnID, "T1");
  EXPECT_EQ(conv_->GetCurrentTurnID(), "T2");
  // T1 never reached an end and T2 has not yet, so both records still hold nothing but the
  // question.
  for (auto& t : StoredTurns()) EXPECT_TRUE(t["responses"].is_null()) << t["id"];
}

// An abort acts only when the id matches the open turn. It then removes that turn's live items and
// leaves restored ones, which have no turn id.
TEST_F(ConversationTest, AbortTurn) {
  conv_->HandleUserMessage("restored");
  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("x");
  conv_->AbortTurn("other");
  EXPECT_EQ(conv_->GetCurrentTurnID(), "T");
  EXPECT_EQ(conv_->GetItems().size(), 3u);
  conv_->AbortTurn("T");
  EXPECT_FALSE(conv_->IsBusy());
  auto items = conv_->GetItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Content, "restored");
  // The record written by StartTurn is not deleted by the abort.
  EXPECT_EQ(StoredTurns().size(), 1u);
}

// Compares the dumped text, so key names, key order and left-out fields are all fixed. id, type,
// content and done are written even when empty or false; the other keys appear only when set, as
// with the tool's missing output here.
TEST(ConversationJson, ItemKeys) {
  ConversationItem bare{.ID = "x", .Type = "user"};
  EXPECT_EQ(common::Json(bare).dump(), R"({"id":"x","type":"user","content":"","done":false})");
  ConversationItem full{.ID = "T.tool.1",
                        .Type = "tool",
                        .Done = true,
                        .TurnID = "T",
                        .Tool = ConvToolInfo{.ID = "c1",
                                             .Tool = "execute",
                                             .Status = "completed",
                                             .Input = common::Json{{"cmd", "ls"}},
                                             .Error = "e"},
                        .Usage = ChatUsage{1, 2, 3},
                        .Timestamp = 5,
                        .DurationMS = 6,
                        .Outcome = "complete_ack"};
  EXPECT_EQ(common::Json(full).dump(),
            R"({"id":"T.tool.1","type":"tool","content":"","done":true,"turnId":"T",)"
            R"("tool":{"id":"c1","tool":"execute","status":"completed","input":{"cmd":"ls"},)"
            R"("error":"e"},"usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3},)"
            R"("timestamp":5,"durationMs":6,"outcome":"complete_ack"})");
}

TEST_F(ConversationTest, InvalidUtf8NeverBreaksWrites) {
  conv_->StartTurn("T", "q\xff", "", "");
  conv_->HandleDelta("a\xfe");
  // An ordinary literal, because a raw string would keep \xff as four plain characters instead of
  // one invalid byte.
  conv_->HandleToolUpdate("{\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"c\xff\"}");
  conv_->HandlePromptDone(R"({"stopReason":"end_turn"})");
  auto turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["question"], "q\uFFFD");
  EXPECT_EQ(turns[0]["responses"][0]["content"], "a\uFFFD");
  // The live items have to survive dumping as well, not just the stored record.
  common::Json items = conv_->GetItems();
  EXPECT_NE(common::DumpCompact(items).find("a\uFFFD"), std::string::npos);
}

}  // namespace
}  // namespace pendrel::acp
