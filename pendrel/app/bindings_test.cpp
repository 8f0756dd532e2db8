#include "pendrel/app/bindings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/app/app.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

TEST(BindingsTest, CallsByNameWithJsonResult) {
  SetVersion("9.9.9", "2601010000");
  auto hub = NewApp();
  common::Json r = CallBinding(*hub, "GetAppVersion", common::Json::array());
  EXPECT_EQ(r, (common::Json{{"version", "9.9.9"}, {"buildDate", "2601010000"}}));
  EXPECT_EQ(CallBinding(*hub, "GetInstanceID", nullptr), hub->GetInstanceID());
  SetVersion("dev", "");
}

TEST(BindingsTest, BadCallsGiveClearErrors) {
  auto hub = NewApp();
  struct Case {
    const char* method;
    common::Json args;
    const char* want;
  } cases[] = {
      {"NoSuchMethod", common::Json::array(), "未知的方法: NoSuchMethod"},
      {"GetAppVersion", common::Json::array({1}), "GetAppVersion: 需要 0 个参数，收到 1 个"},
      {"GetAppVersion", common::Json::object(), "GetAppVersion: 参数必须是数组"},
      // Counts are refused rather than rounded or wrapped.
      {"ACPQueueMove", common::Json::array({"t", "q", 1.5}),
       "ACPQueueMove: 参数无效: 参数 3 应为整数，收到 小数"},
      {"ACPLoadPreviousTurns", common::Json::array({"t", "3"}),
       "ACPLoadPreviousTurns: 参数无效: 参数 2 应为整数，收到 string"},
      {"GetRecentChatsGlobal", common::Json::array({4294967296LL}),
       "GetRecentChatsGlobal: 参数无效: 参数 1 超出整数范围"},
      {"SearchChatHistoryPaged", common::Json::array({"t", "q", nullptr, 0, 0}),
       "SearchChatHistoryPaged: 参数无效: 参数 1 应为文本列表"},
      {"SearchChatHistory", common::Json::array({"t", "q", "question"}),
       "SearchChatHistory: 参数无效: 参数 3 应为对象"},
      {"ACPSaveTurn", common::Json::array({"t", {{"id", 7}}}),
       "ACPSaveTurn: 参数无效: chat record key id is not a text"},
  };
  for (const auto& c : cases) {
    try {
      CallBinding(*hub, c.method, c.args);
      ADD_FAILURE() << c.method << " did not fail";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

// What the user types and the terminal's size keep their order per topic; everything
// else may run beside it.
TEST(BindingsTest, OrderKeysNameTheTopicOfInputCallsOnly) {
  using J = common::Json;
  const struct {
    const char* method;
    J args;
    std::string key;
  } cases[] = {
      {"SendInput", J::array({"t1", "a"}), "t1"},
      {"ResizeTerminal", J::array({"t1", 80, 24}), "t1"},
      {"SendChatMessage", J::array({"t2", "hi", ""}), "t2"},
      {"ACPSendPrompt", J::array({"t3", "p", "", "", ""}), "t3"},
      {"ACPQueueEnqueue", J::array({"t3", "p", ""}), "t3"},
      {"ACPCancel", J::array({"t3"}), ""},  // a cancel must overtake what it cancels
      {"StartSession", J::array({"t1"}), ""},
      {"SendInput", J::array({nullptr, "a"}), ""},
      {"SendInput", J::object(), ""},
      {"NoSuchMethod", J::array({"t1"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CallOrderKey(c.method, c.args), c.key) << c.method;
}

TEST(BindingsTest, NamesAreUnique) {
  auto names = BindingNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

class BindingsHubTest : public HubTest {};

// A stored turn goes in and comes back through the table; null and absent values decode
// as the page means them.
TEST_F(BindingsHubTest, AgentHistoryArgumentsAndResults) {
  const auto t = hub_->TopicStore()->Create("b", "", Work("b"), "", "", "", "simple", "acp");
  const common::Json turn = {
      {"id", "turn-1"},
      {"question", "alpha question"},
      {"timestamp", "2026-01-02T15:04:05+08:00"},
      {"responses", {{{"id", "r1"}, {"type", "text"}, {"content", "beta answer"}}}},
      {"toolCalls", nullptr}};
  EXPECT_EQ(Call("ACPSaveTurn", {t->id, turn}), nullptr);

  const auto history = Call("ACPLoadHistory", {t->id});
  ASSERT_EQ(history["turns"].size(), 1u);
  EXPECT_EQ(history["turns"][0], turn);

  // No fields means every part of a turn; given fields restrict the search to them.
  const auto all = Call("SearchChatHistoryPaged", {{t->id}, "beta", nullptr, nullptr, 0});
  EXPECT_EQ(all["results"].size(), 1u);
  const auto questions_only =
      Call("SearchChatHistoryPaged", {{t->id}, "beta", {{"question", true}}, 0, 0});
  EXPECT_TRUE(questions_only["results"].empty());

  EXPECT_EQ(Call("ACPGetCurrentTurn", {t->id}), nullptr);
  EXPECT_EQ(Call("ACPGetItemByID", {t->id, "no-such-item"}), nullptr);
  // A null count is 0: every stored turn.
  EXPECT_FALSE(Call("ACPLoadPreviousTurns", {t->id, nullptr}).empty());
  EXPECT_EQ(Call("ACPQueueGet", {t->id}), common::Json::array());
}

TEST_F(BindingsHubTest, EmptyHistoryIsNull) {
  const auto t = hub_->TopicStore()->Create("e", "", Work("e"), "", "", "", "simple", "acp");
  EXPECT_EQ(Call("ACPLoadHistory", {t->id}), (common::Json{{"turns", nullptr}}));
}

// The composer's recall list comes from the topic's input history file, newest first, and
// the logger made for the answer is the one later sends write to.
TEST_F(BindingsHubTest, InputHistoryOfATopic) {
  EXPECT_EQ(Call("GetInputHistory", {"no-such-topic"}), common::Json::array());
  const auto t = hub_->TopicStore()->Create("h", "", Work("h"), "", "", "", "simple", "cli");
  EXPECT_EQ(Call("GetInputHistory", {t->id}), common::Json::array());

  const auto other = hub_->TopicStore()->Create("k", "", Work("k"), "", "", "", "simple", "cli");
  test::WriteText(std::filesystem::path(Work("k")) / ".pendrel" / "input_history.jsonl",
                  "{\"t\":\"\",\"v\":\"older\"}\n"
                  "{\"t\":\"2026-01-02T15:04:05+08:00\",\"v\":\"newer\",\"s\":\"timer\"}\n"
                  "{\"t\":\"\",\"v\":\"older\"}\n");
  EXPECT_EQ(Call("GetInputHistory", {other->id}), (common::Json{"older", "newer"}));

  // No session runs, so the send fails, but only after its text went into the history.
  EXPECT_THROW(Call("SendChatMessage", {other->id, "latest", ""}), common::Error);
  EXPECT_EQ(Call("GetInputHistory", {other->id}), (common::Json{"latest", "older", "newer"}));
}

}  // namespace
}  // namespace pendrel::app
