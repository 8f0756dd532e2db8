// The bridge source against a stand-in desktop bridge (tests/peers/relay/fake_desktop.mjs).
#include "pendrel-agent/bridge/source.h"

#include <mutex>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "pendrel-agent/testing/child.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pagent::bridge {
namespace {

using namespace std::chrono_literals;
using common::Json;
using pendrel::test::ErrorOf;
using pendrel::test::Eventually;

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = common::RandomHex(32);
    pendrel::test::WriteText(home_.Root() / "agent_token.txt", token_ + "\n");
    desktop_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"node", std::string(PEERS_DIR) + "/relay/fake_desktop.mjs", token_},
        std::vector<std::string>{});
    ASSERT_TRUE(desktop_->WaitForOut("\"ready\":true", 60s));
    const std::string out = desktop_->Stdout();
    port_ = common::ParseJson(out.substr(0, out.find('\n')))["port"].get<int>();
  }

  std::unique_ptr<PendrelSource> Make() {
    SourceOptions o;
    o.ws_url = "ws://127.0.0.1:" + std::to_string(port_) + "/internal/ws";
    o.token_file = (home_.Root() / "agent_token.txt").string();
    o.reconnect_interval = 200ms;
    o.topic_refresh_delay = 50ms;
    o.call_timeout = 500ms;
    return std::make_unique<PendrelSource>(o);
  }

  void Connect(PendrelSource& s) {
    s.Connect([this](const std::string& m) {
      std::lock_guard lock(mu_);
      sent_.push_back(m);
    }, [this] { ++disconnects_; });
  }

  bool Sent(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (const auto& m : sent_)
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }

  void Push(PendrelSource& s, const Json& frame) { s.CallRPC("Push", {{"frame", frame}}); }

  pendrel::test::PrivateHome home_;
  std::string token_;
  std::unique_ptr<testing::Child> desktop_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
  std::atomic<int> disconnects_{0};
};

