/*
 * Runs client frames through HandleFrame against a fake hub and compares both ends: the reply text
 * that comes back and the call text the fake recorded. Most frames sit in one table, while replies
 * with a changing turn id and the event hook have tests of their own. The remaining tests give
 * rows of input and expected value to the query, order key and token helpers, which need no hub.
 */
#include "pendrel/agentbridge/protocol.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/agentbridge/fake_app_test.h"

namespace pendrel::agentbridge {
namespace {

// The one full id that shortened ids resolve to in these tests: "0123" and "0123abcd" both reach
// the fake as this text, while "zz" or "ffffffff" match nothing and pass through unchanged.
constexpr const char* kFull = "0123abcd-0000-4000-8000-000000000001";

struct FrameCase {
  // Becomes the test name suffix, so googletest needs it unique in the table and free of blanks or
  // punctuation.
  std::string name;
  // When a key is repeated, the last one counts at both levels: in BlanksAndRepeatedKeysLastCounts
  // the call_id "x" gives way to "q", and the topic_id "a", then "b<", to "ffff".
  std::string frame;
  // Where the failure shows depends on the method. StartSession keeps {"status":"ok"} as its
  // result beside the error text, whereas SetTool, whose result comes from the operation, answers
  // with the error alone and no result key.
  std::string fail;   // what the fake's operations throw
  std::string reply;  // exact reply text; "" for no reply at all
  // Method name and arguments joined by "|", after id resolution and number conversion.
  // ResizeTerminal with cols 65616 is expected as 80, since 65616 - 65536 = 80. GetQueue leaves
  // this empty because the get_queue hook serves it.
  std::string call;   // the one hub call expected; "" for none
};

// googletest builds a new fixture for each test, so recorded calls and events start empty. The
// TEST_F tests below share it but have no parameter and must not call GetParam().
class AgentBridgeProtocol : public ::testing::TestWithParam<FrameCase> {
 protected:
  testing::FakeApp app_;
  std::vector<std::string> events_;
  // The last two hooks stay empty. Without send_reply, HandleFrame returns the reply, which is
  // what the tests read.
  FrameHooks hooks_{
      [](const std::string& id) {
        // Answers to the full id alone, so QueueResolvesShortId gets ["a","b"] for "0123abcd" only
        // if HandleFrame resolved the id before calling the hook.
        return id == kFull ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{};
      },
      [this](const std::string& name, const std::string& raw) {
        events_.push_back(name + "|" + raw);
      }};
};

TEST_P(AgentBridgeProtocol, AnswersFrame) {
  const FrameCase& c = GetParam();
  app_.fail = c.fail;
  auto reply = HandleFrame(c.frame, app_, hooks_);
  // A missing reply and an empty one look alike here; ClientEventReachesHookWithWholeFrame checks
  // has_value() itself.
  EXPECT_EQ(reply.value_or(""), c.reply);
  auto calls = app_.Calls();
  if (c.call.empty()) {
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(calls.empty()) << calls.front();
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.call);
  }
}

// A std::string, because the table joins it between raw literals with +, which two plain character
// pointers do not allow.
const std::string F = kFull;

// Wrongly typed params are refused before the hub is called, so those rows expect no call; 8e1
// counts as a fraction although its value is whole. Out-of-range numbers differ by case: cols
// wraps, a limit of -5 becomes 1, and an offset too large for a signed 64-bit integer is an error.
// Frames without a non-empty text call_id and a text method get no reply, so the caller cannot be
// told.
INSTANTIATE_TEST_SUITE_P(
    AgentBridgeFrames, AgentBridgeProtocol,
    ::testing::Values(
        FrameCase{"ListTopics", R"({"call_id":"1","method":"ListTopics"})", "",
                  R"({"call_id":"1","result":[{"id":")" + F + R"("}],"error":null})", "ListTopics"},
        FrameCase{"DetailUnknownQuoted",
                  R"({"call_id":"1","method":"GetTopicDetail","params":{"topic_id":"x\"y"}})", "",
                  R"({"call_id":"1","result":{"error":"topic not found: x\"y"},"error":null})",
                  "GetTopicDetail|x\"y"},
        FrameCase{"QueueResolvesShortId",
                  R"({"call_id":"q","method":"GetQueue","params":{"topic_id":"0123abcd"}})", "",
                  R"({"call_id":"q","result":{"queue":["a","b"],"topic_id":")" + F +
                      R"("},"error":null})",
                  ""},
        FrameCase{
            "QueueEmpty", R"({"call_id":"q","method":"GetQueue","params":{"topic_id":"ffffffff"}})",
            "", R"({"call_id":"q","result":{"queue":[],"topic_id":"ffffffff"},"error":null})", ""},
        FrameCase{"BlanksAndRepeatedKeysLastCounts",
                  " {\"call_id\" : \"x\", \"method\":\"GetQueue\",\t\"params\":{\"topic_id\":\"a\"},"
                  "\"call_id\":\"q\",\"params\":{\"topic_id\":\"b<\",\"other\":\"o\",\"topic_id\":\"ffff\"}}\r\n",
                  "", R"({"call_id":"q","result":{"queue":[],"topic_id":"ffff"},"error":null})", ""},
        FrameCase{"OperationFailureKeepsOk",
                  R"({"call_id":"2","method":"StartSession","params":{"topic_id":")" + F + R"("}})",
                  "会话启动失败",
                  R"({"call_id":"2","result":{"status":"ok"},"error":"会话启动失败"})",
                  "StartSession|" + F},
        FrameCase{
            "ResizeWraps16Bit",
            R"({"call_id":"3","method":"ResizeTerminal","params":{"topic_id":"0123","cols":65616,"rows":50}})",
            "", R"({"call_id":"3","result":{"status":"ok"},"error":null})",
            "ResizeTerminal|" + F + "|80|50"},
        FrameCase{
            "ColsAsString", R"({"call_id":"4","method":"ResizeTerminal","params":{"cols":"80"}})",
            "",
            R"({"call_id":"4","error":"invalid params: cannot decode \"cols\": want integer, got string"})",
            ""},
        FrameCase{
            "ColsFraction", R"({"call_id":"4","method":"ResizeTerminal","params":{"cols":80.5}})",
            "",
            R"({"call_id":"4","error":"invalid params: cannot decode \"cols\": want integer, got fraction"})",
            ""},
        FrameCase{
            "ColsExponent", R"({"call_id":"4","method":"ResizeTerminal","params":{"cols":8e1}})",
            "",
            R"({"call_id":"4","error":"invalid params: cannot decode \"cols\": want integer, got fraction"})",
            ""},
        FrameCase{
            "IntegerBeyondRange",
            R"({"call_id":"4","method":"GetACPHistory","params":{"offset":18446744073709551615}})",
            "",
            R"({"call_id":"4","error":"invalid params: cannot decode \"offset\": want integer in range, got number"})",
            ""},
        FrameCase{
            "ParamsNotObject", R"({"call_id":"4","method":"ListTopics","params":[1]})", "",
            R"({"call_id":"4","error":"invalid params: cannot decode \"params\": want object, got array"})",
            ""},
        FrameCase{"ParamsNullMeansDefaults",
                  R"({"call_id":"5","method":"CancelInput","params":null})", "",
                  R"({"call_id":"5","result":{"status":"ok"},"error":null})", "CancelInput|"},
        FrameCase{
            "ProducerFailureHasNoResult",
            R"({"call_id":"6","method":"SetTool","params":{"topic_id":"t","tool_id":"claude"}})",
            "话题 t 不存在", R"({"call_id":"6","error":"话题 t 不存在"})", "SetTool|t|claude"},
        FrameCase{"SwitchTool",
                  R"({"call_id":"6","method":"SwitchTool","params":{"topic_id":")" + F +
                      R"(","tool_id":"codex","model_id":"m","provider_id":"p"}})",
                  "", R"({"call_id":"6","result":{"status":"ok"},"error":null})",
                  "SwitchTool|" + F + "|codex|m|p"},
        FrameCase{
            "Permission",
            R"({"call_id":"6","method":"ACPPermissionRespond","params":{"topic_id":"zz","req_id":"r1","granted":true}})",
            "", R"({"call_id":"6","result":{"status":"ok"},"error":null})",
            "ACPPermissionRespond|zz|r1|true"},
        FrameCase{
            "GrantedNotBool",
            R"({"call_id":"6","method":"ACPPermissionRespond","params":{"granted":1}})", "",
            R"({"call_id":"6","error":"invalid params: cannot decode \"granted\": want boolean, got number"})",
            ""},
        FrameCase{"UnknownMethod", R"({"call_id":"7","method":"listTopics"})", "",
                  R"({"call_id":"7","result":{},"error":"unknown method: listTopics"})", ""},
        FrameCase{
            "HistoryLimitAtLeastOne",
            R"({"call_id":"8","method":"GetACPHistory","params":{"topic_id":"0123abcd","offset":2,"limit":-5}})",
            "", R"({"call_id":"8","result":{"turns":[]},"error":null})",
            "GetACPHistory|" + F + "|2|1"},
        FrameCase{
            "HistoryWindow",
            R"({"call_id":"8","method":"GetHistoryWindow","params":{"topic_id":"q","anchor_turn_id":"t1","before":3,"after":4}})",
            "", R"({"call_id":"8","result":{"turns":[],"hasLive":false},"error":null})",
            "GetHistoryWindow|q|t1|3|4"},
        FrameCase{"TerminalHistoryBase64",
                  R"({"call_id":"9","method":"GetTerminalHistory","params":{"topic_id":"q"}})", "",
                  R"({"call_id":"9","result":{"data":"G1sxbWhpDQo="},"error":null})",
                  "GetTerminalHistory|q"},
        FrameCase{
            "SearchResolvesEmptyElement",
            R"({"call_id":"s","method":"SearchChatHistoryPaged","params":{"topic_ids":["","nomatch"],"query":"a b","fields":{"question":true,"tool":true},"offset":1,"page_size":5}})",
            "", R"({"call_id":"s","result":{"results":[],"total":0},"error":null})",
            "Search|" + F + ",nomatch,|a b|qt|1|5"},
        FrameCase{
            "SearchNoFields",
            R"({"call_id":"s","method":"SearchChatHistoryPaged","params":{"query":"x","fields":null}})",
            "", R"({"call_id":"s","result":{"results":[],"total":0},"error":null})",
            "Search||x|none|0|0"},
        FrameCase{
            "Questions",
            R"({"call_id":"s","method":"ACPListTopicQuestions","params":{"topic_id":"q","limit":3,"max_len":9}})",
            "", R"({"call_id":"s","result":{"questions":null},"error":null})",
            "ACPListTopicQuestions|q|3|9"},
        FrameCase{"CallIdEncodedNotSpliced", R"({"call_id":"a\"<b","method":"ListTools"})", "",
                  R"({"call_id":"a\"\u003cb","result":{"tools":[]},"error":null})", "ListTools"},
        FrameCase{"EventAndCallIdIsCall", R"({"event":"x","call_id":"c","method":"ListModels"})",
                  "", R"({"call_id":"c","result":{"providers":[]},"error":null})", "ListModels"},
        FrameCase{"NumberCallIdDropped", R"({"call_id":7,"method":"ListTopics"})", "", "", ""},
        FrameCase{"EmptyCallIdDropped", R"({"call_id":"","method":"ListTopics"})", "", "", ""},
        FrameCase{"MethodNotTextDropped", R"({"call_id":"1","method":5})", "", "", ""},
        FrameCase{"NotJsonDropped", "hello{", "", "", ""},
        FrameCase{"ArrayDropped", R"([{"call_id":"1"}])", "", "", ""},
        FrameCase{"ClientEventNoReply", R"({"event":"e2e:session-established","client_id":"c"})",
                  "", "", ""}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST_F(AgentBridgeProtocol, ClientEventReachesHookWithWholeFrame) {
  std::string frame = R"({"event":"e2e:session-established","fingerprint":"ab:cd","ts":1})";
  EXPECT_FALSE(HandleFrame(frame, app_, hooks_).has_value());
  ASSERT_EQ(events_.size(), 1u);
  // The hook must get the frame text unchanged, including fields such as ts that the bridge does
  // not need for dispatch.
  EXPECT_EQ(events_[0], "e2e:session-established|" + frame);
}

