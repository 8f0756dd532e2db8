/*
 * Tests the one-shot completion service against a local replay server and a provider store in a
 * private home directory. Each fixture test points a provider at the server with Configure, calls
 * Complete or GenerateJSON, then checks the result, the exact error text or the requests the
 * server saw. The server's handler plays the model, so a test picks the answer, the HTTP failure
 * or the silence it needs. StripJSONFence is tested alone, as a table of texts.
 */
#include "pendrel/aiassist/aiassist.h"

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::aiassist {
namespace {

using common::Json;
using test::ErrorOf;
using test::ReplayServer;
using test::Reply;
using test::SeenRequest;

// Distinctive text, so tests can match it in the authorization header and search error messages
// for it.
constexpr char kKey[] = "sk-assist-5555aaaa";

// A record decoded as a caller of GenerateJSON would: known keys only, typed.
struct Proposal {
  std::string name;
  int weekday = 0;
};
// A missing "name" throws, which gives the tests a decoding failure on valid JSON; a missing
// "weekday" becomes 0, and unknown keys such as "extra" are ignored.
void from_json(const Json& j, Proposal& p) {
  p.name = j.at("name").get<std::string>();
  p.weekday = j.value("weekday", 0);
}

// Wraps text as choices[0].message.content, the chat completion reply shape; dump escapes the
// quotes and line breaks inside it.
std::string OpenAIAnswer(const std::string& text) {
  return Json{{"choices", Json::array({{{"message", {{"content", text}}}}})}}.dump();
}

class AssistantTest : public testing::Test {
 protected:
  void SetUp() override { store_ = modelcfg::NewStore(home_.DataDir()); }
  // The provider's key and host; the API style stays the row's.
  void Configure(const std::string& id, const std::string& key, const std::string& host,
                 const std::string& api_type_override = "") {
    modelcfg::UserProviderConfig c;
    c.ProviderID = id;
    c.APIKey = key;
    c.Host = host;
    c.ApiType = api_type_override;
    store_->SaveUserProviderConfig(c);
  }

  // Declared before store_, so it is destroyed after the store that uses its directory.
  test::PrivateHome home_;
  std::shared_ptr<modelcfg::Store> store_;
};

TEST(StripJSONFence, Cases) {
  // The cases cover prose around the braces, nested objects, a fence without a body, texts without
  // a pair of braces, and a "}" ahead of the "{".
  const struct {
    std::string in, want;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  好的，结果如下：{\"a\":{\"b\":2}} 希望有用。 ", "{\"a\":{\"b\":2}}"},
      {"```\n前言 {\"a\":1} 后记\n```", "{\"a\":1}"},
      {"[1, 2]", "[1, 2]"},
      {"```json", ""},
      {"no braces", "no braces"},
      {"} {", "{"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripJSONFence(c.in), c.want) << c.in;
}

TEST_F(AssistantTest, ProviderErrorsComeBeforeAnyRequest) {
  // Would answer any request with success, so a check that let a bad request through would show up
  // in SeenCount.
  ReplayServer server([](const SeenRequest&) {
    return Reply{200, "application/json", OpenAIAnswer("{}")};
  });
  // A key of blanks must count as no key.
  Configure("deepseek", "   ", server.Base());
  Configure("openai", kKey, server.Base());
  const Assistant ai(store_);
  const Assistant none(nullptr);
  // The blank id and model use different whitespace, and " openai" shows that the id is not
  // trimmed for the lookup, hence the two spaces in its message. "zhipu" is not configured here,
  // yet the error is about its key: the store knows the provider without a user row.
  const struct {
    const Assistant* ai;
    Request r;
    std::string want;
  } cases[] = {
      {&none, {"openai", "m", "p"}, "模型配置未初始化"},
      {&ai, {" \t", "m", "p"}, "未指定供应商"},
      {&ai, {"openai", "  ", "p"}, "请选择用于生成的模型"},
      {&ai, {"nope", "m", "p"}, "供应商 nope 不存在"},
      {&ai, {" openai", "m", "p"}, "供应商  openai 不存在"},
      {&ai, {"deepseek", "m", "p"}, "供应商 deepseek 未配置 API Key"},
      {&ai, {"zhipu", "m", "p"}, "供应商 zhipu 未配置 API Key"},
  };
  for (const auto& c : cases) {
    Proposal dest;
    EXPECT_EQ(ErrorOf([&] { c.ai->GenerateJSON(c.r, dest); }), c.want) << c.r.ProviderID;
  }
  EXPECT_EQ(server.SeenCount(), 0u);
}

TEST_F(AssistantTest, GenerateJSONDecodesTheAnswerWithTheDefaultLimit) {
  ReplayServer server([](const SeenRequest&) {
    return Reply{
        200, "application/json",
        OpenAIAnswer("```json\n好的：{\"name\":\"周报\",\"weekday\":5,\"extra\":true}\n```")};
  });
  // A user override of the style to "anthropic" is not applied: the row says "openai".
  Configure("openai", kKey, server.Base() + "/v1/", "anthropic");
  const Assistant ai(store_);
  Proposal dest;
  // A limit of 0 must be sent as 800; the -3 below must too, while 1234 passes through.
  ai.GenerateJSON({"openai", "gpt-4o", "提示", 0}, dest);
  EXPECT_EQ(dest.name, "周报");
  EXPECT_EQ(dest.weekday, 5);
  // Complete returns the answer as it came, fence included; only GenerateJSON strips it.
  EXPECT_EQ(ai.Complete({"openai", "gpt-4o", "提示", -3}).substr(0, 7), "```json");
  EXPECT_EQ(ai.Complete({"openai", "gpt-4o", "提示", 1234}).substr(0, 7), "```json");

  const auto seen = server.Seen();
  // Stops the test on a wrong count, since the lines below index seen and limits together.
  ASSERT_EQ(seen.size(), 3u);
  // The host ends in "/v1/", yet the path has a single slash. The path also shows the style in
  // use: the "anthropic" call in the last test goes to "/messages".
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].Header("authorization"), std::string("Bearer ") + kKey);
  const std::vector<int> limits = {800, 800, 1234};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Json body = Json::parse(seen[i].body);
    EXPECT_EQ(body["max_tokens"], limits[i]);
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_EQ(body["messages"][0]["content"], "提示");
  }
}

