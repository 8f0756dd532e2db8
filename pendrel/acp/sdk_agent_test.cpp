// End-to-end runs against real agents written on the published protocol's SDK: its
// example agent and the scenario agent in tests/peers/acp. Each test starts its own agent
// through the Manager and feeds a Conversation from the events the way the hub does, so
// what reaches the day files is checked too. Tests share nothing and run in parallel.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/manager.h"
#include "pendrel/acp/usage.h"
#include "pendrel/platform/process.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;
using common::Json;

// One topic id serves all tests here; their state stays apart because each fixture makes its own
// home folder, Conversation and Manager.
constexpr char kTopic[] = "5d1c7e2a-9b34-4f0e-8a61-0c2f4e7b9d13";
// The example agent waits 1 s per step; five steps make a turn.
constexpr std::chrono::seconds kWait{15};

// Must stay above the two paths built from it: namespace-scope constants in one file are
// initialized from top to bottom.
const fs::path kPeers = PENDREL_PEERS_DIR;
const fs::path kExampleAgent =
    kPeers / "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
const fs::path kScenarioAgent = kPeers / "acp/scenario_agent.mjs";

// The data is kept as raw text because its form depends on the type: "session" carries JSON, while
// "delta" and "auth_url" carry plain text.
struct Event {
  std::string type, data;
};

// What the manager reports, kept for the test; feeds the conversation as the hub's event
// dispatch does. Held by shared_ptr in the callbacks, so a late event of a stopping agent
// never touches a finished test.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<Conversation> conv) : conv_(std::move(conv)) {}

  // The conversation handles the event before it is recorded, so a test woken by WaitEvent sees
  // the conversation already updated. Tests rely on this when they read the stored turns right
  // after "prompt_done". Feed also runs outside mu_, so the recorder's lock is not held while the
  // conversation works.
  void OnEvent(const std::string& type, const std::string& data) {
    Feed(type, data);
    {
      std::lock_guard lock(mu_);
      events_.push_back({type, data});
    }
    cv_.notify_all();
  }
  void OnPermission(const std::string& id, const std::string& params) {
    {
      std::lock_guard lock(mu_);
      permissions_.push_back({id, params});
    }
    cv_.notify_all();
  }
  // No notify here, as no wait looks at usages_. Tests read them after "prompt_done" has come; a
  // wait on usage would need a notify added.
  void OnUsage(const TopicUsage& usage) {
    std::lock_guard lock(mu_);
    usages_.push_back(usage);
  }

  // Index of the first event at or after from with this type for which match holds;
  // fails the test and gives -1 when none comes within kWait.
  int WaitEvent(const std::string& type, int from = 0,
                const std::function<bool(const Json&)>& match = {}) {
    // The predicate rescans from the start index at each wake-up, so an event that came before the
    // call counts too. It runs with mu_ held, and so does match: a match that called At, Count or
    // Deltas would lock the same mutex twice.
    std::unique_lock lock(mu_);
    int found = -1;
    bool ok = cv_.wait_for(lock, kWait, [&] {
      for (int i = from; i < static_cast<int>(events_.size()); ++i) {
        if (events_[i].type != type) continue;
        // Data that is not JSON reaches match as an empty object, so a contains() test is false
        // for it and no parse error leaves the wait.
        if (match && !match(ParseOrEmpty(events_[i].data))) continue;
        found = i;
        return true;
      }
      return false;
    });
    // This failure does not stop the test. The caller goes on with -1, which At turns into an
    // empty Event.
    if (!ok) ADD_FAILURE() << "no \"" << type << "\" event from #" << from;
    return found;
  }
  // The id and params of the n-th permission request (0-based), once it came.
  std::pair<std::string, Json> WaitPermission(std::size_t n) {
    // Answered requests stay in the list, so n counts over the whole test: the request of a second
    // prompt is number 1, not 0.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return permissions_.size() > n; })) {
      ADD_FAILURE() << "no permission request #" << n;
      return {};
    }
    return {permissions_[n].first, common::ParseJson(permissions_[n].second)};
  }

  // Returns a copy, because a later event may make the vector move its elements once the lock is
  // released.
  Event At(int i) {
    std::lock_guard lock(mu_);
    return i >= 0 && i < static_cast<int>(events_.size()) ? events_[i] : Event{};
  }
  int Count(const std::string& type, int from = 0) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (int i = from; i < static_cast<int>(events_.size()); ++i) n += events_[i].type == type;
    return n;
  }
  // The "delta" texts from event from on, joined.
  std::string Deltas(int from = 0) {
    // Joining hides how the agent cut its text into pieces, so tests can search for a sentence or
    // parse the whole as one JSON value.
    std::lock_guard lock(mu_);
    std::string text;
    for (int i = from; i < static_cast<int>(events_.size()); ++i) {
      if (events_[i].type == "delta") text += events_[i].data;
    }
    return text;
  }
  std::vector<TopicUsage> Usages() {
    std::lock_guard lock(mu_);
    return usages_;
  }

  // The event's JSON, or an empty object for data that is not JSON.
  static Json ParseOrEmpty(const std::string& text) {
    try {
      return common::ParseJson(text);
    } catch (...) {
      return Json::object();
    }
  }

 private:
  // Types without a branch, such as "session", "commands" and "auth_methods", are recorded but do
  // not touch the conversation. On "disconnected" the open turn is flushed, so text received
  // before a crash is kept.
  void Feed(const std::string& type, const std::string& data) {
    if (type == "delta")
      conv_->HandleDelta(data);
    else if (type == "thinking")
      conv_->HandleThinking(data);
    else if (type == "tool")
      conv_->HandleToolUpdate(data);
    else if (type == "user_msg")
      conv_->HandleUserMessage(data);
    else if (type == "msg_usage")
      conv_->HandleUsage(data);
    else if (type == "message_end")
      conv_->HandleMessageEnd();
    else if (type == "prompt_done")
      conv_->HandlePromptDone(data);
    else if (type == "tool_refused")
      conv_->HandleToolRefused(data);
    else if (type == "disconnected")
      conv_->FlushPendingTurn();
  }

  // Needs no lock: the pointer is set in the constructor and does not change.
  const std::shared_ptr<Conversation> conv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;                                     // guarded by mu_
  std::vector<std::pair<std::string, std::string>> permissions_;  // guarded by mu_
  std::vector<TopicUsage> usages_;                                // guarded by mu_
};

class SdkAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERTs below leave SetUp early when a tool is absent, before mgr_ exists; the test body
    // is then skipped.
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is installed by scripts/deps.sh";
    ASSERT_TRUE(fs::exists(kExampleAgent)) << "run scripts/deps.sh (npm ci in tests/peers)";
    // Two levels down, so that "../../x" still lands in the test's own folder.
    work_ = home_.Root() / "topics" / "work";
    fs::create_directories(work_);
    conv_ = std::make_shared<Conversation>(pendrel::test::SharedExecutor(), kTopic, work_.string(),
                                           std::make_shared<ChatStore>());
    rec_ = std::make_shared<Recorder>(conv_);
    // The lambdas copy this local pointer. Naming rec_ in them would capture the fixture itself,
    // and a late event could then reach it after its destruction.
    auto rec = rec_;
    mgr_ = Manager::NewManager(
        pendrel::test::SharedExecutor(),
        [rec](const std::string&, const std::string& type, const std::string& data) {
          rec->OnEvent(type, data);
        },
        [rec](const std::string&, const std::string& id, const std::string& params) {
          rec->OnPermission(id, params);
        },
        [rec](const std::string&, const TopicUsage& usage) { rec->OnUsage(usage); });
  }
  void TearDown() override {
    // TearDown runs even when SetUp gave up at an ASSERT, and mgr_ is still null then.
    if (mgr_) mgr_->StopAll();
  }

  void StartAgent(const std::vector<std::string>& args, const std::string& existing_session = "",
                  const std::string& parent_session = "") {
    // Several tests read GetSessionID straight after this call, so they count on Start returning
    // only when the session id is settled. The two session arguments choose the way in: an
    // existing id loads that session, a parent id asks for a fork, and with both empty a new
    // session is opened.
    mgr_->Start(kTopic, work_.string(), "sdk-agent", node_, args, {}, existing_session, "",
                parent_session);
  }
  // Opens a turn and sends its prompt, as the hub's send operation does.
  void Prompt(const std::string& turn_id, const std::string& text) {
    // The turn is opened before the prompt leaves, so that the agent's first output, which may
    // arrive at once on another thread, finds it open.
    conv_->StartTurn(turn_id, text, "", "local");
    mgr_->SendPromptAsync(kTopic, text, "");
  }
  // Index of the closing "prompt_done" of a prompt (not a spontaneous end).
  int WaitPromptDone(int from = 0) {
    // Late output can close a reopened turn with a second "prompt_done" that carries
    // "spontaneous"; without the filter a test could take that one for the answer to its prompt.
    return rec_->WaitEvent("prompt_done", from,
                           [](const Json& j) { return !j.contains("spontaneous"); });
  }
  Json WaitPromptResult(int from = 0) { return DataAt(WaitPromptDone(from)); }
  // After a timed-out wait the index is -1 and this gives an empty object, so a value() lookup
  // falls back to its default and the expectation fails in the normal way.
  Json DataAt(int i) { return Recorder::ParseOrEmpty(rec_->At(i).data); }
  // Reads the turns back from disk rather than from conv_, so the checks cover what was really
  // saved.
  std::vector<ChatTurn> StoredTurns() { return loadAllTurnsAscending(work_.string(), kTopic); }

  // Declared first and therefore destroyed last, after the manager and conversation that work in
  // folders below it.
  test::PrivateHome home_;
  fs::path work_;
  std::string node_;
  std::shared_ptr<Conversation> conv_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<Manager> mgr_;
};