// The caller gets a turn_id even when the hub throws; the failure shows in the error text and in
// an empty dispatch, while status stays "ok".
TEST_F(AgentBridgeProtocol, SendInputAnswersResultEvenOnFailure) {
  for (const std::string fail : {"", "话题 x 不存在"}) {
    app_.fail = fail;
    // An invalid UTF-8 byte reaches the hub as U+FFFD.
    auto reply = HandleFrame(
        "{\"call_id\":\"1\",\"method\":\"SendInput\",\"params\":"
        "{\"topic_id\":\"x\",\"input\":\"hi\xff\",\"source\":\"cli:t\"}}",
        app_, hooks_);
    ASSERT_TRUE(reply.has_value());
    // Parsed rather than compared as text, because the turn_id differs on each call.
    auto j = common::ParseJson(*reply);
    EXPECT_EQ(j["result"]["dispatch"], fail.empty() ? "cli" : "");
    EXPECT_EQ(j["result"]["status"], "ok");
    std::string turn = j["result"]["turn_id"];
    ASSERT_TRUE(turn.starts_with("turn-"));
    // "turn-" takes 5 characters and a current nanosecond time 19 digits, 24 in all; a time in
    // seconds or milliseconds would be too short to pass.
    EXPECT_GT(turn.size(), 20u);
    EXPECT_EQ(turn.find_first_not_of("0123456789", 5), std::string::npos);
    EXPECT_EQ(j["error"], fail.empty() ? common::Json(nullptr) : common::Json(fail));
  }
  // Entry 0 is the successful first round. The expected text ends at "turn-", without the digits,
  // which no fixed string could match.
  EXPECT_EQ(app_.Calls()[0], "SendInput|x|hi\xEF\xBF\xBD|cli:t|turn-");
}

