/*
 * Points the endpoint checks at a loopback model server and compares both what they return or
 * throw and which requests the server received. Each case registers a fresh custom provider in a
 * store on a private folder, and the host or model id given to it picks the server's behaviour.
 * The tests that look at requests clear the server's log before a call and read it afterwards,
 * because the log spans the cases of one test. Failure texts are compared as well, since they are
 * what the user sees.
 */
#include "pendrel/modelcfg/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/model_server.h"
#include "tests/support/test_support.h"

namespace pendrel::modelcfg {
namespace {

using test::ErrorOf;

// GoogleTest builds a new fixture for each test, so the store, the server and the id counter start
// afresh per test but are shared by the cases inside one.
class ProbeTest : public ::testing::Test {
 protected:
  // A custom provider of its own for each case, so the cases never share settings.
  std::string Provider(const std::string& host, const std::string& key,
                       const std::string& api_type = "openai") {
    // Ids run p0, p1, p2 and so on within a test. The FetchModels table relies on this: its
    // fifteenth case expects an error text naming p14, so a case added before it shifts that
    // number.
    const std::string id = "p" + std::to_string(next_++);
    modelcfg::Provider p;
    p.ID = id;
    p.Name = id;
    p.DefaultHost = host;
    p.ApiType = api_type;
    store_->AddCustomProvider(p);
    // The host sits in the provider's row and the key in a user entry. Without a key no entry is
    // made, and the store then answers with the row's default host and an empty key.
    if (!key.empty()) {
      UserProviderConfig cfg;
      cfg.ProviderID = id;
      cfg.APIKey = key;
      store_->SaveUserProviderConfig(cfg);
    }
    return id;
  }
  // A host on a loopback port that should have no listener, so that the connection itself fails
  // and no HTTP status comes back.
  std::string Closed() const {
    return "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/v1";
  }
  // The header of the only request the server got since the last call, "-" when absent.
  std::string OnlyHeader(const std::string& name) {
    // Copied out before the log is cleared, so the next call counts from zero.
    const common::Json seen = models_.Requests();
    models_.ClearRequests();
    // A wrong count is returned as text, such as "requests: 2", which fails the caller's
    // comparison and shows the count in the message.
    if (seen.size() != 1) return "requests: " + std::to_string(seen.size());
    return seen[0]["headers"].value(name, "-");
  }