// Polls pred until it holds or kWait has passed.
bool WaitUntil(const std::function<bool()>& pred) {
  // Meant for state that may change slightly after the event a test has waited for.
  return test::Eventually(pred, kWait, std::chrono::milliseconds(20));
}

std::string Texts(const ChatTurn& turn) {
  std::string all;
  for (const auto& r : turn.Responses) all += r.Content;
  return all;
}

// The pointer leads into the turn's own ToolCalls and dies with that turn, so it must not be used
// after the vector of turns is reassigned.
const ChatToolCall* FindCall(const ChatTurn& turn, const std::string& id) {
  for (const auto& c : turn.ToolCalls) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

TEST_F(SdkAgentTest, ExampleAgentTurnAllowedThenPermissionDismissed) {
  StartAgent({kExampleAgent.string()});
  // The match passes over a "session" event that carries no id.
  int s = rec_->WaitEvent("session", 0, [](const Json& j) { return j.contains("sessionId"); });
  std::string session_id = DataAt(s).value("sessionId", "");
  ASSERT_EQ(session_id.size(), 32u);
  EXPECT_EQ(mgr_->GetSessionID(kTopic), session_id);

  Prompt("turn-1", "please fix the config");
  auto [id, params] = rec_->WaitPermission(0);
  EXPECT_EQ(params["toolCall"].value("toolCallId", ""), "call_2");
  ASSERT_EQ(params["options"].size(), 2u);
  EXPECT_EQ(params["options"][0].value("optionId", ""), "allow");
  // No race here: the agent is waiting for the permission answer, so its prompt cannot have
  // finished yet.
  EXPECT_TRUE(mgr_->IsPromptBusy(kTopic));
  mgr_->RespondPermission(kTopic, id, "allow");
  int done = WaitPromptDone();
  EXPECT_EQ(DataAt(done).value("stopReason", ""), "end_turn");
  EXPECT_NE(rec_->Deltas().find("Perfect! I've successfully updated"), std::string::npos);

  std::vector<ChatTurn> turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  const ChatTurn& t1 = turns[0];
  EXPECT_EQ(t1.ID, "turn-1");
  EXPECT_EQ(t1.Question, "please fix the config");
  // The exact word is left open; DecideOutcome gives a non-empty one for any turn.
  EXPECT_FALSE(t1.Outcome.empty());
  EXPECT_TRUE(fs::exists(dailyFilePath(work_.string(), kTopic, TurnDay(t1))));
  std::vector<std::string> kinds;
  for (const auto& item : t1.Items) kinds.push_back(item.Type);
  // Two calls give two tool items, each in the place where it appeared between the texts. Later
  // status updates change the existing item; if they added items, the list would be longer.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "tool", "text", "tool", "text"}));
  EXPECT_NE(Texts(t1).find("Let me start by reading"), std::string::npos);
  EXPECT_NE(Texts(t1).find("Perfect!"), std::string::npos);
  const ChatToolCall* read = FindCall(t1, "call_1");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Tool, "read");
  EXPECT_EQ(read->Title, "Reading project files");
  EXPECT_EQ(read->Status, "completed");
  EXPECT_NE(read->Output.find("# My Project"), std::string::npos);
  EXPECT_NE(read->Input.find("/project/README.md"), std::string::npos);
  const ChatToolCall* edit = FindCall(t1, "call_2");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->Tool, "edit");
  EXPECT_EQ(edit->Status, "completed");

  // An empty option id is the protocol's "cancelled" outcome: the agent ends the turn at
  // once, without the text of either choice.
  int from = done + 1;
  Prompt("turn-2", "and the other one");
  auto [id2, params2] = rec_->WaitPermission(1);
  // Tool call ids repeat from turn to turn, so only the request id can tell this permission from
  // the first one.
  EXPECT_NE(id2, id);
  mgr_->RespondPermission(kTopic, id2, "");
  Json result2 = WaitPromptResult(from);
  EXPECT_EQ(result2.value("stopReason", ""), "end_turn");
  // Searching from the second prompt on is essential, as the first turn's deltas do contain
  // "Perfect!".
  EXPECT_EQ(rec_->Deltas(from).find("Perfect!"), std::string::npos);
  EXPECT_EQ(rec_->Deltas(from).find("I understand you prefer"), std::string::npos);

  // This assignment replaces the old vector; t1, read and edit must not be used below.
  turns = StoredTurns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].ID, "turn-2");
  // This agent reuses its call ids in every turn; each turn keeps its own tool calls.
  EXPECT_NE(FindCall(turns[1], "call_1"), nullptr);
  const ChatToolCall* dismissed = FindCall(turns[1], "call_2");
  ASSERT_NE(dismissed, nullptr);
  // The agent says nothing more of a dismissed tool: it never ran.
  EXPECT_EQ(dismissed->Status, "failed");
  // Both turns have a "call_2", so this shows that the dismissal changed the open turn's call and
  // left the stored one alone.
  EXPECT_EQ(FindCall(turns[0], "call_2")->Status, "completed");
  EXPECT_EQ(Texts(turns[1]).find("Perfect!"), std::string::npos);
}