struct QueryCase {
  std::string target;
  // Keeps an absent key (nullopt) apart from a key with an empty value (""), as "local_token="
  // gives.
  std::optional<std::string> value;
};

// The key must match whole, so local_tokenx is not found. "a%62c+d" decodes to "abc d": %62 is b
// and + a blank. A pair containing ";" counts as absent.
TEST(AgentBridgeQuery, FindsDecodedTokenValue) {
  const std::vector<QueryCase> cases = {
      {"/internal/ws?local_token=abc", "abc"},
      {"/internal/ws?x=1&local_token=a%62c+d", "abc d"},
      {"/internal/ws?local_token=%zz&local_token=ok", "ok"},  // bad escape skipped
      {"/internal/ws?local_token=", ""},
      {"/internal/ws?local_tokenx=abc", std::nullopt},
      {"/internal/ws", std::nullopt},
      {"/internal/ws?local_token=a;b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.target, "local_token"), c.value) << c.target;
  EXPECT_EQ(TargetPath("/internal/ws?a=b"), "/internal/ws");
}

// Hyphens are dropped and the first eight characters kept: "01-23abcd99" becomes "0123abcd99",
// then "0123abcd", the same key as the full id gives. Shorter ids stay whole, so "ab-cd" gives
// "abcd". The topic_id counts only directly inside params, not at the top level or nested deeper,
// and method may come before or after it.
TEST(AgentBridgeOrderKey, NamesTheTopicOfInputAndResizeOnly) {
  const struct {
    std::string frame, key;
  } cases[] = {
      {R"({"call_id":"1","method":"SendInput","params":{"topic_id":"0123abcd-0000-4000"}})", "0123abcd"},
      {R"({"call_id":"1","method":"SendInput","params":{"topic_id":"0123abcd00"}})", "0123abcd"},
      {R"({"call_id":"1","method":"ResizeTerminal","params":{"topic_id":"01-23abcd99"}})", "0123abcd"},
      {R"({"call_id":"1","method":"SendInput","params":{"topic_id":"abc"}})", "abc"},
      {R"({"call_id":"1","method":"GetTopicDetail","params":{"topic_id":"0123abcd"}})", ""},
      {R"({"call_id":"1","method":"ListTopics","params":{"input":"SendInput"}})", ""},
      {R"({"call_id":"1","method":"SendInput","params":{"topic_id":7}})", ""},
      {R"({"call_id":"1","method":"SendInput"})", ""},
      // Broken after the key: the call itself is refused, its order does not matter.
      {R"({"method":"SendInput","params":{"topic_id":"x"})", "x"},
      {R"(["SendInput"])", ""},
      // The key is known before a large or broken input behind it is read.
      {R"({"method":"SendInput","params":{"fields":{"a":[1,{"topic_id":"no"}]},"topic_id":"0123abcdef","input":"x)"
       "\xff\xfe unterminated", "0123abcd"},
      {R"({"params":{"input":"long","topic_id":"ab-cd"},"method":"ResizeTerminal"})", "abcd"},
      {R"({"method":"SendInput","params":{"x":{"topic_id":"inner"}}})", ""},
      {R"({"method":"SendInput","topic_id":"top-level"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameOrderKey(c.frame), c.key) << c.frame;
}

// Only the end is trimmed, so a token read with its line break matches but a leading blank does
// not. Two empty texts are unequal, so an empty configured token admits nobody.
TEST(AgentBridgeToken, ComparesAfterTrimmingTrailingSpace) {
  const std::string token(64, 'a');
  struct Case {
    std::string given, token;
    bool ok;
  } cases[] = {
      {token, token, true},
      {token, token + "\r\n", true},
      {token + "\n", token, true},
      {std::string(64, 'A'), token, false},
      {token.substr(1), token, false},
      {"", token, false},
      {" " + token, token, false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenMatches(c.given, c.token), c.ok) << c.given;
}

}  // namespace
}  // namespace pendrel::agentbridge
