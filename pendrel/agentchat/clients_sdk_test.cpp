// Our clients and the providers' official SDKs (openai, @anthropic-ai/sdk, run by
// tests/peers/sdk_read.mjs) read the same answers of the stand-in model server: the same
// text, the same tool calls, and an error exactly where the SDK has one.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pendrel/agentchat/clients.h"
#include "pendrel/platform/process.h"
#include "tests/support/model_server.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::agentchat {
namespace {

// Sent as the provider key, so the tests can search the error texts for it.
constexpr std::string_view kKey = "sk-compare-31f7";

// One answer to be read by both sides; api doubles as the apiType that streamCompletion chooses
// by.
struct Case {
  std::string api;
  std::string mode;  // "stream", or "plain" (the call with tools)
  std::string model;
};

// What the SDKs read for each case, in one node process: loading the SDKs takes longer than
// reading an answer.
common::Json SdkRead(const std::string& base, const std::vector<Case>& cases) {
  common::Json list = common::Json::array();
  // The order must match the destructuring in the script below. {"openai", "plain", "tool"}
  // becomes ["openai","plain","tool",true], the last element saying whether tools are offered.
  for (const auto& c : cases) list.push_back({c.api, c.mode, c.model, c.mode == "plain"});
  // Awaits the cases one after another, so the results come back in the order of the list. With -e
  // there is no script path, so the extra arguments start at argv[1].
  const std::string script =
      "import {sdkRead} from './sdk_read.mjs';"
      "const [base, cases] = [process.argv[1], JSON.parse(process.argv[2])];"
      "const out = [];"
      "for (const [api, mode, model, tools] of cases) out.push(await sdkRead(base, api, mode, "
      "model, tools));"
      "process.stdout.write(JSON.stringify(out));";
  platform::SpawnOptions o;
  o.argv = {platform::FindExecutable("node"), "--input-type=module", "-e", script, base,
            common::DumpCompact(list)};
  // The script has no file of its own, so its relative import is resolved from the working
  // directory.
  o.cwd = PENDREL_PEERS_DIR;
  o.capture_stdout = true;
  o.stdin_null = true;
  platform::Process p = platform::Spawn(o);
  // Read to the end before waiting: a child whose output fills the pipe blocks until someone
  // reads, and the long-line answers are over 1 MiB.
  std::string out = p.ReadAllStdout();
  EXPECT_TRUE(p.Wait().Success());
  common::Json read = common::ParseJson(out);
  EXPECT_EQ(read.size(), cases.size());
  return read;
}

// One shape for both modes, so the comparison need not know which call was made. A streamed read
// leaves tool_calls empty.
struct Ours {
  std::string text;
  std::string error;
  std::vector<LLMToolCall> tool_calls;
};

Ours OurRead(const std::string& base, const std::string& api, const std::string& mode,
             const std::string& model) {
  common::http::Client http;
  providerInfo p{base + "/v1", std::string(kKey), api, model};
  common::Json messages = common::Json::array({{{"role", "user"}, {"content", "hi"}}});
  Ours out;
  if (mode == "stream") {
    // The default stop token can never fire, and the null callback is skipped by the reader, so
    // just the gathered text is compared.
    StreamResult r = streamCompletion(http, {}, nullptr, p, messages, Config{});
    return {r.text, r.error, {}};
  }
  ToolSchema tool{"function", {"shell_execute", "run", {{"type", "object"}}}};
  // Text and tool calls are set after the call returns, so they stay empty when it throws.
  out.error = pendrel::test::ErrorOf([&] {
    LLMToolResponse r = callOpenAIWithTools(http, {}, p, messages, Config{}, {tool});
    out.text = r.Content;
    out.tool_calls = r.ToolCalls;
  });
  return out;
}

// The provider's own message inside the SDK's error, when there is one.
std::string ProviderMessage(const common::Json& error) {
  // The const operator[] does not add a missing member, so the error must have a "body", even if
  // it is null.
  const common::Json& body = error["body"];
  // Takes both shapes: {"error":{"message":"x"}} and {"message":"x"} each give "x". A body that is
  // no object gives an empty string.
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    return body["error"].value("message", "");
  }
  return body.is_object() ? body.value("message", "") : "";
}