TEST_F(SdkAgentTest, ExampleAgentPermissionRejected) {
  StartAgent({kExampleAgent.string()});
  Prompt("turn-1", "change it");
  auto [id, params] = rec_->WaitPermission(0);
  ASSERT_EQ(params["options"].size(), 2u);
  EXPECT_EQ(params["options"][1].value("optionId", ""), "reject");
  mgr_->RespondPermission(kTopic, id, "reject");
  EXPECT_EQ(WaitPromptResult().value("stopReason", ""), "end_turn");
  EXPECT_NE(rec_->Deltas().find("I'll skip the configuration update"), std::string::npos);
  std::vector<ChatTurn> turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(Texts(turns[0]).find("I'll skip the configuration update"), std::string::npos);
  const ChatToolCall* read = FindCall(turns[0], "call_1");
  const ChatToolCall* refused = FindCall(turns[0], "call_2");
  ASSERT_NE(read, nullptr);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(read->Status, "completed");
  EXPECT_EQ(refused->Status, "failed");
  // The order is text, tool, text, tool, text, so index 3 is the refused call. The item list and
  // ToolCalls each give a status for it, and both must say "failed".
  ASSERT_EQ(turns[0].Items.size(), 5u);
  ASSERT_TRUE(turns[0].Items[3].Tool);
  EXPECT_EQ(turns[0].Items[3].Tool->Status, "failed");
}

