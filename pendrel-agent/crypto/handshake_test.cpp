#include "pendrel-agent/crypto/handshake.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "pendrel-agent/crypto/cipher.h"
#include "tests/support/test_support.h"

namespace pagent::crypto {
namespace {

std::shared_ptr<const StaticKey> MakeStatic() {
  auto k = std::make_shared<StaticKey>();
  k->Private = RandomKey();
  k->Public = X25519Base(k->Private);
  return k;
}

std::string B64(const Key32& k) { return common::Base64Encode(View(k)); }

HandshakeHello Hello(const std::string& id, const Key32& eph_pub, std::int64_t version = 2) {
  return HandshakeHello{"e2e_hello", id, version, B64(eph_pub)};
}

// What the client computes: the same keys from its own ephemeral private key.
SessionKeys ClientKeys(const Key32& c_priv, const std::string& id, const HandshakeReply& r) {
  std::string a_eph = common::Base64Decode(r.eph_pub);
  std::string a_static = common::Base64Decode(r.static_pub);
  Key32 ae{}, as{};
  std::copy(a_eph.begin(), a_eph.end(), ae.begin());
  std::copy(a_static.begin(), a_static.end(), as.begin());
  return DeriveSessionKeys(X25519(c_priv, ae), X25519(c_priv, as), id, X25519Base(c_priv), ae, as);
}

TEST(Handshake, BothEndsDeriveTheSameKeys) {
  auto st = MakeStatic();
  Key32 c_priv = RandomKey();
  AgentHandshake hs(st);
  HandshakeReply reply = hs.HandleHello(Hello("c1", X25519Base(c_priv)));
  EXPECT_EQ(reply.client_id, "c1");
  EXPECT_EQ(reply.static_pub, B64(st->Public));
  EXPECT_EQ(reply.ToJson().dump(),
            common::Json({{"type", "e2e_reply"}, {"client_id", "c1"}, {"eph_pub", reply.eph_pub},
                          {"static_pub", reply.static_pub}})
                .dump());
  SessionKeys agent = hs.Finish();
  SessionKeys client = ClientKeys(c_priv, "c1", reply);
  EXPECT_EQ(agent.client_to_agent, client.client_to_agent);
  EXPECT_EQ(agent.agent_to_client, client.agent_to_client);
  EXPECT_NE(agent.client_to_agent, agent.agent_to_client);

  SendCipher tx(client.client_to_agent);
  RecvCipher rx(agent.client_to_agent);
  Sealed s = tx.Seal("hello");
  EXPECT_EQ(rx.Open(s.nonce, s.box), "hello");
}

TEST(Handshake, ClientIdIsPartOfTheKeys) {
  Key32 a = RandomKey(), b = RandomKey();
  Key32 c = X25519Base(RandomKey()), e = X25519Base(RandomKey()), s = X25519Base(RandomKey());
  SessionKeys k1 = DeriveSessionKeys(a, b, "client-a", c, e, s);
  SessionKeys k2 = DeriveSessionKeys(a, b, "client-b", c, e, s);
  EXPECT_NE(k1.client_to_agent, k2.client_to_agent);
  EXPECT_NE(k1.agent_to_client, k2.agent_to_client);
}

TEST(Handshake, RefusedHellos) {
  auto st = MakeStatic();
  Key32 good = X25519Base(RandomKey());
  struct Case {
    const char* name;
    HandshakeHello hello;
    std::string error;
  };
  const Case cases[] = {
      {"version 1", Hello("c", good, 1), "unsupported e2e version: 1 (expect 2)"},
      {"version 3", Hello("c", good, 3), "unsupported e2e version: 3 (expect 2)"},
      {"31-byte key", {"e2e_hello", "c", 2, common::Base64Encode(std::string(31, 'x'))},
       "malformed eph_pub length: 31"},
      {"no client id", Hello("", good), "client_id required"},
  };
  for (const Case& c : cases) {
    AgentHandshake hs(st);
    EXPECT_EQ(pendrel::test::ErrorOf([&] { hs.HandleHello(c.hello); }), c.error) << c.name;
  }
  EXPECT_EQ(pendrel::test::ErrorOf([] { AgentHandshake hs(nullptr); }), "static key required");
  AgentHandshake fresh(st);
  EXPECT_EQ(pendrel::test::ErrorOf([&] { fresh.Finish(); }), "HandleHello must be called first");
}

TEST(Handshake, SecondHelloAndLowOrderPointRefused) {
  auto st = MakeStatic();
  AgentHandshake hs(st);
  hs.HandleHello(Hello("c", X25519Base(RandomKey())));
  SessionKeys keys = hs.Finish();
  EXPECT_EQ(pendrel::test::ErrorOf([&] { hs.HandleHello(Hello("c", X25519Base(RandomKey()))); }),
            "handshake already finished");

  AgentHandshake low(st);
  Key32 zero{};  // u = 0 is of low order: every scalar gives the all-zero result
  low.HandleHello(Hello("c", zero));
  std::string err = pendrel::test::ErrorOf([&] { low.Finish(); });
  EXPECT_EQ(err.rfind("dh1: ", 0), 0u) << err;
}

TEST(Handshake, DecodeHelloTypes) {
  HandshakeHello h = DecodeHello(common::ParseJson(
      R"({"type":"e2e_hello","client_id":"c9","version":2,"eph_pub":"AAAA"})"));
  EXPECT_EQ(h.client_id, "c9");
  EXPECT_EQ(h.version, 2);
  EXPECT_THROW(DecodeHello(common::ParseJson(R"({"version":"2"})")), common::Error);
  EXPECT_THROW(DecodeHello(common::ParseJson(R"({"client_id":5})")), common::Error);
}

}  // namespace
}  // namespace pagent::crypto