  // Members are built in this order: store_ takes its folder from home_, so home_ has to be
  // declared first.
  test::PrivateHome home_;
  std::shared_ptr<Store> store_ = NewStore(home_.DataDir());
  test::ModelServer models_;
  int next_ = 0;
};

TEST_F(ProbeTest, FetchModels) {
  // Ascending byte order: "gpt-4o" comes before "gpt-4o-mini" because it is a prefix of it. In the
  // "dup" rows below "Beta" comes before "alpha", since capitals have lower byte values, and a
  // repeated id is kept twice.
  const std::vector<std::string> all = {"claude-sonnet-4", "deepseek-chat", "gpt-4o",
                                        "gpt-4o-mini"};
  struct Case {
    std::string host;
    std::string key;
    std::string api_type;
    std::vector<std::string> ids;
    std::string error;  // the text, or its start when it ends in ": "
    std::string path;   // the path asked, when the server was reached
  };
  // The rows show how the path is derived. The openai and anthropic styles drop a trailing slash
  // and add "/models"; the ollama style also drops "/v1" and adds "/api/tags", so "/s/dup/v1" is
  // asked as "/s/dup/api/tags".
  const std::string base = models_.Base();
  const std::vector<Case> cases = {
      {base + "/v1/", "k1", "openai", all, "", "/v1/models"},
      {base + "/v1", "k1", "anthropic", all, "", "/v1/models"},
      {base + "/s/dup/v1", "k1", "openai", {"Beta", "alpha", "zeta", "zeta"}, "", "/s/dup/v1/models"},
      {base + "/v1/", "k1", "ollama", {"llama3:8b", "qwen2.5:7b"}, "", "/api/tags"},
      {base + "/s/dup/v1", "", "ollama", {"llama3:8b", "qwen2.5:7b", "qwen2.5:7b"}, "",
       "/s/dup/api/tags"},
      {base + "/s/auth/v1", "k1", "openai", {}, "API 密钥无效或无权限 (HTTP 401)", ""},
      {base + "/s/forbidden/v1", "k1", "openai", {}, "API 密钥无效或无权限 (HTTP 403)", ""},
      {base + "/s/error500/v1", "k1", "openai", {}, "请求失败: HTTP 500", ""},
      {base + "/s/auth", "k1", "ollama", {}, "请求失败: HTTP 401", ""},
      {base + "/s/notjson/v1", "k1", "openai", {}, "解析响应失败（可能不是 OpenAI 兼容格式）: ", ""},
      {base + "/s/notjson", "k1", "ollama", {}, "解析响应失败: ", ""},
      // 100 MB of list: refused at the body cap, never held whole.
      {base + "/s/huge/v1", "k1", "openai", {}, "解析响应失败（可能不是 OpenAI 兼容格式）: ", ""},
      {Closed(), "k1", "openai", {}, "连接失败: ", ""},
      {Closed(), "k1", "ollama", {}, "连接失败（请确认 Ollama 已启动）: ", ""},
      {"", "k1", "openai", {}, "供应商 p14 未配置主机地址", ""},
  };
  for (const Case& c : cases) {
    const std::string id = Provider(c.host, c.key, c.api_type);
    // Cleared per case, so that the count of one below belongs to this call alone.
    models_.ClearRequests();
    if (c.error.empty()) {
      EXPECT_EQ(FetchModels(*store_, id), c.ids) << c.host;
      const common::Json seen = models_.Requests();
      // Stops the test here when no request arrived, because the next lines index the first one.
      ASSERT_EQ(seen.size(), 1u) << c.host;
      EXPECT_EQ(seen[0]["path"], c.path);
      const common::Json& headers = seen[0]["headers"];
      // The ollama style sends no key even when the provider has one, as the row with "k1" shows.
      if (c.api_type == "ollama") {
        EXPECT_FALSE(headers.contains("authorization"));
        EXPECT_FALSE(headers.contains("content-type"));
      } else {
        EXPECT_EQ(headers["authorization"], "Bearer " + c.key);
        EXPECT_EQ(headers["content-type"], "application/json");
      }
      continue;
    }
    const std::string error = ErrorOf([&] { (void)FetchModels(*store_, id); });
    // What follows the colon comes from the parser or the network error and varies, so the start
    // is compared and some cause must follow it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.host;
    }
    // The key must not appear in a text that is shown to the user.
    EXPECT_EQ(error.find("k1"), std::string::npos) << error;
  }
  // No key: no Authorization header.
  (void)FetchModels(*store_, Provider(base + "/v1", ""));
  // Exactly one request is in the log here: the last case of the table has an empty host, so it
  // cleared the log and sent nothing.
  EXPECT_EQ(OnlyHeader("authorization"), "-");
}

// Each status has a sentence of its own here, while FetchModels words 401 and 403 alike. A missing
// key is an error before anything is sent, whereas FetchModels goes on without one.
TEST_F(ProbeTest, TestConnection) {
  const std::string base = models_.Base();
  struct Case {
    std::string host;
    std::string key;
    std::string want;  // the message, or the error (its start when it ends in ": ")
    bool sent;
  };
  const std::vector<Case> cases = {
      {base + "/v1/", "k2", "连接成功 ✓", true},
      // The body is not read: a 100 MB list still answers at once.
      {base + "/s/huge/v1", "k2", "连接成功 ✓", true},
      {base + "/s/auth/v1", "k2", "API 密钥无效 (401 Unauthorized)", true},
      {base + "/s/forbidden/v1", "k2", "无访问权限 (403 Forbidden)", true},
      {base + "/s/missing/v1", "k2", "端点不存在，请检查主机地址 (404)", true},
      {base + "/s/error500/v1", "k2", "服务器返回 HTTP 500", true},
      {base + "/v1", "", "未配置 API 密钥", false},
      {"", "k2", "未配置主机地址", false},
      {Closed(), "k2", "连接失败: ", false},
  };
  for (const Case& c : cases) {
    const std::string id = Provider(c.host, c.key, "ollama");  // every style is tested alike
    models_.ClearRequests();
    std::string got;
    const std::string error = ErrorOf([&] { got = TestConnection(*store_, id); });
    // The returned message and the thrown text share one column of the table, so whichever came is
    // compared.
    const std::string text = error.empty() ? got : error;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << text;
    } else {
      EXPECT_EQ(text, c.want) << c.host;
    }
    const common::Json seen = models_.Requests();
    ASSERT_EQ(seen.size(), c.sent ? 1u : 0u) << c.host;
    if (c.sent) {
      EXPECT_EQ(seen[0]["method"], "GET");
      // The provider's style is ollama, yet the path is "/v1/models" and the key is sent, unlike
      // the "/api/tags" request of FetchModels.
      EXPECT_TRUE(seen[0]["path"].get<std::string>().ends_with("/v1/models"));
      EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer k2");
      EXPECT_FALSE(seen[0]["headers"].contains("content-type"));
    }
  }
}