TEST_F(SdkAgentTest, ExampleAgentCancelDuringTurn) {
  StartAgent({kExampleAgent.string()});
  Prompt("turn-1", "start something long");
  // Cancelling before the first tool event might hit a turn that the agent has not begun.
  rec_->WaitEvent("tool");  // the turn is under way
  mgr_->Cancel(kTopic);
  int done = WaitPromptDone();
  EXPECT_EQ(DataAt(done).value("stopReason", ""), "cancelled");
  rec_->WaitEvent("message_end", done);
  // The manager's busy flag is polled because it may drop only after "message_end" is reported.
  // The conversation needs no polling: it handled that event before the recorder stored it.
  EXPECT_TRUE(WaitUntil([&] { return !mgr_->IsPromptBusy(kTopic); }));
  EXPECT_FALSE(conv_->IsBusy());
}

TEST_F(SdkAgentTest, ScenarioLoadDropsReplayButKeepsCommands) {
  StartAgent({kScenarioAgent.string()}, "old-session-7");
  EXPECT_EQ(mgr_->GetSessionID(kTopic), "old-session-7");
  int c = rec_->WaitEvent("commands");
  EXPECT_EQ(DataAt(c)["availableCommands"][0].value("name", ""), "review");
  // Showing that nothing was replayed means something only once loading has got far enough, so the
  // test waits for the commands and the models before it counts zero deltas and user messages.
  rec_->WaitEvent("session", 0, [](const Json& j) { return j.contains("models"); });
  EXPECT_EQ(rec_->Count("delta"), 0);
  EXPECT_EQ(rec_->Count("user_msg"), 0);
  EXPECT_TRUE(conv_->GetItems().empty());

  // The next prompt ends the restore phase: its own answer gets through.
  int from = c + 1;
  Prompt("turn-1", "hello");
  EXPECT_EQ(WaitPromptResult(from).value("stopReason", ""), "end_turn");
  // Joined from the very first event and not from the prompt on, so replayed text that slipped
  // through at any point would break the equality.
  EXPECT_EQ(rec_->Deltas(), "echo: hello");
}

TEST_F(SdkAgentTest, ScenarioSubTopicForksWhenOffered) {
  struct Case {
    std::vector<std::string> args;
    std::string want_session;
  };
  // With "--fork" the sub-topic continues from the parent and gets "parent-9-fork"; without it the
  // same parent id is passed, but a plain new session "scenario-1" is opened.
  for (const Case& c : {Case{{kScenarioAgent.string(), "--fork"}, "parent-9-fork"},
                        Case{{kScenarioAgent.string()}, "scenario-1"}}) {
    SCOPED_TRACE(c.want_session);
    StartAgent(c.args, "", "parent-9");
    EXPECT_EQ(mgr_->GetSessionID(kTopic), c.want_session);
    std::string want = c.want_session;
    // The scan from 0 also meets events of the previous round, which is harmless because the match
    // asks for this round's id.
    rec_->WaitEvent("session", 0, [&](const Json& j) { return j.value("sessionId", "") == want; });
    // Both rounds use the same manager and topic, so the first agent must be gone before the next
    // one starts.
    mgr_->Stop(kTopic);
  }
}

TEST_F(SdkAgentTest, ScenarioAuthRequiredThenSelected) {
  StartAgent({kScenarioAgent.string(), "--auth"});
  // The agent counts as running while it waits for a login, though there is no session id yet.
  EXPECT_TRUE(mgr_->IsRunning(kTopic));
  EXPECT_EQ(mgr_->GetSessionID(kTopic), "");
  int a = rec_->WaitEvent("auth_methods");
  Json methods = DataAt(a);
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].value("id", ""), "browser-login");
  EXPECT_EQ(methods[1].value("id", ""), "api-key");
  EXPECT_TRUE(methods[1]["description"].is_null());

  mgr_->AuthSelect(kTopic, "api-key");
  int u = rec_->WaitEvent("auth_url", a);
  // The address is sent as plain text, so the raw data is compared; DataAt would turn it into an
  // empty object.
  EXPECT_EQ(rec_->At(u).data, "https://login.example.test/device");
  rec_->WaitEvent("session", a,
                  [](const Json& j) { return j.value("sessionId", "") == "scenario-1"; });
  EXPECT_EQ(mgr_->GetSessionID(kTopic), "scenario-1");
  // Counted over the whole run: neither the demand for a login nor the login itself may produce a
  // "status" event.
  EXPECT_EQ(rec_->Count("status"), 0);
}

