#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/app.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/store.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::app {
namespace {

using common::Json;
namespace fs = std::filesystem;

// A hub with one topic on the hub test agent (blocking "/compact"); the agent runs only
// when a test starts it.
class ACPOpsTest : public ACPHubTest {
 protected:
  void SetUp() override {
    ACPHubTest::SetUp();
    if (IsSkipped()) return;
    auto tool = AgentTool("opsagent");
    tool.BlockedACPCommands = settings::StringList{"", " /compact "};
    AddTool(tool);
    id_ = NewACPTopic("ops", "opsagent")->id;
  }

  void StartAgent() {
    hub_->StartSession(id_);
    ASSERT_TRUE(test::Eventually([&] { return hub_->IsSessionRunning(id_); }));
  }
  std::string WorkDir() { return hub_->TopicStore()->Get(id_)->workDir; }
  std::string NoAgent() { return "话题 " + id_ + " 无 ACP 会话"; }
  std::string ErrorOf(const std::function<void()>& f) { return test::ErrorOf(f); }

  // The outcome reported for the turn, waiting for it.
  std::string OutcomeOf(const std::string& turn_id) {
    const auto e = WaitEvent("acp:turn_outcome:" + id_, [&](const Json& v) {
      return ParseJson(v).value("turnId", "") == turn_id;
    });
    return e.values.is_null() ? "" : ParseJson(e.values).value("outcome", "");
  }
  static Json ParseJson(const Json& values) {
    return values[0].is_string() ? common::ParseJson(values[0].get<std::string>()) : values[0];
  }
  // The prompts the front end was told about, in order.
  std::vector<std::string> RemoteUserTexts() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name == "acp:remote_user:" + id_) out.push_back(e.values[0].value("text", ""));
    }
    return out;
  }
  bool HasEvent(const std::string& name) {
    for (const auto& e : Events()) {
      if (e.name == name) return true;
    }
    return false;
  }
  std::vector<acp::ConversationItem> ItemsOf(const std::string& turn_id) {
    std::vector<acp::ConversationItem> out;
    for (auto& item : hub_->ACPGetConversation(id_)) {
      if (item.TurnID == turn_id) out.push_back(item);
    }
    return out;
  }
  static std::string Answer(const std::vector<acp::ConversationItem>& items) {
    std::string text;
    for (const auto& item : items) {
      if (item.Type == "assistant") text += item.Content;
    }
    return text;
  }

  std::string id_;
};

acp::ChatTurn StoredTurn(const std::string& id, common::ZonedTime at) {
  acp::ChatTurn t;
  t.ID = id;
  t.Question = "question " + id;
  t.Timestamp = at;
  return t;
}

