// Session rules of the hub with an injected clock: hello limits, the session table's
// bound, the throttled expiry notices and the idle clean-up, observed at the test relay.
#include "pendrel-agent/bridge/bridge.h"

#include <array>
#include <atomic>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "pendrel-agent/auth/auth.h"
#include "pendrel-agent/bridge/source.h"
#include "pendrel-agent/crypto/handshake.h"
#include "pendrel-agent/relay/client.h"
#include "pendrel-agent/testing/relay_peer.h"
#include "tests/support/test_support.h"

namespace pagent::bridge {
namespace {

using namespace std::chrono_literals;
using common::Json;

class BridgeRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Ready());
    auto k = std::make_shared<crypto::StaticKey>();
    k->Private = crypto::RandomKey();
    k->Public = crypto::X25519Base(k->Private);
    key_ = k;
    auth::Result r = auth::Authenticate(relay_.AuthURL(), "a1", "k1");
    client_.Connect(r.relay_url, r.ticket);
    BridgeOptions o;
    o.now = [this] { return base_ + std::chrono::milliseconds(offset_ms_.load()); };
    hub_ = std::make_unique<Bridge>(o, client_, key_, nullptr);
  }

  void Advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

  void Hello(const std::string& id) {
    Json h = {{"type", "e2e_hello"}, {"client_id", id}, {"version", 2},
              {"eph_pub", common::Base64Encode(crypto::View(crypto::X25519Base(crypto::RandomKey())))}};
    hub_->HandleMessage(h.dump(), false, "");
  }

  // How many unicasts of this payload type the relay got for the client, once `want` did.
  int Count(const std::string& id, const std::string& type, int want) {
    int n = 0;
    pendrel::test::Eventually([&] {
      n = 0;
      const Json state = relay_.State();
      for (const auto& m : state["agent_messages"])
        if (m.value("type", "") == "unicast" && m.value("client_id", "") == id &&
            m.value("payload_type", "") == type)
          ++n;
      return n >= want;
    }, 5s);
    return n;
  }

  testing::RelayPeer relay_;
  relay::Client client_{relay::Options{.agent_id = "a1"}};
  std::shared_ptr<const crypto::StaticKey> key_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
  std::unique_ptr<Bridge> hub_;
};

TEST_F(BridgeRulesTest, HelloLimits) {
  for (int i = 0; i < 5; ++i) Hello("one");
  EXPECT_EQ(Count("one", "e2e_reply", 5), 5);
  Hello("one");  // sixth within the minute
  EXPECT_EQ(Count("one", "e2e_error", 1), 1);
  Advance(59s);
  Hello("one");
  EXPECT_EQ(Count("one", "e2e_error", 2), 2);
  Advance(1s);  // the oldest accepted hello is now 60 s old
  Hello("one");
  EXPECT_EQ(Count("one", "e2e_reply", 6), 6);

  Advance(2s);
  for (int i = 0; i < 20; ++i) Hello("burst-" + std::to_string(i));
  Hello("burst-late");
  EXPECT_EQ(Count("burst-19", "e2e_reply", 1), 1);
  EXPECT_EQ(Count("burst-late", "e2e_error", 1), 1);
  Advance(1s);
  Hello("burst-late");  // the refused one was not counted; the window has moved on
  EXPECT_EQ(Count("burst-late", "e2e_reply", 1), 1);

  // A hello of another version is counted but answered with nothing.
  Json v1 = {{"type", "e2e_hello"}, {"client_id", "old"}, {"version", 1}, {"eph_pub", ""}};
  hub_->HandleMessage(v1.dump(), false, "");
  EXPECT_EQ(Count("old", "e2e_reply", 1), 0);
}

TEST_F(BridgeRulesTest, ExpiryNoticesAreThrottled) {
  auto stray = [&] {
    Json enc = {{"type", "enc"}, {"client_id", "ghost"}, {"n", "AAAA"}, {"c", "AAAA"}};
    hub_->HandleMessage(enc.dump(), false, "");
  };
  stray();
  EXPECT_EQ(Count("ghost", "session_expired", 1), 1);
  Advance(10s);
  stray();
  Advance(19s);
  stray();
  EXPECT_EQ(Count("ghost", "session_expired", 2), 1);
  Advance(2s);  // 31 s after the first notice
  stray();
  EXPECT_EQ(Count("ghost", "session_expired", 2), 2);
}