TEST_F(SdkAgentTest, ScenarioSetModeAndModelFallBack) {
  StartAgent({kScenarioAgent.string()});
  int v = rec_->WaitEvent("session", 0, [](const Json& j) { return j.contains("modes"); });
  Json view = DataAt(v);
  EXPECT_EQ(view["modes"]["currentModeId"], "code");
  EXPECT_EQ(view["modes"]["availableModes"].size(), 2u);
  EXPECT_EQ(view["models"]["currentModelId"], "fast-1");

  // The agent has no session/set_config_option (-32601): the protocol's setters follow.
  EXPECT_EQ(mgr_->SetMode(kTopic, "plan"), "{}");
  // The contains() test must come first in the match, since other "session" events need not carry
  // modes. Starting after v leaves out the opening view, which still shows "code".
  rec_->WaitEvent("session", v + 1, [](const Json& j) {
    return j.contains("modes") && j["modes"].value("currentModeId", "") == "plan";
  });
  std::string reply = mgr_->SetModel(kTopic, "deep-2", "");
  EXPECT_NE(reply.find("configOptions"), std::string::npos);
  // Starting at v + 1 again is fine even though the mode event lies in that range: the match
  // accepts only a view whose current model is "deep-2".
  rec_->WaitEvent("session", v + 1, [](const Json& j) {
    return j.contains("models") && j["models"].value("currentModelId", "") == "deep-2";
  });
}

TEST_F(SdkAgentTest, ScenarioUsageReachesManagerAndTurn) {
  StartAgent({kScenarioAgent.string()});
  Prompt("turn-1", "usage");
  EXPECT_EQ(WaitPromptResult().value("stopReason", ""), "end_turn");

  std::vector<TopicUsage> seen = rec_->Usages();
  // Two reports arrive, and the later one wins: contextUsed goes from 5000 to 120, which is also
  // the total of 100 input and 20 output tokens. The source changes along with it, from kUsage to
  // kMsgUsage.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source, EventKind::kUsage);
  EXPECT_EQ(seen[0].contextUsed, 5000);
  std::optional<TopicUsage> usage = mgr_->GetUsage(kTopic);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->contextUsed, 120);
  EXPECT_EQ(usage->contextSize, 200000);
  EXPECT_EQ(usage->inputTokens, 100);
  EXPECT_EQ(usage->outputTokens, 20);
  EXPECT_EQ(usage->totalTokens, 120);
  EXPECT_DOUBLE_EQ(usage->cost, 0.12);
  EXPECT_EQ(usage->source, EventKind::kMsgUsage);

  std::vector<ChatTurn> turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_TRUE(turns[0].Usage);
  // The field order is input, output, total. The turn on disk keeps the same three numbers that
  // the manager reports.
  EXPECT_EQ(*turns[0].Usage, (ChatUsage{100, 20, 120}));
}

TEST_F(SdkAgentTest, ScenarioLateOutputReopensAndRestoresTurn) {
  StartAgent({kScenarioAgent.string()});
  Prompt("turn-late", "late");
  int done = WaitPromptDone();
  std::vector<ChatTurn> turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(Texts(turns[0]), "first part");

  // The search starts after the prompt's own end, so this is the second close, caused by output
  // that came when no prompt was running.
  rec_->WaitEvent("prompt_done", done + 1, [](const Json& j) { return j.contains("spontaneous"); });
  EXPECT_FALSE(conv_->IsBusy());
  EXPECT_EQ(conv_->GetCurrentTurnID(), "");
  turns = StoredTurns();
  // Still one turn: the late text reopened "turn-late" and the day file holds its new state, not a
  // second copy.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].ID, "turn-late");
  // The tail becomes a response of its own instead of being joined to the first. Its id ends in 2,
  // so numbering goes on from the restored response rather than starting again.
  ASSERT_EQ(turns[0].Responses.size(), 2u);
  EXPECT_EQ(turns[0].Responses[0].Content, "first part");
  EXPECT_EQ(turns[0].Responses[1].Content, " late tail");
  EXPECT_EQ(turns[0].Responses[1].ID, "turn-late.res.2");
}

