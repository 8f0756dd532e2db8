/*
 * Runs the model clients against a local replay server and checks both directions: the request
 * each call sends, and the text, tokens or error it makes of a canned reply. The streaming cases
 * go through the helper Stream, which makes one call and keeps the callback's pieces beside the
 * returned result, so that a test can compare the two. Other tests feed StreamReader single lines,
 * drive the non-streaming calls with and without tools, and split a finished text with fakeStream.
 * A streaming call reports its failure in the result, while errors of the other calls are
 * collected by wrapping them in ErrorOf.
 */
#include "pendrel/agentchat/clients.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pendrel/agentchat/test_streams.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::agentchat {
namespace {

using pendrel::test::ReplayServer;
using pendrel::test::Reply;
using pendrel::test::SeenRequest;

// Some replies echo this key, and the expected errors then show *** in its place.
constexpr std::string_view kKey = "sk-test-5f1c9a";

// One message for each way the two APIs differ: openai gets the list unchanged, null content
// included, while for anthropic the system text moves to a field of its own, the tool message is
// dropped and the null content becomes an empty string.
common::Json UserMessages() {
  return common::Json::array({{{"role", "system"}, {"content", "be brief"}},
                              {{"role", "user"}, {"content", "hi"}},
                              {{"role", "tool"}, {"content", "dropped for anthropic"}},
                              {{"role", "assistant"}, {"content", nullptr}}});
}

// tokens holds the pieces as the callback received them, result.text what the call itself put
// together; joined, the pieces must equal that text.
struct Collected {
  StreamResult result;
  std::vector<std::string> tokens;
};

// Makes one call with a client of its own. The callback gets only a view, so each piece is copied
// into a string before it returns.
Collected Stream(const std::string& api_type, const std::string& host, Config config = {},
                 std::stop_token stop = {}, std::string key = std::string(kKey)) {
  common::http::Client http;
  Collected out;
  providerInfo p{host, std::move(key), api_type, "m-1"};
  out.result = streamCompletion(
      http, stop, [&](std::string_view piece) { out.tokens.emplace_back(piece); }, p,
      UserMessages(), config);
  return out;
}

// Each case sends one request to a server that answers with an empty stream, which must not count
// as an error, and then inspects the request the server recorded.
TEST(StreamRequest, CarriesTheDocumentedFields) {
  ReplayServer server([](const SeenRequest&) { return Reply{200, "text/event-stream", ""}; });
  const struct {
    std::string api_type;
    // Goes behind the server's base address. Trailing slashes have to vanish before the path is
    // added, so "/v1//" still gives "/v1/chat/completions".
    std::string host_suffix;
    // For openai a negative value leaves the field out, while 0 is a real setting and is sent as
    // 0.0. The anthropic bodies carry no temperature, whatever is set here.
    double temperature;
    // For openai 0 leaves the field out. The anthropic body has it in any case: 0 turns into 4096,
    // and 7 stays 7.
    std::int64_t max_tokens;
    std::string key;
    std::string want_target;
    common::Json want_body;  // the body without messages
  } cases[] = {
      {"openai",
       "/v1/",
       0.7,
       4096,
       "k",
       "/v1/chat/completions",
       {{"model", "m-1"}, {"stream", true}, {"temperature", 0.7}, {"max_tokens", 4096}}},
      {"openai", "/v1//", -1, 0, "", "/v1/chat/completions", {{"model", "m-1"}, {"stream", true}}},
      {"openai",
       "",
       0,
       1,
       "k",
       "/chat/completions",
       {{"model", "m-1"}, {"stream", true}, {"temperature", 0.0}, {"max_tokens", 1}}},
      {"anthropic",
       "/v1/",
       0.7,
       0,
       "k",
       "/v1/messages",
       {{"model", "m-1"}, {"max_tokens", 4096}, {"stream", true}, {"system", "be brief"}}},
      {"anthropic",
       "",
       1,
       7,
       "",
       "/messages",
       {{"model", "m-1"}, {"max_tokens", 7}, {"stream", true}, {"system", "be brief"}}},
  };
  for (const auto& c : cases) {
    Config config;
    config.temperature = c.temperature;
    config.maxTokens = c.max_tokens;
    Collected got = Stream(c.api_type, server.Base() + c.host_suffix, config, {}, c.key);
    ASSERT_EQ(got.result.error, "") << c.api_type << c.host_suffix;
    // One server records the requests of all cases, so this case's request is the last one.
    SeenRequest seen = server.Seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.headers["content-type"], "application/json");
    common::Json body = seen.Json();
    // The messages differ by API and are compared apart. The rest is compared as a whole, which
    // also catches a field that should have been left out.
    common::Json messages = body["messages"];
    body.erase("messages");
    EXPECT_EQ(body, c.want_body) << c.want_target;
    bool anthropic = c.api_type == "anthropic";
    EXPECT_EQ(seen.Has("anthropic-version"), anthropic);
    // An empty key must send no credential header at all, not one with an empty value.
    EXPECT_EQ(seen.Has("authorization"), !anthropic && !c.key.empty());
    EXPECT_EQ(seen.Has("x-api-key"), anthropic && !c.key.empty());
    if (anthropic) {
      EXPECT_EQ(seen.headers["anthropic-version"], "2023-06-01");
      EXPECT_EQ(messages, common::Json::parse(R"([{"role":"user","content":"hi"},
                                                  {"role":"assistant","content":""}])"));
    } else {
      EXPECT_EQ(messages, UserMessages());
      if (!c.key.empty()) {
        EXPECT_EQ(seen.headers["authorization"], "Bearer k");
      }
    }
  }
}