TEST_F(BridgeRulesTest, TableIsBoundedAndEvictsTheLeastRecentlySeen) {
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    Advance(60ms);  // a time of its own for each, and under the global hello limit
    Hello("s-" + std::to_string(i));
  }
  ASSERT_TRUE(pendrel::test::Eventually([&] { return hub_->SessionCount() == kMaxSessions; }, 30s));
  Advance(1s);
  Hello("s-0");  // already there: replaced, nobody evicted
  EXPECT_EQ(hub_->SessionCount(), kMaxSessions);
  Hello("newcomer");
  EXPECT_EQ(hub_->SessionCount(), kMaxSessions);
  // s-1 was seen least recently and is gone: its frames find no session.
  Json enc = {{"type", "enc"}, {"client_id", "s-1"}, {"n", "AAAA"}, {"c", "AAAA"}};
  hub_->HandleMessage(enc.dump(), false, "");
  EXPECT_EQ(Count("s-1", "session_expired", 1), 1);
  // Plaintext requests are refused in the required mode, whatever they ask.
  hub_->HandleMessage(R"({"type":"terminal_history_request","payload":{"topic_id":"t"}})", false, "");
  EXPECT_EQ(hub_->SessionCount(), kMaxSessions);
}

TEST_F(BridgeRulesTest, CleanUpPrunesStaleEntriesAndKeepsFreshOnes) {
  auto stray = [&](const std::string& id) {
    Json enc = {{"type", "enc"}, {"client_id", id}, {"n", "AAAA"}, {"c", "AAAA"}};
    hub_->HandleMessage(enc.dump(), false, "");
  };
  auto sizes = [&] {
    const Bridge::TableSizes t = hub_->Sizes();
    return std::array<std::size_t, 3>{t.sessions, t.hello_lists, t.notices};
  };
  using S = std::array<std::size_t, 3>;  // sessions, hello lists, notices
  // t = 0: a session for "idle", a notice for "ghost-old".
  Hello("idle");
  ASSERT_EQ(Count("idle", "e2e_reply", 1), 1);
  stray("ghost-old");
  ASSERT_EQ(Count("ghost-old", "session_expired", 1), 1);
  Advance(30s);
  Hello("busy");
  ASSERT_EQ(Count("busy", "e2e_reply", 1), 1);
  hub_->CleanUp();
  EXPECT_EQ(sizes(), (S{2, 2, 1}));  // everything is fresh
  Advance(31s);  // idle's hello is 61 s old, busy's 31 s
  hub_->CleanUp();
  EXPECT_EQ(sizes(), (S{2, 1, 1}));
  Advance(8min);
  stray("ghost-new");
  ASSERT_EQ(Count("ghost-new", "session_expired", 1), 1);
  hub_->CleanUp();  // ghost-old's notice is 9 min old: kept
  EXPECT_EQ(sizes(), (S{2, 0, 2}));
  Advance(2min);
  hub_->CleanUp();  // 11 min: pruned; ghost-new's (2 min) kept
  EXPECT_EQ(sizes(), (S{2, 0, 1}));
  // A new hello renews busy's session; idle is past 30 minutes at the next pass.
  Advance(10min);
  Hello("busy");
  ASSERT_EQ(Count("busy", "e2e_reply", 2), 2);
  Advance(10min);  // idle: 31 min 1 s, busy: 10 min, ghost-new's notice: 22 min
  hub_->CleanUp();
  EXPECT_EQ(sizes(), (S{1, 0, 1}));  // the one notice left is idle's own
  EXPECT_EQ(Count("idle", "session_expired", 1), 1);
  EXPECT_EQ(Count("busy", "session_expired", 1), 0);
}

// Who receives the history replies, seen as sealed frames per client at the relay: without
// a desktop source every reply goes to the asker; with one (here never connected, so each
// call fails) windows and questions reach every session, search and history the asker.
TEST_F(BridgeRulesTest, HistoryRepliesGoToTheAskerOrToAll) {
  auto ask = [&](const std::string& from, const std::string& type) {
    Json req = {{"id", "r-" + type}, {"type", type}, {"payload", {{"topic_id", "t"}, {"limit", 1}}}};
    hub_->HandleMessage(req.dump(), true, from);
  };
  const char* kAll[] = {"acp_history_window_request", "acp_topic_questions_request",
                        "acp_search_request", "acp_history_request"};
  Hello("A");
  Hello("B");
  ASSERT_EQ(Count("A", "enc", 1), 1);  // its topics_sync
  ASSERT_EQ(Count("B", "enc", 1), 1);
  for (const char* type : kAll) ask("A", type);
  // One relay connection keeps the order: once A's last reply is there, so is anything
  // sent to B before it.
  EXPECT_EQ(Count("A", "enc", 5), 5);
  EXPECT_EQ(Count("B", "enc", 1), 1);

  PendrelSource source({.ws_url = "ws://127.0.0.1:9/internal/ws", .token_file = "/nonexistent"});
  hub_ = std::make_unique<Bridge>(BridgeOptions{}, client_, key_, &source);
  Hello("C");
  Hello("D");
  ASSERT_EQ(Count("C", "enc", 1), 1);
  ASSERT_EQ(Count("D", "enc", 1), 1);
  for (const char* type : kAll) ask("C", type);
  EXPECT_EQ(Count("C", "enc", 5), 5);
  EXPECT_EQ(Count("D", "enc", 3), 3);  // the window and the questions
}

}  // namespace
}  // namespace pagent::bridge