TEST_F(AssistantTest, CallAndDecodingFailures) {
  // Longer than the 200 characters an error shows, and begun with multi-byte characters so that a
  // cut by bytes would give a different text.
  const std::string long_answer = "开头" + std::string(300, 'x');
  // The path prefix chosen by Configure selects the failure: an HTTP error, prose that is not
  // JSON, or JSON that lacks a required field.
  ReplayServer server([&](const SeenRequest& r) {
    if (r.target.starts_with("/down")) return Reply{503, "application/json", "busy"};
    if (r.target.starts_with("/prose"))
      return Reply{200, "application/json", OpenAIAnswer(long_answer)};
    // No name: from_json throws.
    return Reply{200, "application/json", OpenAIAnswer("{\"weekday\": 2}")};
  });
  // One Assistant serves all three hosts: the provider is looked up again on each call, so every
  // Configure below takes effect at once.
  const Assistant ai(store_);
  Proposal dest;
  dest.name = "unchanged";

  Configure("openai", kKey, server.Base() + "/down");
  const std::string down = ErrorOf([&] { ai.GenerateJSON({"openai", "m", "p"}, dest); });
  EXPECT_EQ(down, "模型生成失败: API 返回 HTTP 503");
  // The call's own error stays attached.
  try {
    (void)ai.Complete({"openai", "m", "p"});
    // Without this, a call that returned normally would skip the handler and its check.
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(ErrorOf([&] { std::rethrow_if_nested(e); }), "API 返回 HTTP 503");
  }

  Configure("openai", kKey, server.Base() + "/prose");
  const std::string prose = ErrorOf([&] { ai.GenerateJSON({"openai", "m", "p"}, dest); });
  EXPECT_TRUE(prose.starts_with("解析模型返回失败: ")) << prose;
  // Two characters of "开头" plus 198 of "x" make the 200 shown.
  EXPECT_TRUE(prose.ends_with("（原始内容: 开头" + std::string(198, 'x') + "）")) << prose;

  Configure("openai", kKey, server.Base() + "/partial");
  const std::string partial = ErrorOf([&] { ai.GenerateJSON({"openai", "m", "p"}, dest); });
  EXPECT_TRUE(partial.starts_with("解析模型返回失败: ")) << partial;
  EXPECT_TRUE(partial.ends_with("（原始内容: {\"weekday\": 2}）")) << partial;
  // Checked once after all three failures: a failed call, an unparsable answer and a failed
  // from_json each leave dest alone.
  EXPECT_EQ(dest.name, "unchanged");

  // The key was sent with these calls, so no message may repeat it.
  for (const auto& e : {down, prose, partial}) EXPECT_EQ(e.find(kKey), std::string::npos);
}

TEST_F(AssistantTest, StopEndsAPendingCall) {
  // Accepts the request but sends no reply, which keeps the call pending until the stop.
  ReplayServer server([](const SeenRequest&) { return Reply{.silent = true}; });
  Configure("anthropic", kKey, server.Base());
  std::stop_source stop;
  const Assistant ai(store_, stop.get_token());
  std::string error;
  // Runs on its own thread because Complete blocks; error is read only after the join, so it needs
  // no lock.
  std::jthread call([&] { error = ErrorOf([&] { (void)ai.Complete({"anthropic", "claude", "p"}); }); });
  // The stop must hit a call already in flight; requested earlier, it could end the call before
  // any request was sent.
  ASSERT_TRUE(test::Eventually([&] { return server.SeenCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  call.join();
  // The bound shows that the stop ended the call, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(error.starts_with("模型生成失败: 请求失败: ")) << error;
  EXPECT_EQ(server.Seen()[0].target, "/messages");
}

}  // namespace
}  // namespace pendrel::aiassist