// One server-sent event: a data line followed by the blank line that ends the event.
std::string Chunk(const common::Json& j) { return "data: " + common::DumpCompact(j) + "\n\n"; }

// Plays one reply per case and compares the callback's pieces, the result's text and its error.
// Text that arrived before an error must survive in the first two, while data after "[DONE]" or
// after an error chunk must not show up. A stream that simply ends without "[DONE]" is no error.
TEST(StreamReading, TurnsLinesIntoTextAndErrors) {
  // 2 << 20 is 2097152 characters, twice the 1048576 bytes that the expected error names as the
  // limit.
  const std::string long_line = "data: " + std::string(2 << 20, 'x') + "\n";
  const struct {
    std::string name;
    std::string api_type;
    // In the crlf case only the last delta counts: a payload directly after "data:" without a
    // space is skipped, as are comments, event lines, text that is not JSON and objects without
    // choices.
    Reply reply;
    // Empty deltas do not reach the callback: "Hel", "" and "lo" make two tokens. Each invalid
    // UTF-8 byte becomes one replacement character, so the two bytes ff fe give two of them.
    std::vector<std::string> want_tokens;
    std::string want_error;  // a prefix of the error; empty: no error
  } cases[] = {
      {"done ends the reading",
       "openai",
       {200, "text/event-stream",
        test::OpenAIStream({"Hel", "", "lo"}) + test::OpenAIStream({"late"})},
       {"Hel", "lo"},
       ""},
      {"no done",
       "openai",
       {200, "text/event-stream", test::OpenAIStream({"a", "b"}, false)},
       {"a", "b"},
       ""},
      {"crlf and noise",
       "openai",
       {200, "text/event-stream",
        ": keep-alive\r\nevent: x\r\ndata:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}\r\n"
        "data: not json\r\ndata: {\"object\":\"no choices\"}\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n\r\ndata: [DONE]\r\n"},
       {"ok"},
       ""},
      {"invalid utf-8",
       "openai",
       {200, "text/event-stream",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\xfe"
        "b\"}}]}\n"},
       {"a\xEF\xBF\xBD\xEF\xBF\xBD"
        "b"},
       ""},
      {"error chunk",
       "openai",
       {200, "text/event-stream",
        test::OpenAIStream({"part"}, false) + Chunk({{"error", {{"message", "overloaded"}}}}) +
            test::OpenAIStream({"never"})},
       {"part"},
       "API 错误: overloaded"},
      {"anthropic text",
       "anthropic",
       {200, "text/event-stream", test::AnthropicStream({"你好", "!"})},
       {"你好", "!"},
       ""},
      {"anthropic error event",
       "anthropic",
       {200, "text/event-stream",
        test::AnthropicStream({"so far"}) +
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
            "\"message\":\"Overloaded\"}}\n\n" +
            test::AnthropicStream({"never"})},
       {"so far"},
       "API 错误: Overloaded"},
      {"line past 1 MiB",
       "openai",
       {200, "text/event-stream", test::OpenAIStream({"a"}, false) + long_line},
       {"a"},
       "the answer has a line longer than 1048576 bytes"},
      {"cut stream",
       "openai",
       {200, "text/event-stream", test::OpenAIStream({"a"}, false), false, true},
       {"a"},
       "transfer closed"},
      {"http error echoing the key",
       "openai",
       {401, "application/json", "{\"error\":\"bad key " + std::string(kKey) + "\"}"},
       {},
       "API 错误 (HTTP 401): {\"error\":\"bad key ***\"}"},
  };
  for (const auto& c : cases) {
    ReplayServer server([&](const SeenRequest&) { return c.reply; });
    Collected got = Stream(c.api_type, server.Base());
    EXPECT_EQ(got.tokens, c.want_tokens) << c.name;
    // Holds for the failing cases too: the text is exactly the pieces in order, with nothing of
    // the error mixed in.
    std::string joined;
    for (const auto& t : c.want_tokens) joined += t;
    EXPECT_EQ(got.result.text, joined) << c.name;
    if (c.want_error.empty()) {
      EXPECT_EQ(got.result.error, "") << c.name;
    } else {
      EXPECT_TRUE(got.result.error.starts_with(c.want_error)) << c.name << ": " << got.result.error;
    }
    // Checked for each case, although only the 401 reply contains the key.
    EXPECT_EQ(got.result.error.find(kKey), std::string::npos) << c.name;
  }
}

