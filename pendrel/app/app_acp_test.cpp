#include "pendrel/app/acp_road.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.h"
#include "common/paths.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/settings/settings.h"
#include "pendrel/topic/store.h"
#include "tests/support/test_support.h"

namespace pendrel::app {

// Reaches the callbacks directly, for events that no test agent sends.
struct ACPCallbackProbe {
  static void Event(App& hub, const std::string& id, const std::string& type,
                    const std::string& data) {
    hub.acp_->onACPEvent(id, type, data);
  }
  static void Permission(App& hub, const std::string& id, const std::string& req,
                         const std::string& params) {
    hub.acp_->onACPPermission(id, req, params);
  }
  static void Outcome(App& hub, const std::string& id, const std::string& turn,
                      const std::string& outcome) {
    hub.acp_->dispatchTurnOutcome(id, turn, outcome);
  }
  static std::shared_ptr<acp::Conversation> Conv(App& hub, const std::string& id) {
    return hub.acp_->getOrCreateConversation(id);
  }
  static std::shared_ptr<acp::ChatStore> Store(App& hub) { return hub.acp_->ChatStore(); }
};

namespace {

using common::Json;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Probe = ACPCallbackProbe;

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ACPDebugLogTest, EmptiesNarrowsAndWritesStampedLines) {
  test::PrivateHome home;
  const auto path = home.Tmp() / "debug.log";
  test::WriteText(path, "old line\n");
  ::chmod(path.c_str(), 0644);
  {
    ACPDebugLog log(path.string());
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(test::ReadText(path), "");
    EXPECT_TRUE(log.Write("first"));  // begins the batch
    EXPECT_FALSE(log.Write("second"));
    EXPECT_EQ(test::ReadText(path), "");
  }
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d{3} first\n\d\d:\d\d:\d\d\.\d{3} second\n)");
  EXPECT_TRUE(std::regex_match(test::ReadText(path), line)) << test::ReadText(path);
}

TEST(ACPDebugLogTest, RefusesALinkAtItsName) {
  test::PrivateHome home;
  const auto target = home.Tmp() / "elsewhere";
  const auto path = home.Tmp() / "debug.log";
  test::WriteText(target, "keep");
  std::filesystem::create_symlink(target, path);
  ACPDebugLog log(path.string());
  EXPECT_FALSE(log.Write("never"));
  EXPECT_EQ(test::ReadText(target), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(ACPCommandFilterTest, Table) {
  const std::vector<std::string> blocked{" Compact ", "  ", ""};
  struct Case {
    const char* name;
    const char* payload;
    const char* want;
  } cases[] = {
      {"drops blocked in any case, other keys go",
       R"({"x":1,"availableCommands":[{"name":"compact"},{"name":"REVIEW"},{"name":"COMPACT","d":1}]})",
       R"({"availableCommands":[{"name":"REVIEW"}]})"},
      {"unreadable elements and blank names stay",
       R"({"availableCommands":[1,{"name":2},{"name":""},"compact",{"name":"compact"}]})",
       R"({"availableCommands":[1,{"name":2},{"name":""},"compact"]})"},
      {"missing list", R"({"x":1})", R"({"availableCommands":null})"},
      {"null list", R"({"availableCommands":null})", R"({"availableCommands":null})"},
      {"empty after filtering", R"({"availableCommands":[{"name":"compact"}]})",
       R"({"availableCommands":[]})"},
      {"list that is no list", R"({"availableCommands":"compact"})",
       R"({"availableCommands":"compact"})"},
      {"not an object", R"([{"name":"compact"}])", R"([{"name":"compact"}])"},
      {"not JSON", "compact", "compact"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterCommandsPayload(c.payload, blocked), c.want) << c.name;
  }
}

// A bridge client on the hub's listener; a read that gets nothing for two seconds throws.
class BridgeListener {
 public:
  BridgeListener(int port, const std::string& token, const std::function<void()>& registered)
      : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/internal/ws?local_token=" + token);
    registered();
  }
  // The next frame of the named event.
  Json Next(const std::string& name) {
    for (;;) {
      Json f = Read();
      if (f.value("event", "") == name) return f;
    }
  }

 private:
  Json Read() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> done;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (!done) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      throw std::runtime_error("no frame within 10 s");
    }
    if (*done) throw beast::system_error(*done);
    return Json::parse(beast::buffers_to_string(buf.data()));
  }

  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

