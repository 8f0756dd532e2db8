/*
 * Drives Conversation objects through whole turns and compares three results: the live items, the
 * turn records stored under a temporary work folder, and the outcomes handed to a notifier. The
 * fixture builds its conversations over one executor and one ChatStore, and their notifier appends
 * to a Recorder that tests poll, since a call may land after the event that caused it has
 * returned. A typical test calls StartTurn, feeds text, thinking or tool updates, ends the turn by
 * prompt end, cancel or flush, and then reads the record back. Tests that expect no further call
 * must sleep past the timer delay before they look.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/stored_turns_test.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Call = std::pair<std::string, std::string>;  // turn id, outcome

// Log lines checked below carry just the first eight characters, "topic-pe", so a change to the
// start of this id breaks those checks.
constexpr const char* kTopic = "topic-persist-01";
constexpr const char* kEndTurn = R"({"stopReason":"end_turn"})";
// Must stay well below kSettle: a 50 ms timer comes due inside a 300 ms wait, so a call that
// should not happen would be seen.
constexpr auto kTimerDelay = 50ms;
constexpr auto kSettle = 300ms;  // long enough for a notifier or timer that would run

// Collects notifier calls; shared with the notifier tasks, which may outlive a test body.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;

  // Polls every 5 ms until at least n calls are in, then returns a copy. On timeout it returns
  // what it has instead of failing, so callers must check the size themselves. With n = 0 it
  // returns at once, which makes it a plain snapshot and no proof that nothing more will come.
  std::vector<Call> WaitFor(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // Held for the check and the copy only; the notifier needs this lock to append while the
        // loop sleeps.
        std::lock_guard lock(mu);
        if (calls.size() >= n) return calls;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu);
    return calls;
  }
};

class ConversationPersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pendrel-persist-XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, hence the mutable data() of a
    // local string. work_ is set after success, so it never holds the unexpanded template.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    store_ = std::make_shared<ChatStore>();
    conv_ = NewConversation(kTopic);
  }
  void TearDown() override {
    // The fixture lets go of its conversation before the folder that conversation writes to is
    // deleted.
    conv_.reset();
    fs::remove_all(work_);
  }

  // Conversations made here share the store and the work folder, so the topic is what keeps their
  // records apart. Each one reports to whatever rec_ points to at this moment; replacing rec_
  // later does not redirect it.
  std::shared_ptr<Conversation> NewConversation(const std::string& topic) {
    auto conv = std::make_shared<Conversation>(pendrel::test::SharedExecutor(), topic,
                                               work_.string(), store_);
    // Captures the shared pointer instead of this, so a late call still has a live Recorder after
    // the fixture is gone.
    conv->SetOutcomeNotifier([rec = rec_](const std::string& turn, const std::string& outcome) {
      std::lock_guard lock(rec->mu);
      rec->calls.emplace_back(turn, outcome);
    });
    conv->SetTruncationDelayForTesting(kTimerDelay);
    return conv;
  }

  std::vector<common::Json> StoredTurns(const std::string& topic = kTopic) const {
    return testing_files::StoredTurnJson(work_, topic);
  }

  // Looks in kTopic alone and gives JSON null when no record has the id. Tests that use their own
  // topic go through StoredTurns(topic).
  common::Json StoredTurn(const std::string& id) const {
    for (auto& t : StoredTurns()) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }

  // A regular file where the chat folder's parent must be makes every write fail.
  fs::path BlockWrites() const {
    fs::path blocker = work_ / ".pendrel" / "chat";
    test::WriteText(blocker, "not a folder");
    // Handed back so that a test can remove the blocker and let a later write succeed.
    return blocker;
  }

  fs::path work_;
  std::shared_ptr<ChatStore> store_;
  // Initialised with the fixture, so it exists before SetUp builds conv_. Tests that run several
  // conversations swap in a new one to keep their calls apart.
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Conversation> conv_;
};

// A turn that ends without an answer gets a hint item, worded after the error if the payload has
// one. A turn with an empty question gets no hint, so its user item stays last. A payload that is
// not an object counts as a normal end: "oops" gives the same hint and outcome as end_turn.
TEST_F(ConversationPersistTest, NoReplyHint) {
  struct Case {
    const char* name;
    const char* question;
    const char* payload;
    const char* hint;  // nullptr: no hint
    const char* outcome;
  } cases[] = {
      {"no_answer", "q", kEndTurn, "*(no response from agent)*", "complete_silent"},
      {"error_text", "q", R"({"error":"agent crashed"})", "*agent crashed*", "protocol_error"},
      {"not_an_object", "q", "oops", "*(no response from agent)*", "complete_silent"},
      {"empty_question", "", R"({"error":"x"})", nullptr, "protocol_error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The id takes the old value of n, and afterwards n is the number of ended turns, which is
    // what WaitFor needs below: the first case runs as T0 and waits for one call.
    const std::string turn = "T" + std::to_string(n++);
    conv_->StartTurn(turn, c.question, "", "");
    conv_->HandlePromptDone(c.payload);
    auto items = conv_->GetItems();
    const auto& last = items.back();
    if (c.hint) {
      EXPECT_TRUE(last.ID.starts_with("hint-")) << c.name;
      EXPECT_EQ(last.Content, c.hint) << c.name;
      EXPECT_EQ(last.TurnID, turn) << c.name;
    } else {
      EXPECT_EQ(last.ID, "user-" + turn) << c.name;
    }
    auto calls = rec_->WaitFor(n);
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(n)) << c.name;
    // The recorder is shared by all cases, so this looks for the pair anywhere in the list and
    // does not depend on arrival order.
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{turn, c.outcome}), calls.end()) << c.name;
    EXPECT_EQ(StoredTurn(turn)["outcome"], c.outcome) << c.name;
  }
}

// Both conversations use turn id "T" and the same recorder, so their calls differ in the outcome
// alone. The outcomes are therefore compared as a multiset, whichever conversation reports first.
TEST_F(ConversationPersistTest, FailedToolsWithAndWithoutQuestion) {
  const char* failed = R"({"sessionUpdate":"tool_call","toolCallId":"%s","status":"failed"})";
  for (auto [question, want] :
       {std::pair{"", "protocol_error"}, std::pair{"q", "complete_silent"}}) {
    auto conv = NewConversation(std::string("failed-") + question);
    conv->StartTurn("T", question, "", "");
    for (const char* id : {"a", "b"}) {
      // A fresh copy for each id, because the replacement overwrites the two-character
      // placeholder.
      std::string p = failed;
      conv->HandleToolUpdate(p.replace(p.find("%s"), 2, id));
    }
    conv->HandlePromptDone(kEndTurn);
  }
  auto calls = rec_->WaitFor(2);
  std::multiset<std::string> outcomes;
  for (auto& c : calls) outcomes.insert(c.second);
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"complete_silent", "protocol_error"}));
}

// A refusal does not change the tool for good; it decides how a tool still pending at prompt end
// is closed. Refused gives "failed", not refused gives "completed", and it makes no difference
// whether the refusal or the tool call came first. A final status from the agent wins: its
// "completed" stays, and its "failed" is shown as "error", which keeps it distinct from a refusal.
// Refusals for another id, or with a payload that is not an object, have no effect on c1.
TEST_F(ConversationPersistTest, RefusedToolSettlesFailed) {
  const std::string pending = R"({"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending"})";
  const std::string done = R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})";
  const std::string broke = R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed"})";
  const std::string refuse_c1 = R"({"toolCallId":"c1"})";
  const std::string refuse_c2 = R"({"toolCallId":"c2"})";
  struct Step {
    bool refusal;
    std::string payload;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* status;
  } cases[] = {
      {"refused_while_pending", {{false, pending}, {true, refuse_c1}}, "failed"},
      {"refusal_before_the_tool_call", {{true, refuse_c1}, {false, pending}}, "failed"},
      {"agent_completes_it_anyway", {{false, pending}, {true, refuse_c1}, {false, done}}, "completed"},
      {"agent_reports_failure", {{false, pending}, {true, refuse_c1}, {false, broke}}, "error"},
      {"another_tool_refused", {{false, pending}, {true, refuse_c2}}, "completed"},
      {"not_an_object", {{false, pending}, {true, "c1"}}, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the topic, which is why exactly one stored turn is expected per
    // case even though the turn id is always "T".
    auto conv = NewConversation(c.name);
    conv->StartTurn("T", "q", "", "");
    for (const Step& step : c.steps) {
      if (step.refusal) {
        conv->HandleToolRefused(step.payload);
      } else {
        conv->HandleToolUpdate(step.payload);
      }
    }
    conv->HandlePromptDone(kEndTurn);
    const auto items = conv->GetItems();
    // The first item is the user's question, so the tool has to be searched for.
    const auto tool = std::find_if(items.begin(), items.end(),
                                   [](const ConversationItem& it) { return it.Tool.has_value(); });
    ASSERT_NE(tool, items.end());
    EXPECT_EQ(tool->Tool->Status, c.status);
    const auto stored = testing_files::StoredTurnJson(work_, c.name);
    ASSERT_EQ(stored.size(), 1u);
    // The record holds the status twice, in toolCalls and again in items; both must agree with the
    // live item.
    EXPECT_EQ(stored[0]["toolCalls"][0]["status"], c.status);
    EXPECT_EQ(stored[0]["items"][0]["tool"]["status"], c.status);
  }
}

TEST_F(ConversationPersistTest, RefusalBelongsToItsOwnTurn) {
  const std::string pending = R"({"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending"})";
  conv_->HandleToolRefused(R"({"toolCallId":"c1"})");  // no open turn: nothing to refuse
  conv_->StartTurn("T0", "q", "", "");
  conv_->HandleToolUpdate(pending);
  conv_->HandleToolRefused(R"({"toolCallId":"c1"})");
  conv_->HandlePromptDone(kEndTurn);
  // Agents reuse call ids in every turn; the next turn's "c1" was never refused.
  conv_->StartTurn("T1", "q", "", "");
  conv_->HandleToolUpdate(pending);
  conv_->HandlePromptDone(kEndTurn);
  EXPECT_EQ(StoredTurn("T0")["toolCalls"][0]["status"], "failed");
  // A refusal carried over from T0 would turn this into "failed", since T1 used the same call id
  // and also ended with the tool pending.
  EXPECT_EQ(StoredTurn("T1")["toolCalls"][0]["status"], "completed");

  // An agent gone before it ended the turn: the flush settles the refused tool the same way.
  conv_->StartTurn("T2", "q", "", "");
  conv_->HandleToolUpdate(pending);
  conv_->HandleToolRefused(R"({"toolCallId":"c1"})");
  conv_->FlushPendingTurn();
  EXPECT_EQ(StoredTurn("T2")["toolCalls"][0]["status"], "failed");
}

// The hint and the user's question are part of the live items but not of the stored record. Here
// the record has null responses and a single item, the tool, although the conversation also shows
// the question and the hint.
TEST_F(ConversationPersistTest, RecordLeavesOutPromptAndHints) {
  conv_->StartTurn("T", "q", "m", "local");
  conv_->HandleToolUpdate(R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read",)"
                          R"("status":"in_progress","rawInput":{"path":"a"}})");
  conv_->HandlePromptDone(kEndTurn);
  auto t = StoredTurn("T");
  EXPECT_TRUE(t["responses"].is_null()) << t;
  ASSERT_EQ(t["toolCalls"].size(), 1u) << t;
  EXPECT_EQ(t["toolCalls"][0]["status"], "completed");  // closed at prompt end
  // An object passed as rawInput is stored as its compact JSON text, not as a nested object.
  EXPECT_EQ(t["toolCalls"][0]["input"], R"({"path":"a"})");
  EXPECT_EQ(t["items"].size(), 1u);
  EXPECT_EQ(t["modelId"], "m");

  // Re-opened by late thinking, the live view shows the hint as a text response.
  conv_->HandleThinking("late");
  auto live = conv_->GetCurrentTurn();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Responses.size(), 2u);
  EXPECT_EQ(live->Responses[0].Type, "text");
  EXPECT_EQ(live->Responses[0].Content, "*(no response from agent)*");
  EXPECT_EQ(live->Responses[1].Type, "thinking");
  // The turn has already ended once, yet the live view of the re-opened turn carries no outcome.
  EXPECT_EQ(live->Outcome, "");
}

// A failed save must not lose the turn or hold up the conversation. The outcome is still notified
// and the conversation stops being busy, while the turn is kept for a retry. A later
// FlushPendingTurn then writes question, answer and outcome together. The closing question mark in
// "Which one?" makes the outcome awaiting_input.
TEST_F(ConversationPersistTest, FailedWriteIsRetriedWithItsOutcome) {
  test::CapturedLog log(work_ / "log.txt");
  fs::path blocker = BlockWrites();
  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("Which one?");
  conv_->HandlePromptDone(kEndTurn);
  EXPECT_EQ(rec_->WaitFor(1), (std::vector<Call>{{"T", "awaiting_input"}}));
  // Matched up to the colon only, because the error text after it depends on the system.
  EXPECT_NE(log.Text().find("[acp] upsert turn T failed: "), std::string::npos);
  EXPECT_NE(log.Text().find("[acp] StartTurn upsert user-only turn T failed: "), std::string::npos);
  EXPECT_NE(log.Text().find("[acp] save turn T failed: "), std::string::npos);
  EXPECT_FALSE(conv_->IsBusy());

  conv_->FlushPendingTurn();  // still failing: the entry stays
  EXPECT_EQ(log.Text().find("flushed dirty turn"), std::string::npos);

  fs::remove(blocker);
  conv_->FlushPendingTurn();
  EXPECT_NE(log.Text().find("[acp] flushed dirty turn T for topic topic-pe"), std::string::npos);
  auto t = StoredTurn("T");
  EXPECT_EQ(t["question"], "q");
  EXPECT_EQ(t["responses"][0]["content"], "Which one?");
  EXPECT_EQ(t["outcome"], "awaiting_input");

  // Comparing the whole log shows that the next flush neither retried nor reported anything.
  auto lines = log.Text();
  conv_->FlushPendingTurn();  // entry gone: nothing more
  EXPECT_EQ(log.Text(), lines);
}

// A flush with no turn must not even create the data folder. The captured log lies directly in
// work_, outside .pendrel, so it does not disturb the check.
TEST_F(ConversationPersistTest, FlushWithNothingDoesNothing) {
  test::CapturedLog log(work_ / "log.txt");
  conv_->FlushPendingTurn();
  EXPECT_EQ(log.Text(), "");
  EXPECT_FALSE(fs::exists(work_ / ".pendrel"));
}

// A flush closes an open turn and saves its partial answer, but it does not judge how the turn
// ended: the record gets no outcome and no duration, and the notifier stays quiet.
TEST_F(ConversationPersistTest, FlushWritesOpenTurnWithoutOutcome) {
  test::CapturedLog log(work_ / "log.txt");
  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("partial");
  conv_->FlushPendingTurn();
  EXPECT_FALSE(conv_->IsBusy());
  EXPECT_EQ(conv_->GetCurrentTurnID(), "");
  auto t = StoredTurn("T");
  EXPECT_EQ(t["responses"][0]["content"], "partial");
  EXPECT_FALSE(t.contains("outcome"));
  EXPECT_FALSE(t.contains("durationMs"));
  EXPECT_NE(log.Text().find("[acp] flushed pending turn T for topic topic-pe"), std::string::npos);
  // WaitFor(0) returns at once, so without this sleep an empty list would prove nothing.
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(rec_->WaitFor(0).empty());
}

// Trimming counts turns, not items, and leaves alone items that belong to no turn. The two
// replayed messages plus 51 turns of two items make 104; dropping T0's question and answer leaves
// 102.
TEST_F(ConversationPersistTest, TrimKeepsNewestFiftyTurns) {
  test::CapturedLog log(work_ / "log.txt");
  conv_->HandleUserMessage("restored");
  conv_->HandleUserMessage("[Request interrupted by user]");
  auto has = [&](const std::string& id) {
    auto items = conv_->GetItems();
    return std::any_of(items.begin(), items.end(), [&](auto& it) { return it.ID == id; });
  };
  for (int i = 0; i < 51; ++i) {
    const std::string turn = "T" + std::to_string(i);
    conv_->StartTurn(turn, "q" + std::to_string(i), "", "");
    conv_->HandleDelta("a.");
    conv_->HandlePromptDone(kEndTurn);
    // With i = 49 there are exactly 50 turns, so T0 must still be there; the next turn is the one
    // that pushes it out.
    if (i == 49) {
      EXPECT_TRUE(has("user-T0"));
    }
  }
  EXPECT_FALSE(has("user-T0"));
  EXPECT_FALSE(has("T0.res.1"));
  EXPECT_TRUE(has("user-T1"));
  auto items = conv_->GetItems();
  // Two items without a turn, then a question and an answer for each of the 50 kept turns.
  EXPECT_EQ(items.size(), 2u + 50 * 2);
  EXPECT_EQ(items[0].Content, "restored");
  EXPECT_EQ(items[1].Content, "*(上次请求已中断)*");
  EXPECT_NE(log.Text().find("[acp:topic-pe][trim-items] 裁剪 items: 104 → 102（保留 50 轮）"),
            std::string::npos);
}

// Each element's stamp is the turn's start in milliseconds plus its position, counting from 1
// across all kinds: thinking +1, text +2, tool +3. That gives distinct stamps even when the events
// arrive within one millisecond.
TEST_F(ConversationPersistTest, LiveViewStampsCountFromTurnStart) {
  conv_->StartTurn("T", "q", "m", "local");
  conv_->HandleThinking("hmm");
  conv_->HandleDelta("text");
  conv_->HandleToolUpdate(R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":"ls"})");
  auto t = conv_->GetCurrentTurn();
  ASSERT_TRUE(t && t->Timestamp);
  const std::int64_t m = common::UnixMillis(t->Timestamp->time);
  ASSERT_EQ(t->Items.size(), 3u);
  EXPECT_EQ(t->Items[0].Type, "thinking");
  EXPECT_EQ(t->Items[0].Response->At, m + 1);
  EXPECT_EQ(t->Items[1].Type, "text");
  EXPECT_EQ(t->Items[1].Response->At, m + 2);
  EXPECT_EQ(t->Items[2].Type, "tool");
  EXPECT_EQ(t->Items[2].Tool->At, m + 3);
  // A rawInput that is a string is kept as bare text, without JSON quotes.
  EXPECT_EQ(t->ToolCalls[0].Input, "ls");
  EXPECT_EQ(t->Question, "q");
  EXPECT_EQ(t->ModelID, "m");
}

// Three threads write turns at the same time through one store, and no "at" value may occur twice,
// even between topics. Each turn adds one thinking, one text and one tool element, so 3 topics
// with 15 turns give 135 stamps.
TEST_F(ConversationPersistTest, StampsAreUniqueAcrossConversations) {
  constexpr int kTurns = 15;
  std::vector<std::string> topics = {"stamp-a", "stamp-b", "stamp-c"};
  std::vector<std::jthread> workers;
  for (const auto& topic : topics) {
    // NewConversation runs here on the test thread, so the workers never touch the fixture; each
    // lambda owns its conversation.
    workers.emplace_back([conv = NewConversation(topic)] {
      for (int i = 0; i < kTurns; ++i) {
        conv->StartTurn("T" + std::to_string(i), "q", "", "");
        conv->HandleThinking("t");
        conv->HandleDelta("a");
        conv->HandleToolUpdate(R"({"sessionUpdate":"tool_call","toolCallId":"c)" +
                               std::to_string(i) + "\"}");
        conv->HandlePromptDone(kEndTurn);
      }
    });
  }
  // Destroying the jthreads joins them, so every turn has been run to its end before the records
  // are read.
  workers.clear();
  std::set<std::int64_t> seen;
  std::size_t count = 0;
  for (const auto& topic : topics) {
    for (auto& t : StoredTurns(topic)) {
      for (const char* list : {"responses", "toolCalls"}) {
        for (auto& element : t[list]) {
          seen.insert(element["at"].get<std::int64_t>());
          ++count;
        }
      }
    }
  }
  EXPECT_EQ(count, topics.size() * kTurns * 3);
  // A set drops duplicates, so one repeated stamp would make it smaller than the count.
  EXPECT_EQ(seen.size(), count);
}

// Text that arrives after the prompt end re-opens the turn, and what follows decides its fate. A
// spontaneous end judges the turn again, so "more?" changes the outcome to awaiting_input and
// notifies a second time. A new turn leaves the late text out of the record. A disconnect flush
// saves the text but neither changes the outcome nor notifies.
TEST_F(ConversationPersistTest, LateTextAfterPromptEnd) {
  enum class Next { kSpontaneousEnd, kNewTurn, kDisconnect };
  for (Next next : {Next::kSpontaneousEnd, Next::kNewTurn, Next::kDisconnect}) {
    SCOPED_TRACE(static_cast<int>(next));
    // A new recorder per round, so that each count starts from zero.
    rec_ = std::make_shared<Recorder>();
    const std::string topic = "late-" + std::to_string(static_cast<int>(next));
    auto conv = NewConversation(topic);
    conv->StartTurn("T", "q", "", "");
    conv->HandleDelta("first answer.");
    conv->HandlePromptDone(kEndTurn);
    ASSERT_EQ(rec_->WaitFor(1), (std::vector<Call>{{"T", "complete_silent"}}));
    conv->HandleDelta("more?");
    switch (next) {
      case Next::kSpontaneousEnd:
        conv->HandlePromptDone(R"({"spontaneous":true})");
        EXPECT_EQ(rec_->WaitFor(2).back(), (Call{"T", "awaiting_input"}));
        break;
      case Next::kNewTurn:
        conv->StartTurn("T2", "q2", "", "");
        break;
      case Next::kDisconnect:
        conv->FlushPendingTurn();
        break;
    }
    common::Json stored;
    for (auto& t : StoredTurns(topic)) {
      // In the new-turn round the topic also holds T2, hence the selection by id.
      if (t["id"] == "T") stored = t;
    }
    // StartTurn does not save the turn it replaces, so T keeps the one response it had at prompt
    // end; the other two paths store both.
    EXPECT_EQ(stored["responses"].size(), next == Next::kNewTurn ? 1u : 2u) << stored;
    if (next == Next::kSpontaneousEnd) {
      EXPECT_EQ(stored["outcome"], "awaiting_input");
    }
    if (next != Next::kSpontaneousEnd) {
      // The flush rewrites the whole record; the outcome it already carried stays.
      EXPECT_EQ(stored["outcome"], "complete_silent");
      std::this_thread::sleep_for(kSettle);
      EXPECT_EQ(rec_->WaitFor(0).size(), 1u);
    }
  }
}

// Cancelling closes the turn at once, while the agent's own end for that prompt can still arrive
// later. That end has to be swallowed, or it would close the turn started in the meantime.
TEST_F(ConversationPersistTest, CancelledPromptEndNeverClosesNextTurn) {
  test::CapturedLog log(work_ / "log.txt");
  conv_->CancelPromptTurn();  // nothing open: nothing happens
  conv_->StartTurn("T1", "q1", "", "");
  conv_->HandleDelta("working");
  conv_->CancelPromptTurn();
  EXPECT_FALSE(conv_->IsBusy());
  EXPECT_EQ(rec_->WaitFor(1), (std::vector<Call>{{"T1", "protocol_error"}}));
  EXPECT_EQ(StoredTurn("T1")["outcome"], "protocol_error");

  conv_->StartTurn("T2", "q2", "", "");
  conv_->HandlePromptDone(R"({"stopReason":"cancelled"})");  // T1's own late end
  EXPECT_TRUE(conv_->IsBusy());
  EXPECT_EQ(conv_->GetCurrentTurnID(), "T2");
  EXPECT_NE(log.Text().find("已取消的 prompt 迟到的结束已忽略"), std::string::npos);
  // One cancel swallows one end, so this second one closes T2 as usual.
  conv_->HandlePromptDone(kEndTurn);
  EXPECT_FALSE(conv_->IsBusy());
  EXPECT_EQ(rec_->WaitFor(2).back(), (Call{"T2", "complete_silent"}));

  // A flush means the agent is gone: its pending late end is forgotten.
  conv_->StartTurn("T3", "q3", "", "");
  conv_->CancelPromptTurn();
  conv_->FlushPendingTurn();
  conv_->StartTurn("T4", "q4", "", "");
  conv_->HandlePromptDone(kEndTurn);
  EXPECT_FALSE(conv_->IsBusy());
}

// T1's late end is still awaited here, but this payload is a session update and not the prompt's
// own result. It must not be taken for that end.
TEST_F(ConversationPersistTest, SpontaneousEndIsNotTheCancelledPromptsEnd) {
  conv_->StartTurn("T1", "q1", "", "");
  conv_->CancelPromptTurn();
  conv_->StartTurn("T2", "q2", "", "");
  conv_->HandlePromptDone(R"({"sessionUpdate":"usage_update","stopReason":"end_turn"})");
  EXPECT_FALSE(conv_->IsBusy());  // an agent-side end still closes the open turn
}

// An answer that stops inside a code fence is first reported as complete_silent at prompt end,
// then as truncated once the delay passes with no more output.
TEST_F(ConversationPersistTest, TruncationTimerFiresForOpenCodeFence) {
  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("Here:\n```cpp\nint x;");
  conv_->HandlePromptDone(kEndTurn);
  auto calls = rec_->WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Call{"T", "complete_silent"}));
  EXPECT_EQ(calls[1], (Call{"T", "truncated"}));
  // The outcome is pending for the turn's next write.
  conv_->HandleDelta("\n```");
  conv_->FlushPendingTurn();
  EXPECT_EQ(StoredTurn("T")["outcome"], "truncated");
}

// Lists what stops a pending truncation timer after the prompt has ended. New text, thinking, a
// tool update (even one whose payload is ignored) and a new turn do; usage, message end, a
// replayed user message, aborting some other turn and a flush do not. "Steps:" gets no truncated
// call even though nothing follows it.
TEST_F(ConversationPersistTest, TruncationTimerCancellation) {
  using Step = std::function<void(Conversation&)>;
  constexpr auto kCaseDelay = 250ms;  // room for the step to run before the timer is due
  // The final flag says whether a truncated call is expected.
  const std::tuple<const char*, const char*, Step, bool> cases[] = {
      {"delta", "cut off", [](Conversation& c) { c.HandleDelta("x"); }, false},
      {"thinking", "cut off", [](Conversation& c) { c.HandleThinking("x"); }, false},
      {"ignored_tool", "cut off", [](Conversation& c) { c.HandleToolUpdate("junk"); }, false},
      {"new_turn", "cut off", [](Conversation& c) { c.StartTurn("T2", "q", "", ""); }, false},
      {"closed_answer", "Steps:", [](Conversation&) {}, false},
      {"usage", "cut off", [](Conversation& c) { c.HandleUsage(R"({"usage":{"inputTokens":1}})"); },
       true},
      {"message_end", "cut off", [](Conversation& c) { c.HandleMessageEnd(); }, true},
      {"user_msg", "cut off", [](Conversation& c) { c.HandleUserMessage("old"); }, true},
      {"abort_other", "cut off", [](Conversation& c) { c.AbortTurn("x"); }, true},
      {"flush", "cut off", [](Conversation& c) { c.FlushPendingTurn(); }, true},
  };
  // All cases run side by side, so the test waits out the delay once.
  std::vector<std::pair<std::shared_ptr<Conversation>, std::shared_ptr<Recorder>>> runs;
  for (const auto& [name, answer, step, fires] : cases) {
    rec_ = std::make_shared<Recorder>();
    auto conv = NewConversation(std::string("timer-") + name);
    // Replaces the 50 ms set by NewConversation, and has to come before HandlePromptDone, which
    // starts the wait.
    conv->SetTruncationDelayForTesting(kCaseDelay);
    conv->StartTurn("T", "q", "", "");
    conv->HandleDelta(answer);
    conv->HandlePromptDone(kEndTurn);
    step(*conv);
    // Keeps the conversation alive until its timer is due; a destroyed one would report nothing
    // and spoil the cases that expect a call.
    runs.emplace_back(conv, rec_);
  }
  std::this_thread::sleep_for(kCaseDelay + kSettle);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& [name, answer, step, fires] = cases[i];
    // The sleep is over by now, so waiting for one call also exposes an unwanted second one
    // through the exact size check.
    auto calls = runs[i].second->WaitFor(fires ? 2 : 1);
    ASSERT_EQ(calls.size(), fires ? 2u : 1u) << name;
    if (fires) {
      EXPECT_EQ(calls[1], (Call{"T", "truncated"})) << name;
    }
  }
}

// A timer still pending when its conversation is destroyed must neither crash nor report. The
// test's own rec_ keeps the recorder readable afterwards.
TEST_F(ConversationPersistTest, DestroyedConversationLeavesTimerHarmless) {
  // Long enough for the first call to arrive and the conversation to be dropped before the timer
  // is due.
  constexpr auto kDelay = 500ms;
  conv_->SetTruncationDelayForTesting(kDelay);
  conv_->StartTurn("T", "q", "", "");
  conv_->HandleDelta("cut off");
  conv_->HandlePromptDone(kEndTurn);
  ASSERT_EQ(rec_->WaitFor(1).size(), 1u);
  conv_.reset();
  std::this_thread::sleep_for(kDelay + kSettle);
  EXPECT_EQ(rec_->WaitFor(0).size(), 1u);
}

}  // namespace
}  // namespace pendrel::acp
