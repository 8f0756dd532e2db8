#include "pendrel/cloudsync/client.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/platform/secret.h"
#include "tests/support/cloud_server.h"
#include "tests/support/test_support.h"

namespace pendrel::cloudsync {
namespace {

namespace fs = std::filesystem;
using common::Json;
using test::ErrorOf;

mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(CloudBase, Validation) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"  https://cloud.example/api// ", "https://cloud.example/api"},
      {"HTTPS://cloud.example", "HTTPS://cloud.example"},
      {"http://localhost", "http://localhost"},
      {"http://LocalHost:8080/", "http://LocalHost:8080"},
      {"http://127.0.0.1:19831", "http://127.0.0.1:19831"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"http://192.168.1.5", "非本机云端 API 必须使用 HTTPS"},
      {"http://localhost.evil.example", "非本机云端 API 必须使用 HTTPS"},
      {"ftp://cloud.example", "云端 API 仅支持 HTTPS"},
      {"https://", "云端 API 地址无效"},
      {"cloud.example", "云端 API 地址无效"},
      {"", "云端 API 地址无效"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ValidateBase(c.in);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

class CloudClientTest : public testing::Test {
 protected:
  fs::path Dir() const { return home_.DataDir(); }
  std::shared_ptr<Client> Open() { return New(Dir()); }
  Json File() const { return Json::parse(test::ReadText(Dir() / "cloud.json")); }
  std::shared_ptr<Client> Registered(const std::string& user = "alice") {
    auto c = Open();
    c->Register(server_.Base(), user, "pw-Secret-123", "Alice", "a@example.com");
    return c;
  }
  test::PrivateHome home_;
  test::CloudServer server_;
};

TEST_F(CloudClientTest, FirstStartWritesTheDefaultBase) {
  auto c = Open();
  const State s = c->PublicState();
  EXPECT_EQ(s.apiBase, kDefaultBase);
  EXPECT_FALSE(s.loggedIn);
  EXPECT_EQ(Json(s)["cloudProviders"], Json::array());
  EXPECT_EQ(File(), Json({{"apiBase", kDefaultBase}}));
  EXPECT_EQ(Mode(Dir() / "cloud.json"), 0600u);
  EXPECT_EQ(ErrorOf([&] { (void)c->List("provider"); }), "请先登录 Pendrel");
}

TEST_F(CloudClientTest, OldLoopbackBaseAndClearTokensAreRepaired) {
  test::WriteText(Dir() / "cloud.json",
                  R"({"apiBase":"http://127.0.0.1:19831","accessToken":"clear-access","refreshToken":"clear-refresh",)"
                  R"("accessExpiresAt":99,"user":{"id":3,"username":"bob","display_name":"Bob"}})");
  auto c = Open();
  EXPECT_EQ(c->PublicState().apiBase, kDefaultBase);
  EXPECT_TRUE(c->PublicState().loggedIn);
  const std::string text = test::ReadText(Dir() / "cloud.json");
  EXPECT_EQ(text.find("clear-"), std::string::npos);
  const Json j = File();
  EXPECT_TRUE(platform::IsProtectedSecret(j["accessToken"].get<std::string>()));
  EXPECT_EQ(platform::UnprotectSecret(Dir(), j["refreshToken"].get<std::string>()), "clear-refresh");
}

TEST_F(CloudClientTest, UnreadableTokensAndFilesReadAsLoggedOut) {
  // Protected under another account's key.
  test::WriteText(Dir() / "cloud.json",
                  R"({"apiBase":"https://c.example","refreshToken":"pnsec1:AAAA","user":{"id":1,"username":"x","display_name":"x"},"versions":{"provider/a":2}})");
  auto c = Open();
  EXPECT_FALSE(c->PublicState().loggedIn);
  EXPECT_EQ(c->PublicState().apiBase, "https://c.example");
  EXPECT_FALSE(c->IsCloudProvider("a"));

  // An unparsable file is set aside whole, never overwritten.
  test::WriteText(Dir() / "cloud.json", "{not json");
  auto d = Open();
  EXPECT_EQ(d->PublicState().apiBase, kDefaultBase);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("cloud.json.corrupt-")) kept = test::ReadText(e.path()) == "{not json";
  }
  EXPECT_TRUE(kept);
}

TEST_F(CloudClientTest, RegisterLoginAndLogout) {
  auto c = Registered();
  State s = c->PublicState();
  EXPECT_TRUE(s.loggedIn);
  EXPECT_EQ(s.apiBase, server_.Base());
  EXPECT_EQ(s.user->username, "alice");
  EXPECT_EQ(s.user->email, "a@example.com");
  const std::string text = test::ReadText(Dir() / "cloud.json");
  EXPECT_EQ(text.find("pw-Secret-123"), std::string::npos);
  const Json reg = server_.RequestsTo("/v1/auth/register")[0];
  EXPECT_EQ(reg["headers"]["content-type"], "application/json");
  EXPECT_EQ(Json::parse(reg["body"].get<std::string>()),
            Json({{"username", "alice"}, {"password", "pw-Secret-123"}, {"display_name", "Alice"}, {"email", "a@example.com"}}));

  EXPECT_EQ(ErrorOf([&] { c->Register(server_.Base(), "alice", "x", "", ""); }), "用户名已存在");
  EXPECT_EQ(ErrorOf([&] { c->Login(server_.Base(), "alice", "wrong"); }), "用户名或密码错误");
  EXPECT_TRUE(c->PublicState().loggedIn);  // a failed login changes nothing

  c->Put("provider", "deepseek", Json{{"x", 1}});
  EXPECT_TRUE(c->IsCloudProvider("deepseek"));
  c->Logout();
  EXPECT_FALSE(c->PublicState().loggedIn);
  EXPECT_FALSE(c->IsCloudProvider("deepseek"));
  EXPECT_EQ(c->PublicState().apiBase, server_.Base());
  const Json out = server_.RequestsTo("/v1/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer "));
  // Logged out: nothing is sent, the file is still rewritten.
  server_.ClearRequests();
  c->Logout();
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_EQ(File(), Json({{"apiBase", server_.Base()}}));