// The three flags are decided separately: a list that fails leaves Exists null while the chat
// requests still settle Tools and Vision. The note about an absent id goes with Exists being
// false, not null. With both host and model id empty, the host is reported.
TEST_F(ProbeTest, ProbeModel) {
  using Flag = std::optional<bool>;
  const std::string kAbsent = "未在模型列表中找到该 ID，请确认拼写是否正确";
  struct Case {
    std::string host;
    std::string model;
    ModelProbeResult want;
  };
  const std::string base = models_.Base() + "/v1/";
  // The model id picks how the server answers a chat request, and ListBase changes the answer to
  // the list request while chats still succeed.
  const std::vector<Case> cases = {
      {base, "gpt-4o", {true, true, true, ""}},
      {base, "no-tools", {false, false, true, kAbsent}},
      {base, "no-vision", {false, true, false, kAbsent}},
      {base, "bad-request", {false, Flag(), Flag(), kAbsent}},
      {base, "auth", {false, Flag(), Flag(), kAbsent}},
      {models_.ListBase("error500") + "/v1", "gpt-4o", {Flag(), true, true, ""}},
      {models_.ListBase("notjson") + "/v1", "gpt-4o", {Flag(), true, true, ""}},
      {Closed(), "gpt-4o", {Flag(), Flag(), Flag(), ""}},
      {"", "gpt-4o", {Flag(), Flag(), Flag(), "供应商未配置主机地址"}},
      {base, "", {Flag(), Flag(), Flag(), "模型 ID 为空"}},
      {"", "", {Flag(), Flag(), Flag(), "供应商未配置主机地址"}},
  };
  for (const Case& c : cases) {
    const std::string id = Provider(c.host, "k3", "anthropic");
    EXPECT_EQ(ProbeModel(*store_, id, c.model), c.want) << c.host << " " << c.model;
  }
}

// Pins the exact requests of one probe: the list is read with GET, and two chat requests carry the
// tool and the image. Both trailing slashes of "/v1//" are dropped.
TEST_F(ProbeTest, ProbeRequests) {
  const std::string id = Provider(models_.Base() + "/v1//", "k4");
  (void)ProbeModel(*store_, id, "gpt-4o");
  common::Json chats = common::Json::array();
  for (const common::Json& seen : models_.Requests()) {
    EXPECT_EQ(seen["headers"]["authorization"], "Bearer k4");
    if (seen["method"] == "GET") {
      EXPECT_EQ(seen["path"], "/v1/models");
      continue;
    }
    EXPECT_EQ(seen["path"], "/v1/chat/completions");
    EXPECT_EQ(seen["headers"]["content-type"], "application/json");
    chats.push_back(seen["body"]);
  }
  ASSERT_EQ(chats.size(), 2u);
  // The server hands the body over as text, so key order and spacing count. The limit of one
  // output token keeps the answer to each probe minimal.
  const std::string tool_body =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"max_tokens":1,)"
      R"("tools":[{"type":"function","function":{"name":"t","description":"t",)"
      R"("parameters":{"type":"object","properties":{}}}}]})";
  const std::string image_body =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":[{"type":"image_url",)"
      R"("image_url":{"url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ)"
      R"(AAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="}},{"type":"text","text":"x"}]}],)"
      R"("max_tokens":1})";
  // The two chat requests may arrive in either order, so both pairings are accepted.
  EXPECT_TRUE((chats[0] == tool_body && chats[1] == image_body) ||
              (chats[1] == tool_body && chats[0] == image_body))
      << chats.dump();
  // Without a key no Authorization header is sent.
  models_.ClearRequests();
  (void)ProbeModel(*store_, Provider(models_.Base() + "/v1", ""), "gpt-4o");
  for (const common::Json& seen : models_.Requests()) {
    EXPECT_FALSE(seen["headers"].contains("authorization"));
  }
}

// The text is compared, which fixes the key order too: an undecided flag is written as null
// instead of being left out.
TEST(ProbeJson, NullFlagsAndNotes) {
  EXPECT_EQ(common::Json(ModelProbeResult{}).dump(),
            R"({"exists":null,"tools":null,"vision":null})");
  EXPECT_EQ(common::Json(ModelProbeResult{true, false, std::nullopt, "n"}).dump(),
            R"({"exists":true,"tools":false,"vision":null,"notes":"n"})");
}

}  // namespace
}  // namespace pendrel::modelcfg
