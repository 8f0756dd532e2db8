#include "pendrel-agent/auth/auth.h"

#include <gtest/gtest.h>

#include "pendrel-agent/testing/relay_peer.h"
#include "tests/support/test_support.h"

namespace pagent::auth {
namespace {

using pendrel::test::ErrorOf;

TEST(Auth, LoginOutcomes) {
  testing::RelayPeer relay;
  ASSERT_TRUE(relay.Ready());
  Result ok = Authenticate(relay.AuthURL(), "a1", "k1");
  EXPECT_EQ(ok.relay_url, "ws://127.0.0.1:" + std::to_string(relay.Port()));
  EXPECT_EQ(ok.ticket.size(), 24u);

  EXPECT_EQ(ErrorOf([&] { Authenticate(relay.AuthURL(), "a1", "wrong"); }),
            "auth failed: HTTP 401: invalid agent credentials");
  // A trailing slash is not normalised away: the login goes to "//api/...", which is not found.
  try {
    Authenticate(relay.AuthURL() + "/", "a1", "k1");
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.StatusCode, 404);
  }
  relay.Control({{"op", "auth"}, {"status", 204}});
  EXPECT_EQ(ErrorOf([&] { Authenticate(relay.AuthURL(), "a1", "k1"); }).rfind("auth response decode error: ", 0), 0u);
  relay.Control({{"op", "auth"}, {"status", 200}, {"body", R"({"relay_url":5})"}});
  EXPECT_EQ(ErrorOf([&] { Authenticate(relay.AuthURL(), "a1", "k1"); }).rfind("auth response decode error: ", 0), 0u);
  relay.Control({{"op", "auth"}, {"status", 200}, {"body", std::string(2u << 20, ' ')}});
  EXPECT_FALSE(ErrorOf([&] { Authenticate(relay.AuthURL(), "a1", "k1"); }).empty());
}

TEST(Auth, RefusedBeforeSending) {
  std::string err = ErrorOf([] { Authenticate("http://relay.example.com", "a1", "secret-key"); });
  EXPECT_EQ(err, "auth: refusing plain http to relay.example.com (use https)");
  err = ErrorOf([] { Authenticate("http://127.0.0.1:1", "a1", "secret-key"); });
  EXPECT_EQ(err.rfind("auth network error: ", 0), 0u) << err;
  EXPECT_EQ(err.find("secret-key"), std::string::npos);
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
}

}  // namespace
}  // namespace pagent::auth
