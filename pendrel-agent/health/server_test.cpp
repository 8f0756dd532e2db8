#include "pendrel-agent/health/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/http_client.h"
#include "common/json.h"
#include "pendrel-agent/crypto/keys.h"
#include "tests/support/test_support.h"

namespace pagent::health {
namespace {

common::http::Response Get(int port, const std::string& path, const std::string& method = "GET") {
  static const common::http::Client client;
  common::http::Request req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  return client.Do(req);
}

TEST(Health, PathsAndHeaders) {
  crypto::Key32 pub = crypto::X25519Base(crypto::RandomKey());
  bool connected = false;
  Server s(0, "agent-7", [&] { return connected; }, std::string(crypto::View(pub)));
  s.Start();
  ASSERT_GT(s.BoundPort(), 0);
  const int port = s.BoundPort();

  for (const char* method : {"GET", "POST"}) {
    auto r = Get(port, "/health", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"agent_id\":\"agent-7\",\"relay_connected\":false,\"status\":\"ok\"}\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  }
  connected = true;
  EXPECT_NE(Get(port, "/health").body.find("\"relay_connected\":true"), std::string::npos);
  EXPECT_EQ(Get(port, "/health/").status, 404);
  EXPECT_EQ(Get(port, "/other").status, 404);

  auto fp = Get(port, "/e2e/fingerprint");
  EXPECT_EQ(fp.status, 200);
  EXPECT_EQ(fp.Header("Access-Control-Allow-Origin"), "*");
  common::Json j = common::ParseJson(fp.body);
  EXPECT_EQ(j["algorithm"], "X25519 + XChaCha20-Poly1305 (v2)");
  EXPECT_EQ(j["fingerprint"], crypto::Fingerprint(crypto::View(pub)));
  EXPECT_EQ(common::Base64Decode(j["pubkey_b64"].get<std::string>()), std::string(crypto::View(pub)));
  EXPECT_EQ(j["pubkey_b64"].get<std::string>().size(), 44u);
  EXPECT_EQ(fp.body.back(), '\n');
}

TEST(Health, NoKeyAndTakenPort) {
  Server s(0, "a", nullptr, "");
  s.Start();
  auto r = Get(s.BoundPort(), "/e2e/fingerprint");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"static key not initialized\"}\n");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");

  Server second(s.BoundPort(), "b", nullptr, "");
  second.Start();  // logged, not thrown
  EXPECT_EQ(second.BoundPort(), 0);
}

}  // namespace
}  // namespace pagent::health