  c->Login(server_.Base(), "alice", "pw-Secret-123");
  // The same base with a trailing "/" keeps the login; another one logs out.
  c->SetAPIBase(server_.Base() + "/");
  EXPECT_TRUE(c->PublicState().loggedIn);
  c->SetAPIBase("https://elsewhere.example");
  EXPECT_FALSE(c->PublicState().loggedIn);
  EXPECT_EQ(ErrorOf([&] { c->SetAPIBase("ftp://x"); }), "云端 API 仅支持 HTTPS");
  EXPECT_EQ(c->PublicState().apiBase, "https://elsewhere.example");
}

TEST_F(CloudClientTest, TokenIsRefreshedWithinThirtySecondsOfExpiry) {
  server_.Control({{"expiresIn", 100}});
  auto c = Registered();
  std::atomic<std::int64_t> clock{0};
  const std::int64_t expires = File()["accessExpiresAt"].get<std::int64_t>();
  c->SetClock([&] { return clock.load(); });
  clock = expires - 31;
  (void)c->List("provider");
  EXPECT_EQ(server_.RequestsTo("/v1/auth/refresh").size(), 0u);
  clock = expires - 30;
  (void)c->List("provider");
  EXPECT_EQ(server_.RequestsTo("/v1/auth/refresh").size(), 1u);
  // The rotated refresh token replaced the old one, which the service no longer takes.
  const Json first = Json::parse(server_.RequestsTo("/v1/auth/refresh")[0]["body"].get<std::string>());
  clock = clock + 1000;
  (void)c->List("provider");
  const Json refreshes = server_.RequestsTo("/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_NE(Json::parse(refreshes[1]["body"].get<std::string>()), first);
}

TEST_F(CloudClientTest, EightRequestsOnOneStaleTokenRefreshOnce) {
  auto c = Registered();
  const std::int64_t expires = File()["accessExpiresAt"].get<std::int64_t>();
  c->SetClock([expires] { return expires; });
  server_.Control({{"refreshDelayMs", 300}});
  std::vector<std::string> errors(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { errors[i] = ErrorOf([&] { (void)c->List("provider"); }); });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(server_.RequestsTo("/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(server_.RequestsTo("/v1/configs?kind=provider").size(), 8u);
}

TEST_F(CloudClientTest, RefreshFailureKeepsTheLogin) {
  auto c = Registered();
  const std::int64_t expires = File()["accessExpiresAt"].get<std::int64_t>();
  c->SetClock([expires] { return expires; });
  server_.Control({{"next", {{"status", 401}, {"contentType", "application/json"}, {"body", R"({"error":{"message":"令牌被吊销"}})"}}}});
  EXPECT_EQ(ErrorOf([&] { (void)c->List("provider"); }), "登录已失效: 令牌被吊销");
  EXPECT_TRUE(c->PublicState().loggedIn);
  // A refresh reply without user leaves an empty user that still reads as logged in.
  server_.Control({{"omitUser", true}});
  (void)c->List("provider");
  const State s = c->PublicState();
  EXPECT_TRUE(s.loggedIn);
  EXPECT_EQ(s.user->id, 0);
  EXPECT_EQ(s.user->username, "");
}

TEST_F(CloudClientTest, DocumentsWithVersions) {
  auto c = Registered();
  auto other = New(home_.Root() / "other");
  other->Login(server_.Base(), "alice", "pw-Secret-123");

  Document d = c->Put("provider", "a b/c", Json{{"n", 1}});
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.key, "a b/c");
  const Json puts = server_.Requests();
  EXPECT_EQ(puts.back()["path"], "/v1/configs/provider/a%20b%2Fc");
  EXPECT_EQ(Json::parse(puts.back()["body"].get<std::string>())["version"], 0);
  d = c->Put("provider", "a b/c", Json{{"n", 2}});
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(Json::parse(server_.Requests().back()["body"].get<std::string>())["version"], 1);

  // The other machine has never seen the document: the service refuses its version 0.
  EXPECT_EQ(ErrorOf([&] { other->Put("provider", "a b/c", Json{{"n", 9}}); }), "版本冲突: 云端为 2");
  EXPECT_FALSE(other->IsCloudProvider("a b/c"));
  const auto docs = other->List("provider");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].payload, Json({{"n", 2}}));
  EXPECT_TRUE(other->IsCloudProvider("a b/c"));
  other->Delete("provider", "a b/c");
  EXPECT_FALSE(other->IsCloudProvider("a b/c"));

  // Deleted elsewhere: the next listing drops the version.
  (void)c->Put("provider", "kept", Json::array());
  EXPECT_TRUE(c->IsCloudProvider("a b/c"));
  const auto left = c->List("provider");
  EXPECT_EQ(left.size(), 1u);
  EXPECT_FALSE(c->IsCloudProvider("a b/c"));
  EXPECT_TRUE(c->IsCloudProvider("kept"));
  EXPECT_EQ(server_.Requests().back()["path"], "/v1/configs?kind=provider");
  (void)c->List("a b");
  EXPECT_EQ(server_.Requests().back()["path"], "/v1/configs?kind=a+b");
}

