#include "pendrel-agent/relay/client.h"

#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel-agent/auth/auth.h"
#include "pendrel-agent/relay/dial.h"
#include "pendrel-agent/testing/relay_peer.h"
#include "tests/support/test_support.h"

namespace pagent::relay {
namespace {

using namespace std::chrono_literals;
using pendrel::test::ErrorOf;
using pendrel::test::Eventually;
using testing::RelayPeer;

// The messages a read loop received, for waits from the test thread.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> messages;
  void Add(std::string m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
  }
  bool Has(const std::string& needle) {
    std::lock_guard lock(mu);
    for (const auto& m : messages)
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
  std::size_t LargestSize() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& m : messages) n = std::max(n, m.size());
    return n;
  }
};

// Connect with a fresh login; the read loop runs on its own thread until the connection ends.
struct Session {
  Client client;
  Inbox inbox;
  std::future<void> loop;
  explicit Session(Options o) : client(std::move(o)) {}
  ~Session() { client.Close(); }
  void Login(RelayPeer& relay) {
    auth::Result r = auth::Authenticate(relay.AuthURL(), "a1", "k1");
    client.Connect(r.relay_url, r.ticket);
    loop = std::async(std::launch::async, [this] {
      client.ReadLoop([this](std::string m) { inbox.Add(std::move(m)); }, [] {});
    });
  }
  bool LoopEnded(std::chrono::milliseconds within) {
    return loop.valid() && loop.wait_for(within) == std::future_status::ready;
  }
};

Options Fast() {
  Options o;
  o.agent_id = "a1";
  o.ping_interval = 10s;
  o.ack_timeout = 2s;
  return o;
}

TEST(RelayClient, RegistersSendsReceivesAndCloses) {
  RelayPeer relay;
  ASSERT_TRUE(relay.Ready());
  Session s(Fast());
  s.Login(relay);
  EXPECT_TRUE(s.client.IsConnected());
  common::Json st = relay.State();
  ASSERT_EQ(st["registrations"], 1);
  const common::Json reg = st["agent_messages"][0];
  EXPECT_EQ(reg["agent_id"], "a1");
  EXPECT_EQ(reg["platform"], "linux/amd64");
  EXPECT_EQ(reg["agent_version"], "1.0.0");
  EXPECT_EQ(reg["pendrel_version"], "1.0.0");

  relay.Control({{"op", "send_agent"}, {"message", {{"type", "ping"}}}});
  ASSERT_TRUE(Eventually([&] { return s.inbox.Has("\"ping\""); }));
  s.client.Send(R"({"type":"pong"})");
  ASSERT_TRUE(Eventually([&] { return relay.State()["pongs"] == 1; }));

  s.client.Close();
  s.client.Close();
  ASSERT_TRUE(s.LoopEnded(30s));
  EXPECT_FALSE(s.client.IsConnected());
  EXPECT_EQ(ErrorOf([&] { s.client.Send("{}"); }), "relay: not connected");
  ASSERT_TRUE(Eventually([&] { return relay.State()["agent_close_codes"].size() == 1; }));
  EXPECT_EQ(relay.State()["agent_close_codes"][0], 1000);
}

TEST(RelayClient, HandshakeOutcomes) {
  RelayPeer relay;
  ASSERT_TRUE(relay.Ready());
  struct Case {
    const char* mode;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {"ok", ""},
      {"noroom", ""},
      {"bad", R"(relay: unexpected handshake response: {"type":"hello_there"})"},
      {"none", "relay: register_agent_ack read error: no acknowledgement within 2s"},
  };
  for (const Case& c : cases) {
    relay.Control({{"op", "ack"}, {"mode", c.mode}});
    Client client(Fast());
    auth::Result r = auth::Authenticate(relay.AuthURL(), "a1", "k1");
    EXPECT_EQ(ErrorOf([&] { client.Connect(r.relay_url, r.ticket); }), c.error) << c.mode;
    EXPECT_EQ(client.IsConnected(), c.error.empty()) << c.mode;
  }
  Client client(Fast());
  auth::Result r = auth::Authenticate(relay.AuthURL(), "a1", "k1");
  std::string err = ErrorOf([&] { client.Connect(r.relay_url, "not-a-ticket"); });
  EXPECT_EQ(err.rfind("relay: dial error: ", 0), 0u) << err;
  EXPECT_EQ(err.find("not-a-ticket"), std::string::npos) << err;
  EXPECT_EQ(ErrorOf([&] { client.Connect("ftp://x", "t"); }).rfind("relay: invalid URL: ", 0), 0u);
}