class ACPDispatchTest : public ACPHubTest {
 protected:
  void SetUp() override {
    ACPHubTest::SetUp();
    if (IsSkipped()) return;
    AddTool(AgentTool("hubagent"));
    topic_ = NewACPTopic("disp", "hubagent")->id;
  }
  BridgeListener Listen() {
    // The server counts a client once it is registered for events, a moment after the
    // handshake.
    return BridgeListener(bridge_port_, test::ReadText(home_.DataDir() / "agent_token.txt"), [&] {
      EXPECT_TRUE(test::Eventually(
          [&] { return hub_->GetAgentBridgeStatus().value("connectedCount", 0) > 0; }));
    });
  }
  // The "session:state" payloads of the topic so far, as "state/status".
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name != "session:state" || e.values[0]["topicId"] != topic_) continue;
      out.push_back(e.values[0]["state"].get<std::string>() + "/" +
                    e.values[0]["status"].get<std::string>());
    }
    return out;
  }
  void Feed(const std::string& type, const std::string& data = "") {
    Probe::Event(*hub_, topic_, type, data);
  }

  std::string topic_;
};

TEST_F(ACPDispatchTest, UserMessageIsAnObjectForTheFrontEndAndPlainForTheBridge) {
  auto bridge = Listen();
  Probe::Conv(*hub_, topic_)->StartTurn("turn-1", "q", "", "");
  Feed("user_msg", "hello \"there\"");
  EXPECT_EQ(Texts("acp:user_msg:" + topic_),
            std::vector<std::string>{R"({"text":"hello \"there\"","turnId":"turn-1"})"});
  const Json frame = bridge.Next("acp:event");
  EXPECT_EQ(frame["event_type"], "user_msg");
  EXPECT_EQ(frame["data"], "hello \"there\"");
  EXPECT_EQ(frame["turn_id"], "turn-1");
}

// A kind the hub does not know goes on under its own text and changes nothing.
TEST_F(ACPDispatchTest, UnknownEventKindPassesThroughUnderItsOwnText) {
  auto bridge = Listen();
  Probe::Conv(*hub_, topic_)->StartTurn("turn-1", "q", "", "");
  Feed("vendor_note", R"({"x":1})");
  EXPECT_EQ(Texts("acp:vendor_note:" + topic_), std::vector<std::string>{R"({"x":1})"});
  const Json frame = bridge.Next("acp:event");
  EXPECT_EQ(frame["event_type"], "vendor_note");
  EXPECT_EQ(frame["data"], R"({"x":1})");
  EXPECT_EQ(frame["turn_id"], "turn-1");
  EXPECT_TRUE(States().empty());
  EXPECT_TRUE(Probe::Conv(*hub_, topic_)->IsBusy());
  std::string log;
  EXPECT_TRUE(test::Eventually([&] {
    log = test::ReadText(common::PrivateTempDir() / "pendrel_acp_debug.log");
    return log.find("type=vendor_note data={\"x\":1}") != std::string::npos;
  })) << log;
}

TEST_F(ACPDispatchTest, WidgetReachesOnlyTheFrontEndAndNeverTheDebugLog) {
  auto bridge = Listen();
  Feed("orvane_widget", R"({"secret":"descriptor"})");
  Feed("message_end");
  EXPECT_EQ(Texts("acp:orvane_widget:" + topic_),
            std::vector<std::string>{R"({"secret":"descriptor"})"});
  EXPECT_EQ(bridge.Next("acp:event")["event_type"], "message_end");
  EXPECT_TRUE(States().empty());
  std::string log;
  EXPECT_TRUE(test::Eventually([&] {
    log = test::ReadText(common::PrivateTempDir() / "pendrel_acp_debug.log");
    return log.find("type=message_end") != std::string::npos;  // the batch is out
  })) << log;
  EXPECT_NE(log.find("type=orvane_widget data=[Orvane Widget descriptor redacted]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("descriptor\""), std::string::npos);
  EXPECT_EQ(ModeOf(common::PrivateTempDir() / "pendrel_acp_debug.log"), 0600u);
}

TEST_F(ACPDispatchTest, SessionStatesFollowTheEvents) {
  Probe::Conv(*hub_, topic_)->StartTurn("turn-1", "q", "", "");
  Feed("tool", R"({"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending"})");
  Feed("delta", "a");
  Feed("session", R"({"sessionId":"s"})");  // a re-announcement in the middle of the turn
  Feed("thinking", "b");
  Feed("prompt_done", R"({"stopReason":"end_turn"})");
  Feed("message_end");
  Feed("disconnected");
  EXPECT_EQ(States(),
            (std::vector<std::string>{"running/acp busy", "idle/acp connected", "running/acp busy",
                                      "idle/acp idle", "stopped/acp disconnected"}));
}

TEST_F(ACPDispatchTest, ToolEventsNameTheirItemForTheBridge) {
  auto bridge = Listen();
  auto conv = Probe::Conv(*hub_, topic_);
  conv->StartTurn("turn-1", "q", "", "");
  Feed("tool", R"({"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending"})");
  Feed("tool", "not json");
  Json frame = bridge.Next("acp:event");
  EXPECT_EQ(frame["turn_id"], "turn-1");
  EXPECT_EQ(frame["item_id"], conv->GetToolItemID("c1"));
  EXPECT_FALSE(frame.value("item_id", "").empty());
  EXPECT_FALSE(bridge.Next("acp:event").contains("item_id"));
}