TEST_F(SdkAgentTest, ScenarioCrashMidTurn) {
  StartAgent({kScenarioAgent.string()});
  Prompt("turn-1", "crash");
  int gone = rec_->WaitEvent("disconnected");
  int done = WaitPromptDone();
  EXPECT_EQ(DataAt(done), (Json{{"error", "session stopped while waiting for session/prompt"}}));
  // The disconnect must be reported before the prompt's error, so the turn is flushed with its
  // text before that error closes the prompt.
  EXPECT_LT(gone, done);
  EXPECT_FALSE(mgr_->IsRunning(kTopic));
  // Calls the manager directly and not through Prompt, which would first open another turn and
  // upset the count of stored turns below.
  EXPECT_THROW(mgr_->SendPromptAsync(kTopic, "again", ""), common::Error);

  // The disconnect flushed the open turn with the text that made it out.
  std::vector<ChatTurn> turns = StoredTurns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(Texts(turns[0]).find("about to fall over"), std::string::npos);
}

// The agent's file requests through the client reach only its work directory, and never
// the program's data directory, whatever path, link or protocol name they use.
TEST_F(SdkAgentTest, ScenarioFileRequestsStayInsideTheWorkDirectory) {
  const fs::path outside = home_.Root() / "outside";
  test::WriteText(outside / "secret.txt", "outside secret");
  test::WriteText(home_.DataDir() / "agent_token.txt", "bridge-token");
  test::WriteText(work_ / "notes.txt", "l1\nl2\n");
  fs::create_symlink(outside / "secret.txt", work_ / "escape");
  fs::create_symlink(outside, work_ / "escape-dir");
  const std::string token = (home_.DataDir() / "agent_token.txt").string();
  const std::string secret = (outside / "secret.txt").string();
  // Refusals name the resolved path. The home folder may itself lie behind a link, so the expected
  // text is built from canonical paths.
  const std::string real_secret = fs::canonical(secret).string();
  const std::string real_token = fs::canonical(token).string();
  StartAgent({kScenarioAgent.string()});

  struct Case {
    std::string method, path;
    std::optional<std::string> content;  // writes only
    std::string refusal;                 // "" when allowed; else the start of the error
  };
  // The order matters: "escape" is read while it is still a link, and only later does a write
  // replace it. The path "../../x" climbs from topics/work to the home root, where the check for
  // "x" further down looks.
  const std::vector<Case> cases = {
      {"fs/read_text_file", "notes.txt", {}, ""},
      {"file/read", (work_ / "notes.txt").string(), {}, ""},
      {"fs/write_text_file", "made.txt", "made", ""},
      {"file/write", "../../x", "x", "写入文件 ../../x 被拒绝: 实际路径 "},
      {"fs/read_text_file", "../../x", {}, "读取文件 ../../x 被拒绝: 实际路径 "},
      {"fs/read_text_file", "/etc/passwd", {}, "读取文件 /etc/passwd 被拒绝: 实际路径 "},
      {"file/read", "/proc/self/environ", {}, "读取文件 /proc/self/environ 被拒绝: 实际路径 "},
      {"fs/write_text_file", secret, "owned", "写入文件 " + secret + " 被拒绝: 实际路径 "},
      {"fs/read_text_file", "escape", {}, "读取文件 escape 被拒绝: 实际路径 " + real_secret},
      {"fs/write_text_file", "escape-dir/secret.txt", "owned", "写入文件 escape-dir/secret.txt 被拒绝"},
      // The link itself is replaced; its target outside stays as it was.
      {"fs/write_text_file", "escape", "replaced", ""},
      {"fs/read_text_file", token, {}, "读取文件 " + token + " 被拒绝: 实际路径 " + real_token},
  };
  Json requests = Json::array();
  for (const Case& c : cases) {
    Json r = {{"method", c.method}, {"path", c.path}};
    // The key is left out for reads, not sent as null or as empty text.
    if (c.content) r["content"] = *c.content;
    requests.push_back(r);
  }
  Prompt("turn-files", "files " + common::DumpCompact(requests));
  EXPECT_EQ(WaitPromptResult().value("stopReason", ""), "end_turn");
  // The agent answers with one JSON array sent as message text, a result per request in the same
  // order. The size is asserted first because the loop indexes into it.
  const Json results = common::ParseJson(rec_->Deltas());
  ASSERT_EQ(results.size(), cases.size()) << results.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(results[i].contains("result")) << results[i].dump();
      continue;
    }
    ASSERT_TRUE(results[i].contains("error")) << results[i].dump();
    EXPECT_EQ(results[i]["error"].value("code", 0), -32000);
    const std::string message = results[i]["error"].value("message", "");
    // Start and end are checked apart because the resolved path stands between them, and some
    // cases do not spell it out. The token case ends the same way: this data directory lies
    // outside the work directory, so that rule is the one reported.
    EXPECT_TRUE(message.starts_with(c.refusal)) << message;
    EXPECT_TRUE(message.ends_with(" 不在工作目录 " + work_.string() + " 内")) << message;
  }
  EXPECT_EQ(results[0].value("result", Json::object()).value("content", ""), "l1\nl2\n");
  EXPECT_EQ(test::ReadText(work_ / "made.txt"), "made");
  EXPECT_EQ(test::ReadText(work_ / "escape"), "replaced");
  // The write must have put a regular file in place of the link; following the link would have
  // changed the file outside, which the next check rules out.
  EXPECT_FALSE(fs::is_symlink(work_ / "escape"));
  EXPECT_EQ(test::ReadText(outside / "secret.txt"), "outside secret");
  EXPECT_FALSE(fs::exists(home_.Root() / "x"));
  const std::string log = test::ReadText(work_ / ".pendrel" / "acp.log");
  // The request for this path used "fs/read_text_file", yet the log says "file/read": both
  // protocol names are logged under one operation name.
  EXPECT_NE(log.find("file/read refused: /etc/passwd -> /etc/passwd (outside the work directory)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("file/read refused: " + token + " -> " + real_token), std::string::npos);
}

// A data directory inside the work directory stays out of reach all the same.
TEST_F(SdkAgentTest, ScenarioFileRequestsNeverReachTheDataDirectoryInsideTheWork) {
  // With the data directory below the work directory, the work-directory rule alone would let
  // these paths through, so a refusal must come from the separate data-directory rule.
  home_.Env().Set("APPDATA", (work_ / "appdata").string());
  const fs::path data = work_ / "appdata" / "Pendrel";
  test::WriteText(data / "agent_token.txt", "bridge-token");
  fs::create_symlink(data, work_ / "data-link");
  StartAgent({kScenarioAgent.string()});
  // The first three requests aim at the same token file, by its direct path or through a link. The
  // fourth writes beside the data directory and must succeed, since only "Pendrel" is closed and
  // not its parent folder.
  const Json requests = Json::array({
      {{"method", "fs/read_text_file"}, {"path", "appdata/Pendrel/agent_token.txt"}},
      {{"method", "file/read"}, {"path", "data-link/agent_token.txt"}},
      {{"method", "fs/write_text_file"}, {"path", "appdata/Pendrel/agent_token.txt"},
       {"content", "forged"}},
      {{"method", "fs/write_text_file"}, {"path", "appdata/elsewhere.txt"}, {"content", "fine"}},
  });
  Prompt("turn-data", "files " + common::DumpCompact(requests));
  EXPECT_EQ(WaitPromptResult().value("stopReason", ""), "end_turn");
  const Json results = common::ParseJson(rec_->Deltas());
  ASSERT_EQ(results.size(), 4u) << results.dump();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string message = results[i].value("error", Json::object()).value("message", "");
    // One expected text fits all three refusals, because the link is resolved before the path is
    // reported.
    EXPECT_NE(message.find("被拒绝: 实际路径 " + (fs::canonical(data) / "agent_token.txt").string() +
                           " 位于 Pendrel 数据目录内"),
              std::string::npos)
        << results[i].dump();
  }
  EXPECT_TRUE(results[3].contains("result")) << results[3].dump();
  EXPECT_EQ(test::ReadText(data / "agent_token.txt"), "bridge-token");
  EXPECT_EQ(test::ReadText(work_ / "appdata/elsewhere.txt"), "fine");
  // The log line keeps the path as the agent wrote it, before the arrow and the resolved one.
  EXPECT_NE(test::ReadText(work_ / ".pendrel" / "acp.log")
                .find("file/write refused: appdata/Pendrel/agent_token.txt -> "),
            std::string::npos);
}

}  // namespace
}  // namespace pendrel::acp