TEST(RelayClient, SilentRelayHitsTheIdleLimit) {
  RelayPeer relay;
  ASSERT_TRUE(relay.Ready());
  Options o = Fast();
  o.ping_interval = 300ms;
  Session s(o);
  s.Login(relay);
  relay.Control({{"op", "silent"}, {"on", true}});
  ASSERT_TRUE(s.LoopEnded(30s));
  EXPECT_FALSE(s.client.IsConnected());
  EXPECT_GE(relay.State()["pings_seen"].get<int>(), 2);
}

TEST(RelayClient, PongsAndReRegistrationKeepItAlive) {
  RelayPeer relay;
  ASSERT_TRUE(relay.Ready());
  Options o = Fast();
  o.ping_interval = 200ms;
  o.re_register_interval = 300ms;
  Session s(o);
  s.Login(relay);
  ASSERT_TRUE(Eventually([&] { return relay.State()["registrations"].get<int>() >= 3; }, 30s));
  EXPECT_TRUE(s.client.IsConnected());
  EXPECT_FALSE(s.LoopEnded(0ms));
}

TEST(RelayClient, OversizedMessageIsDiscardedAndTheConnectionKept) {
  RelayPeer relay;
  ASSERT_TRUE(relay.Ready());
  Session s(Fast());
  s.Login(relay);
  relay.Control({{"op", "send_agent_big"}, {"bytes", 33 << 20}});
  relay.Control({{"op", "send_agent"}, {"text", R"({"type":"after"})"}});
  ASSERT_TRUE(Eventually([&] { return s.inbox.Has("\"after\""); }, 60s));
  EXPECT_LT(s.inbox.LargestSize(), 1024u);
  EXPECT_TRUE(s.client.IsConnected());
}

TEST(RelayClient, WssThroughConnectProxy) {
  pendrel::test::PrivateHome home;
  const std::string dir = home.Root().string();
  ASSERT_TRUE(testing::MakeTestCertificates(dir));
  RelayPeer relay({.tls_cert = dir + "/server.pem", .tls_key = dir + "/server.key", .proxy = true,
                   .public_host = "relay.test"});
  ASSERT_TRUE(relay.Ready());
  pendrel::test::ScopedEnv env({"SSL_CERT_FILE", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"});
  env.Set("SSL_CERT_FILE", dir + "/ca.pem");
  env.Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(relay.ProxyPort()));
  env.Unset("NO_PROXY");
  env.Unset("no_proxy");
  env.Unset("https_proxy");
  Client client(Fast());
  const std::string url = "wss://relay.test:" + std::to_string(relay.Port());
  // A ticket minted by the hook: the login itself is tested over plain loopback.
  const std::string ticket = relay.Control({{"op", "ticket"}})["ticket"].get<std::string>();
  client.Connect(url, ticket);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(relay.State()["tunnels"], 1);

  // Without the CA the certificate is refused.
  env.Unset("SSL_CERT_FILE");
  Client strict(Fast());
  std::string err = ErrorOf([&] { strict.Connect(url, "t"); });
  EXPECT_EQ(err.rfind("relay: dial error: ", 0), 0u) << err;
}

TEST(RelayUrl, QueryAndProxyRules) {
  EXPECT_EQ(WithQueryParam("ws://h:1/ws/agent", "ticket", "a b&c"), "ws://h:1/ws/agent?ticket=a+b%26c");
  EXPECT_EQ(WithQueryParam("ws://h/x?z=1&a=2", "ticket", "t"), "ws://h/x?a=2&ticket=t&z=1");
  WsURL u = ParseWsURL("wss://[::1]:9/p?q=1");
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "9");
  EXPECT_EQ(u.target, "/p?q=1");
  EXPECT_EQ(ParseWsURL("ws://relay.example").port, "80");

  pendrel::test::ScopedEnv env({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"});
  for (const char* n : {"https_proxy", "http_proxy", "no_proxy"}) env.Unset(n);
  env.Set("HTTPS_PROXY", "http://proxy:3128");
  env.Set("HTTP_PROXY", "http://plain:3128");
  env.Set("NO_PROXY", "internal.example, .corp.example,other:8443");
  struct Case {
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {"wss://relay.example", "http://proxy:3128"}, {"ws://relay.example", "http://plain:3128"},
      {"wss://127.0.0.1:5", ""},                    {"wss://localhost", ""},
      {"wss://internal.example", ""},               {"wss://a.corp.example", ""},
      {"wss://other:8443", ""},                     {"wss://other:443", "http://proxy:3128"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyFor(ParseWsURL(c.url)), c.proxy) << c.url;
}

}  // namespace
}  // namespace pagent::relay