// 2026-03-10T10:00:00Z plus the given minutes.
common::ZonedTime At(int minutes) {
  return {common::FromUnixMillis(1773136800000LL + minutes * 60'000LL), 0};
}

TEST_F(ACPOpsTest, BlockedCommandsRefusedBeforeAnything) {
  struct Case {
    std::string text;
    bool blocked;
  } cases[] = {
      {"/compact", true}, {" /compact now ", true}, {"/compaction", false}, {"/Compact", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string err =
        ErrorOf([&] { hub_->ACPSendPrompt(id_, c.text, "", "turn-" + c.text, "local"); });
    // Without an agent a prompt that passes the filter fails at the hand-over.
    EXPECT_EQ(err, c.blocked ? "BLOCKED_COMMAND:/compact" : NoAgent());
  }
  EXPECT_EQ(RemoteUserTexts(), (std::vector<std::string>{"/compaction", "/Compact"}));
}

TEST_F(ACPOpsTest, SendWithoutAgentAbortsTurnAndReportsOutcome) {
  EXPECT_EQ(ErrorOf([&] { hub_->ACPSendPrompt(id_, "hello", "", "turn-1", "remote"); }), NoAgent());
  EXPECT_TRUE(hub_->ACPGetConversation(id_).empty());
  EXPECT_FALSE(hub_->ACPIsBusy(id_));
  EXPECT_EQ(OutcomeOf("turn-1"), "protocol_error");

  const auto remote = WaitEvent("acp:remote_user:" + id_);
  EXPECT_EQ(remote.values[0],
            (Json{{"text", "hello"}, {"source", "remote"}, {"turnId", "turn-1"}}));
  // The question stays stored, with the outcome.
  const auto history = hub_->ACPLoadHistory(id_);
  ASSERT_EQ(history.Turns.size(), 1u);
  EXPECT_EQ(history.Turns[0].Question, "hello");
  EXPECT_EQ(history.Turns[0].Source, "remote");
  EXPECT_TRUE(test::Eventually(
      [&] { return hub_->ACPLoadHistory(id_).Turns[0].Outcome == "protocol_error"; }));
}

TEST_F(ACPOpsTest, EmptySourceSendsNoRemoteUserAndRecordsNoSource) {
  (void)ErrorOf([&] { hub_->ACPSendPrompt(id_, "typed", "", "turn-1", ""); });
  (void)ErrorOf([&] { hub_->ACPSendPrompt(id_, "queued", "", "turn-2", "local"); });
  EXPECT_EQ(RemoteUserTexts(), std::vector<std::string>{"queued"});
  EXPECT_EQ(hub_->ACPLoadHistory(id_).Turns.at(0).Source, "local");

  const std::string lines =
      test::ReadText(fs::path(project::LocalPendrelDir(WorkDir())) / "input_history.jsonl");
  std::vector<Json> records;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].contains("s"));
  EXPECT_EQ(records[1].value("s", ""), "local");
}

TEST_F(ACPOpsTest, CancelClosesRunningTurnAndNextAnswerLandsInNextTurn) {
  StartAgent();
  hub_->ACPSendPrompt(id_, "slow 600000", "", "turn-slow", "local");
  WaitEvent("acp:delta:" + id_,
            [](const Json& v) { return v.dump().find("working") != std::string::npos; });
  ASSERT_TRUE(hub_->ACPIsBusy(id_));

  const auto started = std::chrono::steady_clock::now();
  hub_->ACPCancel(id_);
  EXPECT_FALSE(hub_->ACPIsBusy(id_));
  EXPECT_EQ(OutcomeOf("turn-slow"), "protocol_error");

  hub_->ACPSendPrompt(id_, "after", "", "turn-next", "local");
  const std::string next = OutcomeOf("turn-next");
  EXPECT_NE(next, "protocol_error");
  // Far below the ten minutes the slow turn lasts unless it is cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(Answer(ItemsOf("turn-next")), "echo: after");
  EXPECT_EQ(Answer(ItemsOf("turn-slow")).find("echo"), std::string::npos);
}

TEST_F(ACPOpsTest, CancelIdleOnlyNotifiesAndWithoutAgentFails) {
  EXPECT_EQ(ErrorOf([&] { hub_->ACPCancel(id_); }), NoAgent());
  StartAgent();
  EXPECT_EQ(ErrorOf([&] { hub_->ACPCancel(id_); }), "");
  EXPECT_FALSE(hub_->ACPIsBusy(id_));
  EXPECT_FALSE(HasEvent("acp:turn_outcome:" + id_));
}

// The status of the tool call "call_p" of a turn, in a turn record's JSON (toolCalls and
// the tool items must agree).
std::string ToolStatusIn(const Json& turn) {
  std::string in_calls, in_items;
  for (const Json& c : turn.value("toolCalls", Json::array())) {
    if (c.value("id", "") == "call_p") in_calls = c.value("status", "");
  }
  for (const Json& item : turn.value("items", Json::array())) {
    if (item.contains("tool") && item["tool"].value("id", "") == "call_p") {
      in_items = item["tool"].value("status", "");
    }
  }
  return in_calls == in_items ? in_calls : in_calls + " / " + in_items;
}

const Json* TurnIn(const Json& turns, const std::string& turn_id) {
  for (const Json& t : turns) {
    if (t.value("id", t.value("turnId", "")) == turn_id) return &t;
  }
  return nullptr;
}

TEST_F(ACPOpsTest, RefusedOrDismissedToolSettlesFailedInStoreAndViews) {
  StartAgent();
  struct Case {
    const char* turn;
    std::function<void(const std::string& request_id)> answer;
    const char* said;
    const char* status;
  } cases[] = {
      {"turn-allow", [&](const std::string& r) { hub_->ACPRespondPermission(id_, r, "allow"); },
       "outcome: selected allow", "completed"},
      {"turn-reject", [&](const std::string& r) { hub_->ACPRespondPermission(id_, r, "reject"); },
       "outcome: selected reject", "failed"},
      {"turn-dismiss", [&](const std::string& r) { hub_->ACPRespondPermission(id_, r, ""); },
       "outcome: cancelled", "failed"},
      {"turn-bridge",
       [&](const std::string& r) { hub_->Bridge().BridgeACPPermissionRespond(id_, r, false); },
       "outcome: selected reject", "failed"},
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    hub_->ACPSendPrompt(id_, "perm", "", c.turn, "local");
    ASSERT_TRUE(test::Eventually([&] { return Texts("acp:permission:" + id_).size() > asked; }));
    c.answer(common::ParseJson(Texts("acp:permission:" + id_)[asked++]).value("id", ""));
    EXPECT_NE(OutcomeOf(c.turn), "");
    EXPECT_EQ(Answer(ItemsOf(c.turn)), c.said);
  }
  EXPECT_EQ(Texts("acp:tool_refused:" + id_).size(), 3u);

  Json stored = Json::array();
  for (const auto& t : acp::loadAllTurnsAscending(WorkDir(), id_)) stored.push_back(Json(t));
  const Json window = Call("GetHistoryWindow", {id_, "", 10, 0})["turns"];
  const Json bridge = hub_->Bridge().BridgeGetACPHistory(id_, 0, 10)["turns"];
  const Json items = Call("ACPGetHistoryItemsWindow", {id_, "", 10, 0})["items"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    for (const Json* turns : std::initializer_list<const Json*>{&stored, &window, &bridge}) {
      const Json* turn = TurnIn(*turns, c.turn);
      ASSERT_NE(turn, nullptr) << turns->dump();
      EXPECT_EQ(ToolStatusIn(*turn), c.status);
    }
    std::string shown;
    for (const Json& item : items) {
      if (item.value("turnId", "") == c.turn && item.contains("tool")) {
        shown = item["tool"].value("status", "");
      }
    }
    EXPECT_EQ(shown, c.status);
    for (const auto& item : ItemsOf(c.turn)) {
      if (item.Tool) {
        EXPECT_EQ(item.Tool->Status, c.status);
      }
    }
  }
}

TEST_F(ACPOpsTest, ModeOfSubTopicStoredInItsOwnProjectFile) {
  const auto sub = hub_->TopicStore()->CreateSubTopic(id_, "child");
  // No agent runs: the mode is stored first, then the send fails.
  EXPECT_EQ(ErrorOf([&] { (void)hub_->ACPSetMode(sub->id, "plan"); }),
            "话题 " + sub->id + " 无 ACP 会话");
  const fs::path own =
      fs::path(project::LocalPendrelDir(WorkDir())) / "tabs" / sub->id.substr(0, 8);
  EXPECT_EQ(project::LoadDir(own.string()).acpModes,
            (std::map<std::string, std::string>{{"opsagent", "plan"}}));
  EXPECT_TRUE(project::Load(WorkDir()).acpModes.empty());
}

TEST_F(ACPOpsTest, ConfigOptionStoredAfterAgentAccepts) {
  auto tool = AgentTool("cfgagent");
  tool.ACPArgs = settings::StringList{std::string(PENDREL_PEERS_DIR) + "/acp/c_agent.mjs"};
  AddTool(tool);
  id_ = NewACPTopic("cfg", "cfgagent")->id;
  StartAgent();
  EXPECT_NE(hub_->ACPSetConfigOption(id_, "mode", "plan").find("plan"), std::string::npos);
  EXPECT_EQ(hub_->TopicStore()->Get(id_)->acpConfigOptions.at("mode"), "plan");
  // The record vanished behind the agent's back: the agent took the choice, the store cannot.
  hub_->TopicStore()->Delete(id_);
  EXPECT_EQ(ErrorOf([&] { (void)hub_->ACPSetConfigOption(id_, "mode", "code"); }),
            "ACP 配置已生效，但保存偏好失败: 话题 " + id_ + " 不存在");
}

TEST_F(ACPOpsTest, ItemByIDFindsItemOlderThanCachedTurns) {
  acp::ChatStore writer;
  for (int i = 0; i < 55; ++i) {
    auto turn = StoredTurn("turn-" + std::to_string(i), At(i));
    if (i == 0) {
      turn.Responses.push_back({"think-0", "thinking", "old thought", 0});
      turn.Items.push_back({"thinking", turn.Responses[0], std::nullopt});
    }
    writer.AppendTurn(id_, WorkDir(), turn);
  }
  const auto item = hub_->ACPGetItemByID(id_, "think-0");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Content, "old thought");
  EXPECT_EQ(item->TurnID, "turn-0");
  EXPECT_TRUE(hub_->ACPGetItemByID(id_, "user-turn-54").has_value());
  EXPECT_FALSE(hub_->ACPGetItemByID(id_, "no-such-item").has_value());
}