TEST_F(ACPDispatchTest, DisconnectSavesTheOpenTurn) {
  Probe::Conv(*hub_, topic_)->StartTurn("turn-1", "question", "", "");
  Feed("delta", "partial answer");
  Feed("disconnected");
  const auto history = Probe::Store(*hub_)->Load(topic_, Work("disp"));
  ASSERT_EQ(history.Turns.size(), 1u);
  EXPECT_EQ(history.Turns[0].ID, "turn-1");
  ASSERT_EQ(history.Turns[0].Responses.size(), 1u);
  EXPECT_EQ(history.Turns[0].Responses[0].Content, "partial answer");
  EXPECT_FALSE(Probe::Conv(*hub_, topic_)->IsBusy());
}

TEST_F(ACPDispatchTest, PermissionCarriesItsIdOnlyInsideAnObject) {
  auto bridge = Listen();
  Probe::Permission(*hub_, topic_, "7", R"({"sessionId":"s","options":[]})");
  Probe::Permission(*hub_, topic_, R"("r-1")", "[1,2]");
  EXPECT_EQ(Texts("acp:permission:" + topic_),
            (std::vector<std::string>{R"({"sessionId":"s","options":[],"id":"7"})", "[1,2]"}));
  Json first = bridge.Next("acp:permission");
  EXPECT_EQ(first["req_id"], "7");
  EXPECT_EQ(first["data"], R"({"sessionId":"s","options":[]})");
  EXPECT_EQ(bridge.Next("acp:permission")["req_id"], R"("r-1")");
}

TEST_F(ACPDispatchTest, OutcomeIsStoredAndSent) {
  auto conv = Probe::Conv(*hub_, topic_);
  conv->StartTurn("turn-1", "q", "", "");
  Probe::Outcome(*hub_, topic_, "turn-1", "complete_ack");
  EXPECT_EQ(hub_->TopicStore()->Get(topic_)->lastOutcome, "complete_ack");
  const auto history = Probe::Store(*hub_)->Load(topic_, Work("disp"));
  ASSERT_EQ(history.Turns.size(), 1u);
  EXPECT_EQ(history.Turns[0].Outcome, "complete_ack");
  EXPECT_EQ(Texts("acp:turn_outcome:" + topic_),
            std::vector<std::string>{R"({"turnId":"turn-1","outcome":"complete_ack"})"});

  Probe::Outcome(*hub_, topic_, "", "complete_ack");
  Probe::Outcome(*hub_, topic_, "turn-1", "");
  EXPECT_EQ(Texts("acp:turn_outcome:" + topic_).size(), 1u);
}

TEST_F(ACPDispatchTest, OutcomeOfADeletedTopicStillGoesOut) {
  auto bridge = Listen();
  hub_->TopicStore()->Delete(topic_);
  Probe::Outcome(*hub_, topic_, "turn-\"9", "soft_error");
  EXPECT_EQ(Texts("acp:turn_outcome:" + topic_),
            std::vector<std::string>{R"({"turnId":"turn-\"9","outcome":"soft_error"})"});
  Json frame = bridge.Next("acp:event");
  EXPECT_EQ(frame["event_type"], "turn_outcome");
  EXPECT_EQ(frame["turn_id"], "turn-\"9");
  EXPECT_EQ(Json::parse(frame["data"].get<std::string>())["outcome"], "soft_error");
}

// The real agent announces "compact" and "review"; its death mid-turn stops the topic.
TEST_F(ACPDispatchTest, AgentCommandsArriveFilteredAndACrashStopsTheTopic) {
  auto tool = AgentTool("blocker");
  tool.BlockedACPCommands = settings::StringList{"COMPACT"};
  AddTool(tool);
  topic_ = NewACPTopic("blocked", "blocker")->id;
  hub_->StartSession(topic_);
  const Event commands = WaitEvent("acp:commands:" + topic_);
  ASSERT_FALSE(commands.name.empty());
  EXPECT_EQ(Json::parse(commands.values[0].get<std::string>()),
            Json::parse(R"({"availableCommands":[{"name":"review",)"
                        R"("description":"Review the change","input":null}]})"));
  ASSERT_TRUE(test::Eventually([&] { return !States().empty(); }));
  EXPECT_EQ(States().front(), "idle/acp connected");

  hub_->ACPSendPrompt(topic_, "crash", "", "turn-crash", "test");
  const Event stopped = WaitEvent("session:state", [&](const Json& v) {
    return v[0]["topicId"] == topic_ && v[0]["state"] == "stopped";
  });
  ASSERT_FALSE(stopped.name.empty());
  EXPECT_EQ(stopped.values[0]["status"], "acp disconnected");
}

}  // namespace
}  // namespace pendrel::app
