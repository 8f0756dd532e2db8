#include <gtest/gtest.h>

#include <atomic>

#include "common/encoding.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/fake_agent_test.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

using common::Json;
using fake::Event;

const std::string kEndTurn = R"({"stopReason":"end_turn"})";

class ClientPromptTest : public fake::FakeAgentTest {
 protected:
  void TearDown() override {
    SetImageInjectionForTest(-1);
    FakeAgentTest::TearDown();
  }
  // Sends one prompt and returns its events once the turn has closed.
  std::vector<Event> Turn(const std::string& text = "hi") {
    events_.Clear();
    client_->SendPromptAsync(text, "");
    EXPECT_TRUE(events_.WaitFor("message_end"));
    EXPECT_TRUE(fake::WaitUntil([&] { return !client_->IsPromptBusy(); }));
    return Events();
  }
  static std::vector<Event> Closing(const std::string& result) {
    return {{"msg_usage", result}, {"prompt_done", result}, {"message_end", ""}};
  }
  std::atomic<int> news_{0};
};

TEST_F(ClientPromptTest, ClosingEventsAfterUpdates) {
  Attach();
  agent_.On("session/prompt", [](fake::FakeAgent& a, const Json& m) {
    a.Update({{"sessionUpdate", "agent_thought_chunk"},
              {"content", {{"type", "text"}, {"text", "hmm"}}}});
    a.Update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}});
    a.Reply(m["id"], {{"stopReason", "end_turn"}});
  });
  std::vector<Event> want = {{"thinking", "hmm"},
                             {"tool", R"({"sessionUpdate":"tool_call","toolCallId":"t"})"},
                             {"system_notice", "（已完成，无文字回复）"}};
  for (const Event& e : Closing(kEndTurn)) want.push_back(e);
  EXPECT_EQ(Turn(), want);
  EXPECT_EQ(agent_.Requests("session/prompt").at(0)["params"],
            Json::parse(R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"hi"}]})"));

  // With answer text there is no notice; the model id goes along when given.
  agent_.On("session/prompt", [](fake::FakeAgent& a, const Json& m) {
    a.Update({{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", "ok"}}}});
    a.Reply(m["id"], {{"stopReason", "end_turn"}});
  });
  events_.Clear();
  client_->SendPromptAsync("again", "m-9");
  ASSERT_TRUE(events_.WaitFor("message_end"));
  want = {{"delta", "ok"}};
  for (const Event& e : Closing(kEndTurn)) want.push_back(e);
  EXPECT_EQ(Events(), want);
  EXPECT_EQ(agent_.Requests("session/prompt").at(1)["params"]["modelId"], "m-9");
}

TEST_F(ClientPromptTest, LostSessionIsRecreatedOnce) {
  struct Case {
    const char* name;
    bool second_fails;
  };
  for (const Case c : {Case{"retry succeeds", false}, Case{"retry fails too", true}}) {
    SCOPED_TRACE(c.name);
    fake::TempDir dir;
    fake::FakeAgent agent;
    fake::EventLog events;
    std::atomic<int> prompts{0}, news{0};
    agent.On("session/new", [&](fake::FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"sessionId", "sess-" + std::to_string(++news)}});
    });
    agent.On("session/prompt", [&](fake::FakeAgent& a, const Json& m) {
      if (++prompts == 1 || c.second_fails) {
        a.ReplyError(m["id"], -32000, "Session not found");
      } else {
        a.Reply(m["id"], {{"stopReason", "end_turn"}});
      }
    });
    auto client = fake::AttachClient(
        agent, events, {.work_dir = dir.Path().string(), .data_dir = dir.Path().string()});
    events.Clear();
    client->SendPromptAsync("hi", "");
    ASSERT_TRUE(events.WaitFor("message_end"));
    const std::string error =
        R"({"code":-32000,"error":"RPC -32000: Session not found","message":"Session not found"})";
    std::vector<Event> want = {{"system_notice", "会话已失效，正在重新建立..."},
                               {"session", R"({"sessionId":"sess-2"})"},
                               {"system_notice", "（已完成，无文字回复）"}};
    for (const Event& e : Closing(c.second_fails ? error : kEndTurn)) want.push_back(e);
    EXPECT_EQ(events.All(), want);
    auto sent = agent.Requests("session/prompt");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["params"]["sessionId"], "sess-2");
    client->Stop();
  }
}