TEST_F(ACPOpsTest, PreviousTurnsCarryNotesFromFirstTurnOn) {
  EXPECT_TRUE(hub_->ACPLoadPreviousTurns(id_, 3).empty());
  acp::DailyFile day;
  day.Date = "2026-03-10";
  for (int i = 0; i < 5; ++i)
    day.Turns.push_back(StoredTurn("turn-" + std::to_string(i), At(i * 10)));
  // Two notes before the third turn, fourteen after it.
  for (int i = 0; i < 16; ++i) {
    const int minute = i < 2 ? 15 + i : 21 + i;
    day.SystemNotes.push_back(
        {"note-" + std::to_string(i), "info", "n" + std::to_string(i), At(minute)});
  }
  test::WriteText(acp::dailyFilePath(WorkDir(), id_, day.Date), acp::EncodeDailyFile(day));

  std::vector<std::string> turns, notes;
  for (const auto& item : hub_->ACPLoadPreviousTurns(id_, 3)) {
    if (item.Type == "user") turns.push_back(item.TurnID);
    if (item.Type == "info") notes.push_back(item.ID);
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"turn-2", "turn-3", "turn-4"}));
  ASSERT_EQ(notes.size(), 12u);
  EXPECT_EQ(notes.front(), "note-4");
  EXPECT_EQ(notes.back(), "note-15");
  EXPECT_TRUE(hub_->ACPLoadPreviousTurns("missing", 3).empty());
}