// Feeds single payloads to a reader without a server, to pin down what counts as text: only a
// string at choices[0].delta.content. Content at the top level, in a second choice, nested deeper
// or inside an outer array is passed over without an error, and so is a payload cut off halfway.
TEST(StreamReader, ReadsOnlyTheFirstChoicesDelta) {
  const struct {
    // An "error" of null is no error, but a plain string or an object without a message is one.
    std::string payload;
    std::string want;  // the text; "!" when the line is an error
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"a"}}]})", "a"},
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"b","x":[1,{"content":"no"}]}}]})",
       "b"},
      {R"({"choices":[{"delta":{}},{"delta":{"content":"second"}}]})", ""},
      {R"({"choices":[{"delta":{"content":7}}]})", ""},
      {R"({"choices":{"delta":{"content":"not a list"}}})", ""},
      {R"({"content":"top","delta":{"content":"top"}})", ""},
      {R"([{"choices":[{"delta":{"content":"array"}}]}])", ""},
      {R"({"error":null,"choices":[{"delta":{"content":"c"}}]})", "c"},
      {R"({"choices":[{"delta":{"content":"d\u00e9\n"}}],"usage":{"total_tokens":3}})",
       "d\xC3\xA9\n"},
      {R"({"choices":[{"delta":{"content":"trunc)", ""},
      {R"({"error":"plain"})", "!"},
      {R"({"choices":[],"error":{"code":1}})", "!"},
  };
  for (const auto& c : cases) {
    // A new reader for each payload keeps the text of one case out of the next. No callback is
    // needed, as the text is read from the reader.
    StreamReader reader(StreamReader::Format::kOpenAI, nullptr);
    std::string error =
        pendrel::test::ErrorOf([&] { EXPECT_TRUE(reader.Line("data: " + c.payload)); });
    EXPECT_EQ(error.empty() ? reader.Text() : "!", c.want) << c.payload;
  }
}