TEST_F(SourceTest, CallsRepliesAndTimeouts) {
  auto s = Make();
  EXPECT_EQ(ErrorOf([&] { s->CallRPC("Echo", Json::object()); }), "not connected to pendrel");
  Connect(*s);
  const std::uint64_t first = s->LastCallID() + 1;
  EXPECT_EQ(common::ParseJson(s->CallRPC("Echo", {{"x", 1}}))["x"], 1);
  EXPECT_EQ(s->LastCallID(), first);
  struct Case {
    const char* method;
    std::string error;
  };
  const Case cases[] = {
      {"Fail", "rpc error: boom"},        // an ok result beside the error still fails
      {"FailEmpty", "rpc error: "},
      {"NoSuch", "rpc error: unknown method: NoSuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { s->CallRPC(c.method, Json::object()); }), c.error);
  EXPECT_EQ(ErrorOf([&] { s->CallRPC("Slow", {{"ms", 1500}}); }), "rpc timeout: Slow");
  // The late reply finds no caller and is dropped; the next call is answered by its own.
  EXPECT_EQ(common::ParseJson(s->CallRPC("Echo", {{"y", 2}}))["y"], 2);
  const std::uint64_t before = s->LastCallID();
  s->ResizeTerminal("t", 0, 40);  // no call for a size below one
  EXPECT_EQ(s->LastCallID(), before);
}

TEST_F(SourceTest, EventsBecomeRelayMessages) {
  auto s = Make();
  std::atomic<int> state_calls{0}, topic_calls{0};
  SourceCallbacks cb;
  cb.OnStateChanged = [&](const std::string&, const std::string&, const std::string&) { ++state_calls; };
  cb.OnTopicChanged = [&](const std::string&, const std::string&) { ++topic_calls; };
  s->SetCallbacks(cb);
  Connect(*s);
  Push(*s, {{"event", "session:output"}, {"topic_id", "t1"}, {"data", "aGk="}});
  ASSERT_TRUE(Eventually([&] { return Sent(R"("type":"terminal_output","topic_id":"t1","data":"aGk=","encoding":"base64")"); }));
  Push(*s, {{"event", "session:state"}, {"topic_id", "t1"}, {"state", "running"}});
  ASSERT_TRUE(Eventually([&] { return Sent("session_state_changed") && state_calls == 1; }));
  Push(*s, {{"event", "topics:changed"}, {"action", "renamed"}, {"topic", {{"id", "t9"}}}});
  Push(*s, {{"event", "topics:changed"}, {"action", "created"}, {"topic", {{"id", "t8"}}}});
  ASSERT_TRUE(Eventually([&] { return Sent("topic_created"); }));
  EXPECT_EQ(topic_calls, 1) << "renamed must do nothing";
  // A frame with both call_id and method is an event, not a reply.
  Push(*s, {{"call_id", "rpc-999"}, {"method", "x"}, {"event", "terminal:resized"}, {"topic_id", "t2"},
            {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(Eventually([&] { return Sent(R"("type":"terminal_resized","topic_id":"t2","cols":80,"rows":24)"); }));

  Json topics = s->GetTopics();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_FALSE(topics[0].contains("model_id"));
  EXPECT_FALSE(topics[0].contains("context_used"));
  EXPECT_EQ(topics[0]["short_id"], "t1short");
  EXPECT_FALSE(topics[1].contains("short_id"));
  EXPECT_EQ(topics[1]["tags"], Json::array({"tag"}));
}

TEST_F(SourceTest, LossFailsWaitingCallsAndReconnects) {
  auto s = Make();
  Connect(*s);
  EXPECT_EQ(ErrorOf([&] { s->CallRPC("Drop", Json::object()); }), "not connected to pendrel: connection lost");
  ASSERT_TRUE(Eventually([&] { return disconnects_ == 1; }));
  ASSERT_TRUE(Eventually([&] { return s->Connected(); }, 30s));
  EXPECT_EQ(common::ParseJson(s->CallRPC("Echo", Json::object()))["connections"], 2);
  // One second after the reconnection the fresh topic list goes to the sessions.
  ASSERT_TRUE(Eventually([&] { return Sent("\"type\":\"topics_sync\""); }, 30s));
  // A changed token is read at the next dial.
  pendrel::test::WriteText(home_.Root() / "agent_token.txt", "wrong");
  EXPECT_EQ(ErrorOf([&] { s->CallRPC("Drop", Json::object()); }), "not connected to pendrel: connection lost");
  ASSERT_TRUE(desktop_->WaitForOut("refused upgrade", 30s));
  EXPECT_FALSE(s->Connected());
  pendrel::test::WriteText(home_.Root() / "agent_token.txt", token_);
  ASSERT_TRUE(Eventually([&] { return s->Connected(); }, 30s));
  EXPECT_FALSE(s->SendEvent({{"no_event", 1}}));
  EXPECT_TRUE(s->SendEvent({{"event", "e2e:session-established"}, {"client_id", "c"}}));
}

TEST_F(SourceTest, ALossDuringTheRefreshAfterAReconnectIsDialedAgain) {
  auto s = Make();
  std::atomic<int> syncs{0};
  // The first refresh loses the connection from inside its own send, before the
  // reconnection has finished.
  s->Connect([&](const std::string& m) {
    if (m.find("\"type\":\"topics_sync\"") == std::string::npos) return;
    if (++syncs == 1) (void)ErrorOf([&] { s->CallRPC("Drop", Json::object()); });
  }, [] {});
  EXPECT_EQ(ErrorOf([&] { s->CallRPC("Drop", Json::object()); }), "not connected to pendrel: connection lost");
  ASSERT_TRUE(Eventually([&] { return syncs == 2; }, 30s));
  EXPECT_EQ(common::ParseJson(s->CallRPC("Echo", Json::object()))["connections"], 3);
}

}  // namespace
}  // namespace pagent::bridge