TEST(ClientsAgainstSdks, ReadTheSameTextToolCallsAndErrors) {
  pendrel::test::ModelServer server;
  const std::vector<Case> cases = {
      {"openai", "stream", "text"},
      {"openai", "stream", "crlf"},
      {"openai", "stream", "badutf8"},
      {"openai", "stream", "error-event"},
      {"openai", "stream", "auth"},
      {"openai", "stream", "error500"},
      {"openai", "stream", "cut"},
      {"anthropic", "stream", "text"},
      {"anthropic", "stream", "crlf"},
      {"anthropic", "stream", "badutf8"},
      {"anthropic", "stream", "error-event"},
      {"anthropic", "stream", "auth"},
      {"anthropic", "stream", "cut"},
      {"openai", "plain", "text"},
      {"openai", "plain", "tool"},
      {"openai", "plain", "tool-badargs"},
      {"openai", "plain", "auth"},
  };
  common::Json sdk_reads = SdkRead(server.Base(), cases);
  // Bounded by both sizes, because the size check in SdkRead records a failure without stopping
  // the test.
  for (std::size_t n = 0; n < cases.size() && n < sdk_reads.size(); ++n) {
    const Case& c = cases[n];
    const common::Json& sdk = sdk_reads[n];
    SCOPED_TRACE(c.api + " " + c.mode + " " + c.model);
    Ours ours = OurRead(server.Base(), c.api, c.mode, c.model);
    EXPECT_EQ(ours.text, sdk["text"].get<std::string>());
    // Holds for successful cases as well as failed ones.
    EXPECT_EQ(ours.error.find(kKey), std::string::npos) << ours.error;
    if (sdk["error"].is_null()) {
      EXPECT_EQ(ours.error, "");
    } else {
      EXPECT_NE(ours.error, "");
      // A numeric status means the server refused the request over HTTP. Errors inside a running
      // stream have none, so the prefix is not expected there.
      if (sdk["error"]["status"].is_number()) {
        std::string want =
            "API 错误 (HTTP " + std::to_string(sdk["error"]["status"].get<int>()) + "): ";
        EXPECT_TRUE(ours.error.starts_with(want)) << ours.error;
      }
      // An empty provider message is found in any text, so this asks for more only when the SDK's
      // error has a message to quote.
      EXPECT_NE(ours.error.find(ProviderMessage(sdk["error"])), std::string::npos) << ours.error;
    }
    // Fatal on a mismatch, since the loop below indexes both lists by the same count.
    ASSERT_EQ(ours.tool_calls.size(), sdk["tool_calls"].size());
    for (std::size_t i = 0; i < ours.tool_calls.size(); ++i) {
      const common::Json& want = sdk["tool_calls"][i];
      EXPECT_EQ(ours.tool_calls[i].id, want["id"]);
      EXPECT_EQ(ours.tool_calls[i].type, want["type"]);
      EXPECT_EQ(ours.tool_calls[i].function.name, want["function"]["name"]);
      // Compared as text, so arguments that are not valid JSON must also come through unchanged.
      EXPECT_EQ(ours.tool_calls[i].function.arguments, want["function"]["arguments"]);
    }
  }
}

// The SDKs read a line of any length; ours ends at 1 MiB with an error instead of holding it.
TEST(ClientsAgainstSdks, ALineLongerThanTheBufferEndsOurStream) {
  pendrel::test::ModelServer server;
  common::Json sdk = SdkRead(
      server.Base(), {{"openai", "stream", "longline"}, {"anthropic", "stream", "longline"}});
  // Shows that the answer really exceeds the limit: 1 << 20 is 1,048,576 bytes of text, before the
  // JSON around it.
  for (const auto& read : sdk)
    EXPECT_GT(read["text"].get<std::string>().size(), std::size_t{1} << 20);
  for (std::string api : {"openai", "anthropic"}) {
    Ours ours = OurRead(server.Base(), api, "stream", "longline");
    // The overlong line is refused as a whole, so no part of its text may appear.
    EXPECT_EQ(ours.text, "");
    EXPECT_TRUE(ours.error.starts_with("the answer has a line longer than")) << ours.error;
  }
}

// Runs the stream on a second thread and stops it from this one, for both formats.
TEST(ClientsAgainstServer, AStopEndsAnEndlessStreamWithinTwoSeconds) {
  pendrel::test::ModelServer server;
  for (std::string api : {"openai", "anthropic"}) {
    std::stop_source stop;
    std::mutex mu;
    std::string tokens;  // guarded by mu
    StreamResult result;
    std::jthread reader([&] {
      common::http::Client http;
      providerInfo p{server.Base() + "/v1", std::string(kKey), api, "endless"};
      auto on_token = [&](std::string_view piece) {
        std::lock_guard lock(mu);
        tokens += piece;
      };
      result =
          streamCompletion(http, stop.get_token(), on_token, p,
                           common::Json::array({{{"role", "user"}, {"content", "go"}}}), Config{});
    });
    // Waits for more than 10 bytes, so the stop hits a stream that is under way and not a request
    // still being set up.
    ASSERT_TRUE(pendrel::test::Eventually([&] {
      std::lock_guard lock(mu);
      return tokens.size() > 10;
    }));
    // Taken before the request, so the measured time covers the stop and the thread's whole way
    // out.
    auto stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    // The thread writes result without a lock; joining first is what makes reading it below free
    // of a race.
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2)) << api;
    EXPECT_EQ(result.error, kStoppedError);
    std::lock_guard lock(mu);
    // A stopped stream keeps its text, and that text is exactly what the callback received, with
    // no piece lost or added.
    EXPECT_EQ(result.text, tokens);
  }
}

}  // namespace
}  // namespace pendrel::agentchat