// No server of this test stands behind the port, so the connection itself fails. That has to come
// back in the result with its own prefix and an empty text.
TEST(StreamReading, UnreachableHostIsARequestFailure) {
  int port = pendrel::test::FreeLoopbackPort();
  Collected got = Stream("openai", "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(got.result.error.starts_with("请求失败: ")) << got.result.error;
  EXPECT_EQ(got.result.text, "");
}

// The server sends one token and then keeps the connection open, so nothing but the stop can end
// the call. The order matters: wait for the token, request the stop, join, and only then read
// result, which the other thread writes.
TEST(StreamReading, StopEndsAStalledStreamWithTheTextSoFar) {
  for (std::string api_type : {"openai", "anthropic"}) {
    ReplayServer server([&](const SeenRequest&) {
      std::string body = api_type == "openai" ? test::OpenAIStream({"first"}, false)
                                              : test::AnthropicStream({"first"});
      return Reply{200, "text/event-stream", body, true};
    });
    std::stop_source stop;
    // Atomic because the callback sets it on the caller's thread while this thread polls it.
    std::atomic<bool> got_token{false};
    StreamResult result;
    std::jthread caller([&] {
      common::http::Client http;
      providerInfo p{server.Base(), "", api_type, "m"};
      result = streamCompletion(
          http, stop.get_token(), [&](std::string_view) { got_token = true; }, p, UserMessages(),
          Config{});
    });
    // Without this wait the stop could come before any text, and the check for "first" would fail.
    ASSERT_TRUE(pendrel::test::Eventually([&] { return got_token.load(); }));
    auto stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    caller.join();
    // The server sends nothing more, so returning within the limit shows that the stop interrupts
    // a read that is waiting for data.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
    EXPECT_EQ(result.text, "first");
    EXPECT_EQ(result.error, kStoppedError);
    // The call must also let go of its connection. The server may notice that a little later,
    // hence the polling.
    EXPECT_TRUE(pendrel::test::Eventually([&] { return server.OpenConnections() == 0; }));
  }
}

TEST(ToolCall, ReadsContentAndToolCalls) {
  std::string reply_body;
  // The handler refers to this variable, so assigning it between calls decides what the server
  // sends next.
  Reply reply{200, "application/json", ""};
  ReplayServer server([&](const SeenRequest&) { return reply; });
  // The extra slash must not reach the request, whose target is expected to be
  // "/chat/completions".
  providerInfo p{server.Base() + "/", std::string(kKey), "openai", "m-2"};
  common::http::Client http;
  Config config;
  // Unlike the streaming request, this one sends max_tokens even when it is 0; a negative
  // temperature is left out in both.
  config.maxTokens = 0;
  config.temperature = -1;
  ToolSchema tool{"function", {"shell_execute", "runs", {{"type", "object"}}}};

  // Null content has to read as an empty string. The arguments stay the model's raw string,
  // whether or not it is JSON, so the second call comes through as "not json".
  reply.body = test::ChatReply(
      nullptr, common::Json::parse(
                   R"([{"id":"c1","name":"shell_execute","arguments":"{\"command\":\"ls\"}"},
          {"id":"c2","name":"web_search","arguments":"not json"}])"));
  LLMToolResponse got = callOpenAIWithTools(http, {}, p, UserMessages(), config, {tool});
  EXPECT_EQ(got.Content, "");
  ASSERT_EQ(got.ToolCalls.size(), 2u);
  EXPECT_EQ(got.ToolCalls[0].id, "c1");
  EXPECT_EQ(got.ToolCalls[0].type, "function");
  EXPECT_EQ(got.ToolCalls[0].function.name, "shell_execute");
  EXPECT_EQ(got.ToolCalls[0].function.arguments, "{\"command\":\"ls\"}");
  EXPECT_EQ(got.ToolCalls[1].function.arguments, "not json");
  common::Json body = server.Seen().back().Json();
  EXPECT_EQ(server.Seen().back().target, "/chat/completions");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["tools"], common::Json::array({common::Json(tool)}));
  EXPECT_EQ(body["tool_choice"], "auto");

  (void)callOpenAIWithTools(http, {}, p, UserMessages(), config, {});
  // Without tools both fields must be absent; an empty list would not do.
  EXPECT_FALSE(server.Seen().back().Json().contains("tools"));
  EXPECT_FALSE(server.Seen().back().Json().contains("tool_choice"));

  // want is the start of the error. The last body is 17 << 20 blanks, 17 MiB, and is expected to
  // fail as a request and not as bad JSON, so its size is refused before any parsing.
  const struct {
    Reply reply;
    std::string want;
  } failures[] = {
      {{500, "text/plain", "down " + std::string(kKey)}, "API 错误 (HTTP 500): down ***"},
      {{200, "application/json", "{oops"}, "解析响应失败: JSON 解析失败"},
      {{200, "application/json", "{\"choices\":[]}"}, "API 返回空响应"},
      {{200, "application/json", std::string(17 << 20, ' ')}, "请求失败: "},
  };
  for (const auto& f : failures) {
    reply = f.reply;
    std::string error = pendrel::test::ErrorOf(
        [&] { (void)callOpenAIWithTools(http, {}, p, UserMessages(), config, {tool}); });
    EXPECT_TRUE(error.starts_with(f.want)) << error;
  }
}