TEST_F(ClientPromptTest, NoSessionCountsAsLost) {
  agent_.On("session/new", [this](fake::FakeAgent& a, const Json& m) {
    a.Reply(m["id"], ++news_ == 1 ? Json::object() : Json{{"sessionId", "sess-2"}});
  });
  Attach();
  auto events = Turn();
  EXPECT_EQ(events.front(), (Event{"system_notice", "会话已失效，正在重新建立..."}));
  EXPECT_EQ(agent_.Requests("session/prompt").size(), 1u);
  EXPECT_EQ(agent_.Requests("session/prompt")[0]["params"]["sessionId"], "sess-2");
}

TEST_F(ClientPromptTest, SuccessMentioningSessionIsNotRetried) {
  Attach();
  const Json reply = {{"stopReason", "end_turn"},
                      {"note", "previous session not found, started fresh"}};
  agent_.On("session/prompt", [&](fake::FakeAgent& a, const Json& m) { a.Reply(m["id"], reply); });
  auto events = Turn();
  EXPECT_EQ(events.size(), 4u);  // the no-text notice and the closing events only
  EXPECT_EQ(events.back(), (Event{"message_end", ""}));
  EXPECT_EQ(agent_.Requests("session/prompt").size(), 1u);
  EXPECT_TRUE(agent_.Requests("session/new").size() == 1u);
}

TEST_F(ClientPromptTest, OutputEndDuringPromptGivesJsonError) {
  Attach();
  agent_.On("session/prompt", [](fake::FakeAgent& a, const Json&) { a.CloseOutput(); });
  events_.Clear();
  client_->SendPromptAsync("hi", "");
  ASSERT_TRUE(events_.WaitFor("message_end"));
  auto done = events_.DataOf("prompt_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Json::parse(done[0]),
            (Json{{"error", "session stopped while waiting for session/prompt"}}));
  EXPECT_FALSE(client_->IsPromptBusy());
}

TEST(ACPPromptTextTest, SessionInvalidText) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"error":"no active session"})", true},
      {R"({"error":"RPC -32000: Session Not Found"})", true},
      {"会话 session 不存在", true},
      {"unknown session id", true},
      {R"({"error":"not found"})", false},
      {R"({"stopReason":"end_turn"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSessionInvalidError(c.text), c.want) << c.text;
}

TEST(ACPPromptTextTest, ImageBlocks) {
  fake::TempDir dir;
  const auto png = dir.Path() / "shot.png";
  const auto jpg = dir.Path() / "PHOTO.JPG";
  test::WriteText(png, "PNGDATA");
  test::WriteText(jpg, "JPG");
  const std::string missing = (dir.Path() / "gone.webp").string();
  auto text = [](const std::string& t) { return Json{{"type", "text"}, {"text", t}}; };
  auto image = [](const std::string& data, const std::string& mime) {
    return Json{{"type", "image"}, {"data", common::Base64Encode(data)}, {"mimeType", mime}};
  };
  struct Case {
    std::string in;
    Json want;
  };
  const std::vector<Case> cases = {
      {"no marker 请看图:[x] inline", Json::array({text("no marker 请看图:[x] inline")})},
      {"before\n  请看图:[" + png.string() + "]  \nafter",
       Json::array({text("before"), image("PNGDATA", "image/png"), text("after")})},
      {"请看图:[" + jpg.string() + "]",
       Json::array({image("JPG", "image/jpeg"), text("请看图片")})},
      {"请看图:[" + missing + "]", Json::array({text("请看图:[" + missing + "] (读取失败)")})},
      {"请看图:[" + png.string() + "]\n请看图:[" + jpg.string() + "]\nend",
       Json::array({image("PNGDATA", "image/png"), image("JPG", "image/jpeg"), text("end")})},
  };
  for (const Case& c : cases) EXPECT_EQ(buildPromptContent(c.in), c.want) << c.in;
}

TEST_F(ClientPromptTest, InjectionSwitchDecidesBlocks) {
  test::WriteText(dir_.Path() / "a.gif", "GIF");
  const std::string prompt = "look\n请看图:[" + (dir_.Path() / "a.gif").string() + "]";
  Attach();
  SetImageInjectionForTest(0);
  Turn(prompt);
  SetImageInjectionForTest(1);
  Turn(prompt);
  auto sent = agent_.Requests("session/prompt");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["params"]["prompt"], Json::array({{{"type", "text"}, {"text", prompt}}}));
  EXPECT_EQ(sent[1]["params"]["prompt"],
            Json::parse(R"([{"type":"text","text":"look"},{"type":"image","data":")" +
                        common::Base64Encode("GIF") + R"(","mimeType":"image/gif"}])"));
}

}  // namespace
}  // namespace pendrel::acp
