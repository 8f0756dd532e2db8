// HistoryViews on its own, without a hub: real topic and chat stores, and the other roads
// replaced by the Deps functions, so what the views show of a live turn or a terminal
// comes only from what Deps hands them.
#include "pendrel/app/history_road.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

// The two maps stand in for the other roads: a test fills them through OpenTurn and SetOutput, and
// views_ reads them back through the two Deps functions.
class HistoryRoadTest : public testing::Test {
 protected:
  // Members are initialised in declaration order, so home_ must stay ahead of topics_, which needs
  // its data folder. The lambdas capture this while mu_ and the maps are not built yet; that works
  // because they run only when a view is called.
  HistoryRoadTest()
      : topics_(topic::NewStore(home_.DataDir())),
        chats_(std::make_shared<acp::ChatStore>()),
        views_(topics_, chats_,
               {.conversation = [this](const std::string& id) { return FindConversation(id); },
                .terminal_output = [this](const std::string& id) { return Output(id); }}) {}

  // An agent-protocol topic over a fresh work directory.
  topic::TopicPtr NewTopic(const std::string& name) {
    const std::string work = (home_.Root() / "work" / name).string();
    return topics_->Create(name, "", work, "", "", "", "simple", "acp");
  }
  // The time is an hour before now, so a turn stored this way comes before one that OpenTurn
  // starts at once.
  void StoreTurn(const topic::Topic& t, const std::string& id, const std::string& question) {
    acp::ChatTurn turn;
    turn.ID = id;
    turn.Question = question;
    turn.Timestamp = common::ZonedTime{common::Now() - std::chrono::hours(1), 0};
    chats_->AppendTurn(t.id, t.workDir, turn);
  }
  // Hands the road a conversation with an open turn that has begun to answer.
  void OpenTurn(const topic::Topic& t, const std::string& turn_id, const std::string& answer) {
    // The conversation writes to the same chat store as the views read. That is why a window can
    // still find the open turn's question after ForgetConversation.
    auto conv =
        std::make_shared<acp::Conversation>(test::SharedExecutor(), t.id, t.workDir, chats_);
    conv->StartTurn(turn_id, "live question", "", "");
    conv->HandleDelta(answer);
    // The lock covers only the map entry; the turn is started and fed before it is taken.
    std::lock_guard lock(mu_);
    convs_[t.id] = std::move(conv);
  }
  void ForgetConversation(const std::string& topic_id) {
    std::lock_guard lock(mu_);
    convs_.erase(topic_id);
  }
  void SetOutput(const std::string& topic_id, const std::string& text) {
    std::lock_guard lock(mu_);
    outputs_[topic_id] = text;
  }

  static std::vector<std::string> IDs(const std::vector<acp::ChatTurn>& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) out.push_back(t.ID);
    return out;
  }

  test::PrivateHome home_;
  const std::shared_ptr<topic::Store> topics_;
  const std::shared_ptr<acp::ChatStore> chats_;
  HistoryViews views_;

 private:
  // The caller gets its own shared pointer, so a view keeps the conversation alive even if
  // ForgetConversation drops the entry meanwhile.
  std::shared_ptr<acp::Conversation> FindConversation(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = convs_.find(id);
    return it == convs_.end() ? nullptr : it->second;
  }
  // Indexing gives "" for a topic without output, as Deps asks. It may also insert an entry, so
  // even this read needs the lock.
  std::string Output(const std::string& id) {
    std::lock_guard lock(mu_);
    return outputs_[id];
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<acp::Conversation>> convs_;  // guarded by mu_
  std::map<std::string, std::string> outputs_;                       // guarded by mu_
};

// Runs the same views twice, with the conversation present and then forgotten, so that any
// difference comes from Deps alone.
TEST_F(HistoryRoadTest, OpenTurnComesFromTheRoadsConversation) {
  const auto t = NewTopic("live");
  StoreTurn(*t, "old", "old question");
  OpenTurn(*t, "live", "working");

  // No anchor and nothing after it asks for the newest window, the one kind into which the open
  // turn is merged.
  HistoryWindow w = views_.GetHistoryWindow(t->id, "", 10, 0);
  EXPECT_TRUE(w.HasLive);
  EXPECT_EQ(IDs(w.Turns), (std::vector<std::string>{"old", "live"}));
  ASSERT_TRUE(views_.LiveTurn(t->id));
  EXPECT_EQ(views_.LiveTurn(t->id)->Question, "live question");

  // The stored question-only record of the open turn gives way to its live items.
  ACPHistoryItemsWindow items = views_.ACPGetHistoryItemsWindow(t->id, "", 10, 0);
  EXPECT_TRUE(items.HasLive);
  // Each match adds 1. A sum of 2 would mean that the stored prompt was kept beside the live one.
  int live_prompts = 0;
  for (const auto& it : items.Items) live_prompts += it.Type == "user" && it.TurnID == "live";
  EXPECT_EQ(live_prompts, 1);
  ASSERT_FALSE(items.Items.empty());
  EXPECT_EQ(items.Items.back().Type, "assistant");
  EXPECT_EQ(items.Items.back().Content, "working");
  EXPECT_FALSE(items.Items.back().Done);

  const auto rows = views_.GetRecentChatsGlobal(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AIReplyPreview, "working");

  // The road no longer has a conversation: only what is stored is shown.
  ForgetConversation(t->id);
  EXPECT_FALSE(views_.LiveTurn(t->id));
  w = views_.GetHistoryWindow(t->id, "", 10, 0);
  EXPECT_FALSE(w.HasLive);
  // The turn is still listed because its question was stored when it started; only the live flag
  // and the answer are gone.
  EXPECT_EQ(IDs(w.Turns), (std::vector<std::string>{"old", "live"}));
  EXPECT_FALSE(views_.ACPGetHistoryItemsWindow(t->id, "", 10, 0).HasLive);
  // The stored record holds no answer yet, so the preview is empty.
  EXPECT_EQ(views_.GetRecentChatsGlobal(10)[0].AIReplyPreview, "");
}

TEST_F(HistoryRoadTest, TerminalOutputBeforeTheTranscript) {
  struct Case {
    std::string name, output;
    bool transcript;
    std::string want_start;  // "" for an empty replay
  };
  const std::vector<Case> cases{
      {"recorded output wins", "LIVE-OUTPUT", true, "LIVE-OUTPUT"},
      {"no output: the transcript summary", "", true, "\r\n\x1b[2m── 聊天历史"},
      {"neither", "", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives the names term0 to term2. With a topic and work directory of its own,
    // the last case cannot see the transcript written for the second.
    const auto t = NewTopic("term" + std::to_string(&c - cases.data()));
    SetOutput(t->id, c.output);
    if (c.transcript) {
      // One transcript entry in the day file of its month folder: a long rule, sender and time, a
      // short rule, then the text.
      test::WriteText(
          fs::path(project::LocalPendrelDir(t->workDir)) / "chat" / "2026-01" / "2026-01-02.txt",
          "\n" + std::string(80, '=') + "\n发送人：AI\n时间：2026-01-02 15:04:05\n" +
              std::string(40, '=') + "\nfrom the transcript\n");
    }
    const std::string got = views_.GetTerminalHistory(t->id);
    if (c.want_start.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Only the beginning is compared, which is enough to tell the recorded output from the
      // summary's heading.
      EXPECT_TRUE(got.starts_with(c.want_start)) << got;
    }
  }
}

}  // namespace
}  // namespace pendrel::app
