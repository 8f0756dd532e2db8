// The three API styles against a local server that records each request.
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/smartcreate/smartcreate.h"
#include "tests/support/model_server.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::smartcreate {
namespace {

using common::Json;
using test::ErrorOf;
using test::ReplayServer;
using test::Reply;
using test::SeenRequest;

constexpr char kKey[] = "sk-test-0123456789";

Analyzer Client(const std::string& host, const std::string& api_type, const std::string& model) {
  Analyzer a;
  a.providerID = "p";
  a.model = model;
  a.apiKey = kKey;
  a.host = host;
  a.apiType = api_type;
  return a;
}

TEST(SmartCreateCalls, EachStyleSendsItsShapeAndReadsItsAnswer) {
  const struct {
    std::string api_type, model, host_suffix;
    std::string target;
    std::map<std::string, std::string> auth;
    Json body;
    std::string answer;
  } cases[] = {
      {"openai", "gpt-x", "/v1/", "/v1/chat/completions", {{"authorization", std::string("Bearer ") + kKey}},
       {{"model", "gpt-x"},
        {"messages", Json::array({{{"role", "user"}, {"content", "问题"}}})},
        {"temperature", 0.3},
        {"max_tokens", 77}},
       R"({"choices":[{"message":{"role":"assistant","content":"答案"}},{"message":{"content":"second"}}]})"},
      {"", "gpt-y", "/v1", "/v1/chat/completions", {{"authorization", std::string("Bearer ") + kKey}},
       {{"model", "gpt-y"},
        {"messages", Json::array({{{"role", "user"}, {"content", "问题"}}})},
        {"temperature", 0.3},
        {"max_tokens", 77}},
       R"({"choices":[{"message":{"content":"答案"}}]})"},
      {"anthropic", "claude-z", "/anthropic/v1//", "/anthropic/v1/messages",
       {{"x-api-key", kKey}, {"anthropic-version", "2023-06-01"}},
       {{"model", "claude-z"},
        {"messages", Json::array({{{"role", "user"}, {"content", "问题"}}})},
        {"max_tokens", 77}},
       R"({"type":"message","content":[{"type":"text","text":"答案"},{"type":"text","text":"2"}]})"},
      {"google", "gemini-2.0-flash", "/v1beta/", "/v1beta/models/gemini-2.0-flash:generateContent",
       {{"x-goog-api-key", kKey}},
       {{"contents", Json::array({{{"parts", Json::array({{{"text", "问题"}}})}}})},
        {"generationConfig", {{"temperature", 0.3}, {"maxOutputTokens", 77}}}},
       R"({"candidates":[{"content":{"parts":[{"text":"答案"},{"text":"x"}],"role":"model"}}]})"},
      // The model id is one path segment, whatever it holds.
      {"google", "a/b c?d#e", "/v1beta", "/v1beta/models/a%2Fb%20c%3Fd%23e:generateContent",
       {{"x-goog-api-key", kKey}},
       {{"contents", Json::array({{{"parts", Json::array({{{"text", "问题"}}})}}})},
        {"generationConfig", {{"temperature", 0.3}, {"maxOutputTokens", 77}}}},
       R"({"candidates":[{"content":{"parts":[{"text":"答案"}]}}]})"},
  };
  for (const auto& c : cases) {
    ReplayServer server([&](const SeenRequest&) {
      return Reply{200, "application/json", c.answer};
    });
    const Analyzer a = Client(server.Base() + c.host_suffix, c.api_type, c.model);
    EXPECT_EQ(a.chat("问题", 77), "答案") << c.api_type;
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].Header("content-type"), "application/json");
    for (const auto& [name, value] : c.auth) EXPECT_EQ(seen[0].Header(name), value) << name;
    // Each style carries the key in its own header only.
    for (const char* other : {"authorization", "x-api-key", "x-goog-api-key"}) {
      if (!c.auth.contains(other)) {
        EXPECT_EQ(seen[0].Header(other), "") << other;
      }
    }
    EXPECT_EQ(Json::parse(seen[0].body), c.body) << c.api_type;
  }
}

// The stand-in provider speaks the formats the official clients read; the model id picks
// its scenario.
TEST(SmartCreateCalls, StandInProviderFormats) {
  test::ModelServer models;
  const struct {
    std::string api_type, model;
    std::string want;  // the answer, or an error's whole text or beginning (ending in ": ")
  } cases[] = {
      {"openai", "gpt-4o+echo", "问一句"},
      {"openai", "gpt-4o", "Hello world"},
      {"openai", "gpt-4o+badutf8", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"openai", "gpt-4o+tool", "LLM 未返回内容"},
      {"openai", "gpt-4o+auth", "API 返回 HTTP 401"},
      {"openai", "gpt-4o+cut", "请求失败: "},
      {"anthropic", "claude-sonnet-4+echo", "问一句"},
      {"anthropic", "claude-sonnet-4+error500", "API 返回 HTTP 500"},
      {"google", "gemini-2.0-flash+echo", "问一句"},
      {"google", "gemini-2.0-flash+auth", "API 返回 HTTP 400"},
  };
  for (const auto& c : cases) {
    const Analyzer a = Client(models.Base() + "/v1", c.api_type, c.model);
    std::string got;
    const std::string error = ErrorOf([&] { got = a.chat("问一句", 50); });
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.want)) << c.model << ": " << error;
    } else {
      EXPECT_EQ(error.empty() ? got : error, c.want) << c.model;
    }
  }
  const common::Json seen = models.Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[8]["path"], "/v1/models/gemini-2.0-flash%2Becho:generateContent");
}