TEST(SimpleCall, ReadsTheAnswerOfBothApis) {
  Reply reply;
  ReplayServer server([&](const SeenRequest&) { return reply; });
  common::http::Client http;
  // Both lambdas ask the same question of the same server, so a case only has to choose the API.
  auto openai = [&] {
    return callOpenAISimple(http, {}, std::chrono::seconds(5), server.Base(), kKey, "m", "q?");
  };
  auto anthropic = [&] {
    return callAnthropicSimple(http, {}, std::chrono::seconds(5), server.Base(), kKey, "m", "q?");
  };
  // In the anthropic answer the thinking block is passed over and only the text block counts. An
  // empty choices or content list is an error in either API, not an empty answer.
  const struct {
    bool anthropic;
    Reply reply;
    std::string want_text;
    std::string want_error;
  } cases[] = {
      {false, {200, "application/json", test::ChatReply("answer")}, "answer", ""},
      {false, {200, "application/json", "{\"choices\":[]}"}, "", "empty response"},
      {false, {503, "text/plain", "busy"}, "", "HTTP 503: busy"},
      {true,
       {200, "application/json",
        R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"答"}]})"},
       "答",
       ""},
      {true, {200, "application/json", R"({"content":[]})"}, "", "empty response"},
      {true, {400, "application/json", "key " + std::string(kKey)}, "", "HTTP 400: key ***"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    std::string text;
    // text keeps its empty value when the call fails, which is what the error cases expect.
    std::string error =
        pendrel::test::ErrorOf([&] { text = c.anthropic ? anthropic() : openai(); });
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(error, c.want_error);
    // The request is checked in the failing cases as well, because it does not depend on the
    // reply.
    common::Json body = server.Seen().back().Json();
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["messages"], common::Json::parse(R"([{"role":"user","content":"q?"}])"));
    // Only the openai body names the field at all; its value is not checked here.
    EXPECT_EQ(body.contains("stream"), !c.anthropic);
  }
}

// Pieces are counted in characters, not bytes: 25 Chinese characters of three bytes each give
// pieces of 12, 12 and 1, none cut inside a character. Exactly 12 give one piece with no empty one
// behind it, and an empty text never calls the callback.
TEST(FakeStream, ReplaysRunsOfTwelveCharacters) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五",
       {"一二三四五六七八九十一二", "三四五六七八九十一二三四", "五"}},
      {"123456789012", {"123456789012"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    fakeStream([&](std::string_view piece) { got.emplace_back(piece); }, c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace pendrel::agentchat