TEST_F(CloudClientTest, ErrorReplies) {
  auto c = Registered();
  struct Case {
    Json next;
    std::string want_prefix;
  };
  const std::vector<Case> cases{
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "502 Bad Gateway"},
      {{{"status", 500}, {"contentType", "application/json"}, {"body", R"({"error":{"message":""}})"}}, "500 Internal Server Error"},
      {{{"status", 418}, {"contentType", "application/json"}, {"body", R"({"error":{"message":"茶壶"}})"}}, "茶壶"},
      {{{"status", 200}, {"body", "not json"}}, "解析云端回复失败: "},
      {{{"status", 200}, {"body", ""}}, "解析云端回复失败: "},
      {{{"status", 200}, {"size", 50 * 1000 * 1000}}, "连接云端 API 失败: "},
  };
  for (const auto& k : cases) {
    server_.Control({{"next", k.next}});
    const std::string e = ErrorOf([&] { (void)c->List("provider"); });
    EXPECT_TRUE(e.starts_with(k.want_prefix)) << e;
  }
  // A 401 is an ordinary failure: no refresh, no retry.
  server_.ClearRequests();
  server_.Control({{"next", {{"status", 401}, {"contentType", "application/json"}, {"body", R"({"error":{"message":"denied"}})"}}}});
  EXPECT_EQ(ErrorOf([&] { (void)c->List("provider"); }), "denied");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(CloudClientTest, RedirectsAndUntrustedCertificatesAreRefused) {
  test::CloudServer second;
  auto c = Registered();
  test::CloudServer redirecting({.redirect_to = second.Base()});
  const std::string e = ErrorOf([&] { c->Login(redirecting.Base(), "alice", "pw-Secret-123"); });
  EXPECT_TRUE(e.starts_with("连接云端 API 失败: ")) << e;
  EXPECT_EQ(second.Requests().size(), 0u);
  EXPECT_EQ(redirecting.Requests().size(), 1u);
  EXPECT_EQ(c->PublicState().apiBase, server_.Base());

  // A document request answered with a redirect: its token stays here.
  server_.Control({{"next", {{"status", 307}, {"location", second.Base() + "/v1/configs?kind=provider"}}}});
  EXPECT_TRUE(ErrorOf([&] { (void)c->List("provider"); }).starts_with("连接云端 API 失败: "));
  EXPECT_EQ(second.Requests().size(), 0u);

  test::CloudServer self_signed({.https = true});
  const std::string tls = ErrorOf([&] { c->Login(self_signed.Base(), "alice", "pw-Secret-123"); });
  EXPECT_TRUE(tls.starts_with("连接云端 API 失败: ")) << tls;
  EXPECT_TRUE(c->PublicState().loggedIn);
}

}  // namespace
}  // namespace pendrel::cloudsync