TEST(SmartCreateCalls, FailuresHaveTheirTexts) {
  const std::string big(kMaxAnswerBody + 10, ' ');
  const struct {
    int status;
    std::string body;
    std::string want;  // the whole text, or its beginning when it ends in ": "
  } cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "API 返回 HTTP 401"},
      {500, "", "API 返回 HTTP 500"},
      {201, R"({"choices":[{"message":{"content":"x"}}]})", "API 返回 HTTP 201"},
      {200, "<html>oops</html>", "解析响应失败: "},
      {200, big, "解析响应失败: "},
      {200, R"({"choices":[]})", "LLM 未返回内容"},
      {200, R"({"choices":[{"message":{"content":null}}]})", "LLM 未返回内容"},
      {200, R"({"choices":[{"message":{"tool_calls":[]}}]})", "LLM 未返回内容"},
      {200, "[]", "LLM 未返回内容"},
  };
  for (const auto& c : cases) {
    ReplayServer server([&](const SeenRequest&) {
      return Reply{c.status, "application/json", c.body};
    });
    const std::string error = ErrorOf([&] { (void)Client(server.Base(), "openai", "m").chat("q", 5); });
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.want)) << c.status << ": " << error;
    } else {
      EXPECT_EQ(error, c.want) << c.status;
    }
    EXPECT_EQ(error.find(kKey), std::string::npos) << error;
  }
}

TEST(SmartCreateCalls, AnEmptyAnswerTextIsAnAnswer) {
  ReplayServer server([](const SeenRequest&) {
    return Reply{200, "application/json", R"({"choices":[{"message":{"content":""}}]})"};
  });
  EXPECT_EQ(Client(server.Base(), "openai", "m").chat("q", 5), "");
}

TEST(SmartCreateCalls, MissingKeyOrHostFailsBeforeAnyRequest) {
  ReplayServer server([](const SeenRequest&) { return Reply{200, "application/json", "{}"}; });
  Analyzer no_key = Client(server.Base(), "openai", "m");
  no_key.apiKey.clear();
  EXPECT_EQ(ErrorOf([&] { (void)no_key.chat("q", 5); }), "未配置 API Key");
  Analyzer no_host = Client("", "google", "m");
  EXPECT_EQ(ErrorOf([&] { (void)no_host.chat("q", 5); }), "未配置 API 主机地址");
  EXPECT_EQ(server.SeenCount(), 0u);
}

TEST(SmartCreateCalls, NoServerIsAFailedRequest) {
  const std::string host = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  const std::string error = ErrorOf([&] { (void)Client(host, "anthropic", "m").chat("q", 5); });
  EXPECT_TRUE(error.starts_with("请求失败: ")) << error;
  EXPECT_GT(error.size(), std::string("请求失败: ").size());
}

TEST(SmartCreateCalls, StalledServerEndsByTimeoutOrStop) {
  ReplayServer server([](const SeenRequest&) { return Reply{.silent = true}; });
  Analyzer a = Client(server.Base(), "openai", "m");
  a.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ErrorOf([&] { (void)a.chat("q", 5); }).starts_with("请求失败: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::stop_source stop;
  a.timeout = kCallTimeout;
  a.stop = stop.get_token();
  std::string error;
  std::jthread call([&] { error = ErrorOf([&] { (void)a.chat("q", 5); }); });
  ASSERT_TRUE(test::Eventually([&] { return server.SeenCount() == 2; }));
  start = std::chrono::steady_clock::now();
  stop.request_stop();
  call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(error.starts_with("请求失败: ")) << error;
}

TEST(SmartCreateCalls, AnalyzeAndGenerateScriptUseTheirLimitsAndCleaning) {
  ReplayServer server([](const SeenRequest& r) {
    const Json body = Json::parse(r.body);
    const std::string text = body["max_tokens"] == kAnalyzeMaxTokens
                                 ? "```json\n{\"name\":\"记账\",\"dirName\":\"Ledger App\"}\n```"
                                 : "```bash\nnvm use 20\n```";
    return Reply{200, "application/json",
                 Json{{"choices", Json::array({{{"message", {{"content", text}}}}})}}.dump()};
  });
  const Analyzer a = Client(server.Base(), "openai", "m");
  const ProjectInfo info = a.Analyze("记账工具");
  EXPECT_EQ(info.Name, "记账");
  EXPECT_EQ(info.DirName, "ledger-app");
  EXPECT_EQ(info.Mode, "simple");
  EXPECT_EQ(a.GenerateScript("ssh-startup", "", "node 20"), "nvm use 20");
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  const Json first = Json::parse(seen[0].body);
  EXPECT_EQ(first["messages"][0]["content"], buildAnalyzePrompt("记账工具"));
  const Json second = Json::parse(seen[1].body);
  EXPECT_EQ(second["max_tokens"], kScriptMaxTokens);
  EXPECT_EQ(second["messages"][0]["content"], buildScriptPrompt("ssh-startup", "", "node 20"));
}

}  // namespace
}  // namespace pendrel::smartcreate
