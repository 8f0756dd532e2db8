#include "common/bridge_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace common::wire {
namespace {

using pendrel::test::ErrorOf;

TEST(BridgeWireTest, DecodeResponse) {
  struct Case {
    const char* frame;
    const char* call_id;
    const char* result;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {R"({"call_id":"1","result": {"b":1, "a":[1, 2]} ,"error":null})", "1",
       R"({"b":1, "a":[1, 2]})", nullptr},
      {R"({"call_id":"2","error":""})", "2", "", ""},
      {R"({"call_id":"3","result":null,"error":null})", "3", "null", nullptr},
      {R"({"error":"boom","call_id":"4","result":"\u00e9"})", "4", R"("\u00e9")", "boom"},
      {R"({"call_id":"5","extra":{"x":1},"result":[]})", "5", "[]", nullptr},
      {R"({"call_id":null})", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    RPCResponse r = DecodeResponse(c.frame);
    EXPECT_EQ(r.call_id, c.call_id);
    EXPECT_EQ(r.result, c.result);
    ASSERT_EQ(r.error.has_value(), c.error != nullptr);
    if (c.error) {
      EXPECT_EQ(*r.error, c.error);
    }
  }
  for (const char* bad : {R"({"call_id":4})", R"({"call_id":"1","error":7})", R"([1])",
                          R"({"call_id":"1")", "", R"({"call_id":"1","error":{}})"}) {
    EXPECT_FALSE(ErrorOf([&] { DecodeResponse(bad); }).empty()) << bad;
  }
}

TEST(BridgeWireTest, DecodeRequest) {
  struct Case {
    const char* frame;
    const char* call_id;
    const char* method;
    const char* params;  // nullptr: absent
  };
  const Case cases[] = {
      {R"({"call_id":"1","method":"ListTopics"})", "1", "ListTopics", nullptr},
      {R"({"method":"SendInput","params":{"topic_id":"t"},"call_id":"2"})", "2", "SendInput",
       R"({"topic_id":"t"})"},
      // Null reads as absent; params of any other type are the handler's to judge.
      {R"({"call_id":null,"method":null,"params":null})", "", "", nullptr},
      {R"({"call_id":"3","method":"M","params":[1]})", "3", "M", "[1]"},
      {R"({"event":7,"call_id":"4","method":"M"})", "4", "M", nullptr},
      {"null", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    RPCRequest r = DecodeRequest(common::ParseJson(c.frame));
    EXPECT_EQ(r.call_id, c.call_id);
    EXPECT_EQ(r.method, c.method);
    ASSERT_EQ(r.params.has_value(), c.params != nullptr);
    if (c.params) {
      EXPECT_EQ(common::DumpCompact(*r.params), c.params);
    }
  }
  for (const char* bad : {R"({"call_id":7,"method":"M"})", R"({"call_id":"1","method":5})",
                          R"({"call_id":"1","method":["M"]})", R"([{"call_id":"1"}])", "\"x\""}) {
    EXPECT_FALSE(ErrorOf([&] { DecodeRequest(common::ParseJson(bad)); }).empty()) << bad;
  }
  // What the call side writes, the serving side reads back.
  const RPCRequest sent{"9", "GetQueue", Json{{"topic_id", "t"}}};
  const RPCRequest got = DecodeRequest(common::ParseJson(EncodeRequest(sent)));
  EXPECT_EQ(got.call_id, sent.call_id);
  EXPECT_EQ(got.method, sent.method);
  EXPECT_EQ(got.params, sent.params);
}

TEST(BridgeWireTest, DecodeEvent) {
  const std::string frame =
      R"({"event":"terminal:resized","topic_id":"t1","data":"ZA==","state":"idle",)"
      R"("status":"acp idle","action":"update","topic": {"id" : "x"},"cols":80,"rows":24,)"
      R"("event_type":"delta","req_id":"r1","turn_id":"turn-1","item_id":"i1","new":[1]})";
  Event e = DecodeEvent(frame);
  EXPECT_EQ(e.event, "terminal:resized");
  EXPECT_EQ(e.topic_id, "t1");
  EXPECT_EQ(e.data, "ZA==");
  EXPECT_EQ(e.state, "idle");
  EXPECT_EQ(e.status, "acp idle");
  EXPECT_EQ(e.action, "update");
  EXPECT_EQ(e.topic, R"({"id" : "x"})");
  EXPECT_EQ(e.cols, 80);
  EXPECT_EQ(e.rows, 24);
  EXPECT_EQ(e.event_type, "delta");
  EXPECT_EQ(e.req_id, "r1");
  EXPECT_EQ(e.turn_id, "turn-1");
  EXPECT_EQ(e.item_id, "i1");
  EXPECT_EQ(e.raw_json, frame);

  Event sparse = DecodeEvent(R"({"event":"x","cols":null,"data":null})");
  EXPECT_EQ(sparse.cols, 0);
  EXPECT_EQ(sparse.data, "");
  EXPECT_EQ(sparse.topic, "");

  for (const char* bad :
       {R"({"event":"x","cols":"80"})", R"({"event":"x","rows":24.0})",
        R"({"event":"x","rows":1e2})", R"({"event":1})", R"({"event":"x","data":{}})",
        R"({"event":"x","cols":9223372036854775808})", R"("event")"}) {
    EXPECT_FALSE(ErrorOf([&] { DecodeEvent(bad); }).empty()) << bad;
  }
}

// The frames as the hub writes them, read back by a client, give the same bytes again.
TEST(BridgeWireTest, FramesRoundTrip) {
  const std::vector<std::string> events = {
      R"({"event":"session:state","topic_id":"t","state":"running","status":"acp busy"})",
      R"({"event":"acp:event","topic_id":"t","data":"{\"x\":1}","event_type":"delta",)"
      R"("turn_id":"turn-1","item_id":"i-1"})",
      R"({"event":"acp:permission","topic_id":"t","data":"{}","req_id":"7"})",
      R"({"event":"terminal:resized","topic_id":"t","cols":80,"rows":24})",
      R"({"event":"topics:changed","action":"created","topic":{"id":"x","cols":0}})",
      R"({"event":"queue:changed","topic_id":"t","data":"[\"a \u003cb\u003e\"]",)"
      R"("action":"add"})",
      R"({"event":"session:output","topic_id":"t","data":"ZA=="})",
      R"({"event":"x"})",
  };
  for (const std::string& frame : events) {
    EXPECT_EQ(EncodeEvent(DecodeEvent(frame)), frame);
  }
  const std::vector<std::string> replies = {
      R"({"call_id":"1","result":{"status":"ok"},"error":null})",
      R"({"call_id":"2","result":[1, 2],"error":null})",
      R"({"call_id":"3","error":"话题 x 不存在"})",
      R"({"call_id":"4","result":{},"error":"unknown method: Nope"})",
      R"({"call_id":"5","error":""})",
  };
  for (const std::string& frame : replies) {
    EXPECT_EQ(EncodeResponse(DecodeResponse(frame)), frame);
  }
}

TEST(BridgeWireTest, EncodeLeavesOutEmptyKeys) {
  Event e;
  e.event = "acp:event";
  e.topic_id = "t";
  e.event_type = "tool";
  EXPECT_EQ(EncodeEvent(e), R"({"event":"acp:event","topic_id":"t","event_type":"tool"})");
  e.raw_json = "ignored";
  e.cols = -1;
  EXPECT_EQ(EncodeEvent(e),
            R"({"event":"acp:event","topic_id":"t","cols":-1,"event_type":"tool"})");
  EXPECT_EQ(EncodeResponse({"9", "", std::nullopt}), R"({"call_id":"9","error":null})");
  EXPECT_EQ(EncodeResponse({"<&>", R"({"a":1})", std::nullopt}),
            R"({"call_id":"\u003c\u0026\u003e","result":{"a":1},"error":null})");
}

// Texts are written as the compact dump of a JSON string writes them, whatever they hold.
TEST(BridgeWireTest, EventTextsAreEscapedAsTheCompactDump) {
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::vector<std::string> texts = {
      "plain text, 中文, \xF0\x9F\x98\x80",
      std::string("ctl \0 \x01\x1f\x7f \b\f\n\r\t", 15),
      R"(quote " back \ slash {"json":"inside"})",
      "<a href=\"x\">&</a>\u2028\u2029 \xE2\x80\xA7 \xE2\x80",
      "bad \xff \xC3( \xE2\x82",
      every_byte,
      // Texts that grow past the room made for them, at the start and at the end.
      std::string(3000, '\x01'),
      "plain " + std::string(2000, '"'),
      std::string(500, 'a') + std::string(400, '<') + "\u2028",
  };
  // Each byte that may need an escape, inside runs of plain text, at every place in and
  // across the sixteen-byte steps of the scan.
  const std::vector<std::string> specials = {"\"",
                                             "\\",
                                             "<",
                                             "&",
                                             std::string(1, '\0'),
                                             "\x1f",
                                             "\x7f",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xA9",
                                             "\xE2\x80\xA7",
                                             "é"};
  for (const std::string& special : specials) {
    for (int offset = 0; offset < 36; ++offset) {
      texts.push_back(std::string(offset, 'a') + special + std::string(20, 'b') + special);
    }
  }
  for (const std::string& text : texts) {
    Event e;
    e.event = text;
    e.data = text;
    e.item_id = text;
    const std::string quoted = common::DumpCompact(Json(text));
    EXPECT_EQ(EncodeEvent(e),
              R"({"event":)" + quoted + R"(,"data":)" + quoted + R"(,"item_id":)" + quoted + "}")
        << text;
  }
}

// The agent events' writer gives the bytes of the general one, empty keys left out alike.
TEST(BridgeWireTest, AcpEventIsWrittenAsEncodeEvent) {
  const AcpEventFields cases[] = {
      {"t", R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a\n<b>"}})", "delta",
       "turn-1", "item-1"},
      {"t", "", "prompt_done", "", ""},
      {"", "bad \xff \xE2\x80\xA8", "", "<&>", "\"q\""},
      {},
  };
  for (const AcpEventFields& f : cases) {
    Event e;
    e.event = "acp:event";
    e.topic_id = f.topic_id;
    e.data = f.data;
    e.event_type = f.event_type;
    e.turn_id = f.turn_id;
    e.item_id = f.item_id;
    std::string out = "kept";
    AppendAcpEvent(out, f);
    EXPECT_EQ(out, "kept" + EncodeEvent(e)) << f.data;
  }
}

TEST(BridgeWireTest, TopicRoundTripAndOmittedKeys) {
  Topic t;
  t.id = "id";
  t.name = "n";
  EXPECT_EQ(
      common::DumpCompact(EncodeTopic(t)),
      R"({"id":"id","short_id":"","name":"n","description":"","work_dir":"","tool_id":"",)"
      R"("mode":"","mode_type":"","session_state":"","session_status":"","cols":0,"rows":0})");

  const std::string full =
      R"({"id":"id","short_id":"s","name":"n","alias":"a","description":"d","work_dir":"w",)"
      R"("tool_id":"t","model_id":"m","provider_id":"p","mode":"mo","mode_type":"acp",)"
      R"("tags":["x"],"parent_id":"pa","session_state":"idle","session_status":"acp idle",)"
      R"("cols":220,"rows":50,"created_at":"2026-01-02T03:04:05+08:00","sort_index":3,)"
      R"("context_used":10,"context_size":200,"last_outcome":"completed"})";
  std::vector<Topic> list = DecodeTopicList("[" + full + "]");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(common::DumpCompact(EncodeTopic(list[0])), full);
  EXPECT_EQ(common::DumpCompact(EncodeTopic(list[0], TopicKeys::kHub)), full);
}

TEST(BridgeWireTest, HubRowsKeepCreatedAtAndSortIndex) {
  Topic t;
  t.id = "id";
  t.tags = {"x"};
  EXPECT_EQ(common::DumpCompact(EncodeTopic(t, TopicKeys::kHub)),
            R"({"id":"id","short_id":"","name":"","description":"","work_dir":"","tool_id":"",)"
            R"("mode":"","mode_type":"","tags":["x"],"session_state":"","session_status":"",)"
            R"("cols":0,"rows":0,"created_at":"","sort_index":0})");
}

// The row's text writer gives the bytes of the serialized value, texts to escape (quotes,
// controls, the HTML three, non-ASCII, invalid UTF-8) and keys left out included.
TEST(BridgeWireTest, TopicTextIsTheSerializedRow) {
  Topic plain;
  plain.id = "id";
  Topic odd = plain;
  odd.name = "a\"b\\c\n\x01<&>";
  odd.alias = "caf\xc3\xa9 \xe4\xb8\xad";
  odd.description = "bad \xff\xfe utf-8 \x7f";
  odd.tags = {"x", "<y>", ""};
  odd.cols = -3;
  odd.sort_index = 7;
  odd.context_used = 1LL << 40;
  odd.last_outcome = "completed";
  for (const Topic& t : {plain, odd}) {
    for (TopicKeys keys : {TopicKeys::kClient, TopicKeys::kHub}) {
      std::string text = "[";
      AppendTopicText(text, t, keys);
      EXPECT_EQ(text.substr(1), common::DumpCompact(EncodeTopic(t, keys))) << t.name;
    }
  }
}

TEST(BridgeWireTest, TopicListStrictness) {
  EXPECT_TRUE(DecodeTopicList("null").empty());
  EXPECT_TRUE(DecodeTopicList("[]").empty());
  EXPECT_EQ(DecodeTopicList(R"([null,{"id":"a","tags":null}])").size(), 2u);
  for (const char* bad : {R"({"id":"a"})", R"([{"cols":"80"}])", R"([{"tags":"x"}])",
                          R"([{"tags":[1]}])", R"([{"sort_index":1.5}])", R"(["a"])", ""}) {
    EXPECT_FALSE(ErrorOf([&] { DecodeTopicList(bad); }).empty()) << bad;
  }
}

TEST(BridgeWireTest, ReplyRecords) {
  SendInputResp s = DecodeSendInputResp(R"({"dispatch":"sent","status":"ok","turn_id":"turn-9"})");
  EXPECT_EQ(s.status, "ok");
  EXPECT_EQ(s.turn_id, "turn-9");
  EXPECT_EQ(s.dispatch, "sent");

  EXPECT_TRUE(DecodeGetQueueResp(R"({"queue":null,"topic_id":"t"})").queue.empty());
  GetQueueResp q = DecodeGetQueueResp(R"({"queue":["a","b"],"topic_id":"t"})");
  EXPECT_EQ(q.topic_id, "t");
  EXPECT_EQ(q.queue, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DecodeTerminalHistoryResult(R"({"data":"aGk="})").data, "aGk=");

  TopicDetailResp d = DecodeTopicDetailResp(
      R"({"current_turn":{"question":"q","tools_pending":2,"turn_id":"t1"},"is_busy":true,)"
      R"("last_completed_turn":null,"topic":{"id":"x","cols":80}})");
  EXPECT_TRUE(d.is_busy);
  EXPECT_EQ(d.topic.id, "x");
  EXPECT_EQ(d.topic.cols, 80);
  ASSERT_TRUE(d.current_turn.has_value());
  EXPECT_EQ(d.current_turn->question, "q");
  EXPECT_EQ(d.current_turn->tools_pending, 2);
  EXPECT_FALSE(d.last_completed_turn.has_value());
  EXPECT_TRUE(DecodeTopicDetailResp(R"({"last_completed_turn":{"outcome":"ok"}})")
                  .last_completed_turn.has_value());

  for (const char* bad : {R"({"is_busy":"true"})", R"({"current_turn":[]})", R"({"topic":"x"})",
                          R"({"last_completed_turn":{"outcome":1}})"}) {
    EXPECT_FALSE(ErrorOf([&] { DecodeTopicDetailResp(bad); }).empty()) << bad;
  }
  EXPECT_FALSE(ErrorOf([] { DecodeSendInputResp(R"({"turn_id":5})"); }).empty());
  EXPECT_FALSE(ErrorOf([] { DecodeGetQueueResp(R"({"queue":"a"})"); }).empty());
}

TEST(BridgeWireTest, RequestsAndParams) {
  struct Case {
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {TopicParams("t"), R"({"topic_id":"t"})"},
      {SendInputParams("t", "hi <b>", ""), R"({"topic_id":"t","input":"hi \u003cb\u003e"})"},
      {SendInputParams("t", "x", "cli:pendrel-cli"),
       R"({"topic_id":"t","input":"x","source":"cli:pendrel-cli"})"},
      {ResizeTerminalParams("t", 80, 24), R"({"topic_id":"t","cols":80,"rows":24})"},
      {ACPPermissionRespondParams("t", "r", false),
       R"({"topic_id":"t","req_id":"r","granted":false})"},
      {GetACPHistoryParams("t", 0, 5), R"({"topic_id":"t","offset":0,"limit":5})"},
      {SwitchToolParams("t", "claude", "", ""), R"({"topic_id":"t","tool_id":"claude"})"},
      {SwitchToolParams("t", "c", "m", "p"),
       R"({"topic_id":"t","tool_id":"c","model_id":"m","provider_id":"p"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::DumpCompact(c.value), c.want);

  EXPECT_EQ(EncodeRequest({"7", "ListTopics", std::nullopt}),
            R"({"call_id":"7","method":"ListTopics"})");
  EXPECT_EQ(EncodeRequest({"8", "GetQueue", TopicParams("t")}),
            R"({"call_id":"8","method":"GetQueue","params":{"topic_id":"t"}})");
}

}  // namespace
}  // namespace common::wire