TEST_F(ACPOpsTest, NotesWithoutTurnsAreNewestN) {
  for (const char* text : {"a", "b", "c", "d"}) hub_->ACPRecordSystemNote(id_, "info", text);
  std::vector<std::string> contents;
  for (const auto& item : hub_->ACPLoadPreviousTurns(id_, 3)) contents.push_back(item.Content);
  EXPECT_EQ(contents, (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(ACPOpsTest, UnknownTopicErrors) {
  const acp::ChatTurn turn = StoredTurn("turn-1", At(0));
  const std::string unknown = "话题 missing 不存在";
  EXPECT_EQ(ErrorOf([&] { hub_->ACPRecordSystemNote("missing", "info", "x"); }),
            "topic not found: missing");
  EXPECT_EQ(ErrorOf([&] { (void)hub_->ACPLoadHistory("missing"); }), unknown);
  EXPECT_EQ(ErrorOf([&] { hub_->ACPSaveTurn("missing", turn); }), unknown);
  EXPECT_EQ(ErrorOf([&] { hub_->ACPUpdateLastTurn("missing", turn); }), unknown);
  EXPECT_FALSE(hub_->ACPIsBusy("missing"));
}

TEST_F(ACPOpsTest, TouchActivitySendsStoredTimeWithoutTrailingZeros) {
  hub_->touchTopicActivity(id_);
  const auto e = WaitEvent("topic:activity");
  const std::string sent = e.values[0].value("lastActivityAt", "");
  EXPECT_EQ(e.values[0].value("topicId", ""), id_);
  EXPECT_EQ(sent, common::FormatRfc3339Nano(*hub_->TopicStore()->Get(id_)->lastActivityAt));
  EXPECT_TRUE(std::regex_match(
      sent, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << sent;

  hub_->touchTopicActivity("missing");  // only logged
  int sent_count = 0;
  for (const auto& ev : Events()) sent_count += ev.name == "topic:activity";
  EXPECT_EQ(sent_count, 1);
}

}  // namespace
}  // namespace pendrel::app
