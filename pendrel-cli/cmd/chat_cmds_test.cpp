/*
 * Checks the types filter, the two printers and SendWatch without a bridge. Printers write into
 * string streams that are compared whole, so a changed label or blank line fails. For SendWatch,
 * JSON frames are decoded into events and fed in by the test's single thread, which plays both the
 * read thread and the main thread and so fixes the order of events and reply.
 */
#include "pendrel-cli/cmd/chat_cmds.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"

namespace pcli::cmd {
namespace {

using common::Json;

// Covers the default set, trimming, and empty or unknown pieces, which switch nothing on and raise
// no error.
TEST(CliHistoryTest, TypesFilter) {
  struct Case {
    const char* text;
    ContentTypes want;
  } cases[] = {
      {"", {true, true, true, false}},
      {"tool", {false, false, false, true}},
      {" user , tool,,x", {true, false, false, true}},
      {"User", {false, false, false, false}},  // exact, case included
      {"assistant,thinking", {false, true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTypesFilter(c.text), c.want) << c.text;
}

// The first turn fills nearly everything, with an empty title on one call and no input on the
// other. The second has null lists and a context size of 0, so neither contents nor a context line
// may appear for it.
const char* kPage = R"({
  "turns": [
    {"id": "t1", "question": "hi", "timestamp": "2026-01-02T15:04:05+08:00",
     "modelId": "m1", "source": "cli:x", "outcome": "end_turn",
     "responses": [{"id": "r1", "type": "thinking", "content": "hmm"},
                   {"id": "r2", "type": "text", "content": "hello"}],
     "toolCalls": [{"id": "c1", "tool": "read", "title": "", "status": "completed",
                    "input": "{\"p\":1}"},
                   {"id": "c2", "tool": "edit", "title": "Edit it", "status": "error"}],
     "usage": {"contextUsed": 45000, "contextSize": 200000}},
    {"id": "t2", "question": "next", "timestamp": "ts2", "usage": {"contextSize": 0},
     "responses": null, "toolCalls": null}
  ],
  "total": 5, "offset": 0, "limit": 2, "hasLive": true, "systemNotes": [], "usage": null
})";

TEST(CliHistoryTest, ChatHistoryByContentKind) {
  bridge::Topic topic;
  topic.name = "agent";
  topic.short_id = "7b0c4a52";
  const std::string head =
      "话题: agent (7b0c4a52)\n共 5 轮，offset=0 limit=2，返回 2 轮（最后一轮进行中）\n\n";
  const std::string t1 =
      "=== 第 1 轮  id=t1  2026-01-02T15:04:05+08:00 ===\n模型: m1\n来源: cli:x\n"
      "outcome: end_turn\n";
  const std::string t2 = "=== 第 2 轮  id=t2  ts2 ===\n";
  // 45000 of 200000 is 22.5 percent, expected as 22. The last line break is the blank line that
  // closes each turn.
  const std::string context = "\n上下文: 45k/200k 22%\n\n";
  struct Case {
    const char* types;
    std::string want;
  } cases[] = {
      {"",
       head + t1 + "提问: hi\n\n[思考]\nhmm\n\n[回复]\nhello\n" + context + t2 + "提问: next\n\n"},
      {"tool", head + t1 +
                   "\n[工具调用 completed] read (read)\n  input:  {\"p\":1}\n"
                   "\n[工具调用 error] Edit it (edit)\n" +
                   context + t2 + "\n"},
      {"User", head + t1 + context + t2 + "\n"},
  };
  // "tool" drops the questions as well as the replies. "User" matches no kind, yet the turn
  // headings, their details and the context line remain, as the filter doesn't govern them.
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintChatHistory(out, topic, kPage, ParseTypesFilter(c.types));
    EXPECT_EQ(out.str(), c.want) << c.types;
  }

  // Absent total, offset and limit read as 0, and an absent hasLive as false.
  std::ostringstream empty;
  PrintChatHistory(empty, topic, R"({"turns": []})", ParseTypesFilter(""));
  EXPECT_EQ(empty.str(), "话题: agent (7b0c4a52)\n共 0 轮，offset=0 limit=0，返回 0 轮\n\n");

  // In turn: an object for a list, text for a number, a fraction, a wrong type deep in a turn,
  // broken JSON and a page that is no object. The deep one fails after the heading was formatted,
  // so the empty output proves the buffering.
  for (const char* bad : {R"({"turns": {}})", R"({"total": "5"})", R"({"total": 1.5})",
                          R"({"turns": [{"usage": {"contextSize": "x"}}]})", "[", "7"}) {
    std::ostringstream out;
    try {
      PrintChatHistory(out, topic, bad, ParseTypesFilter(""));
      ADD_FAILURE() << bad;
    } catch (const common::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("解析聊天历史失败: ")) << e.what();
    }
    EXPECT_EQ(out.str(), "") << bad;
  }
}

TEST(CliOutputTest, DetailSections) {
  bridge::TopicDetailResp d;
  d.topic.name = "agent";
  d.topic.short_id = "7b0c4a52";
  d.topic.session_state = "running";
  d.topic.tool_id = "sdk-agent";
  d.topic.work_dir = "/w";
  std::ostringstream idle;
  PrintTopicDetailResp(idle, d);
  EXPECT_EQ(idle.str(), "话题: agent (7b0c4a52)\n状态: ● 运行中\n工具: sdk-agent\n工作目录: /w\n");

  d.is_busy = true;
  // More used than available isn't capped: 1500 of 1000 gives 150%, and 1500 is shortened to 1k.
  d.topic.context_used = 1500;
  d.topic.context_size = 1000;
  d.topic.last_outcome = "cancelled";
  // "partial" is the text gathered so far and the empty string after it the thinking, whose
  // section must therefore be missing; 2 is the number of pending tools.
  d.current_turn =
      bridge::TopicDetailCurrentTurn{"turn-2", "q2", "2026-01-02T15:04:05+08:00", "partial", "", 2};
  d.last_completed_turn =
      bridge::TopicDetailLastCompletedTurn{"turn-1", "q1", "", "end_turn", "ts"};
  std::ostringstream busy;
  PrintTopicDetailResp(busy, d);
  EXPECT_EQ(busy.str(),
            "话题: agent (7b0c4a52)\n状态: ● 运行中（处理中）\n工具: sdk-agent\n工作目录: /w\n"
            "上下文: 1k/1k 150%\n最近 outcome: cancelled\n"
            "\n=== 当前轮（进行中） ===\nturn_id: turn-2\n开始时间: 2026-01-02T15:04:05+08:00\n"
            "提问: q2\n\n[已累积回复]\npartial\n\n未完成工具数: 2\n"
            "\n=== 上一轮已完成 ===\nturn_id: turn-1\n时间: ts\n提问: q1\n\noutcome: end_turn\n");
}

// One event frame as the bridge sends it.
bridge::Event Frame(const Json& j) { return bridge::DecodeEvent(common::DumpCompact(j)); }
// The event goes through text and DecodeEvent because OnAcpEvent reads event_type and data from
// raw_json. An empty turn leaves turn_id out of the frame.
bridge::Event Acp(const std::string& topic, const std::string& type, const std::string& data,
                  const std::string& turn = "") {
  Json j{{"event", "acp:event"}, {"topic_id", topic}, {"event_type", type}, {"data", data}};
  if (!turn.empty()) j["turn_id"] = turn;
  return Frame(j);
}

// Each case sets what arrives before and after the reply, as the same prompt_done takes a
// different path on either side. The "late" text shows that an ended turn alone doesn't stop the
// printing; Finish does.
TEST(CliSendTest, PrintsTheChosenTopicAndEndsOnItsOwnTurn) {
  const std::string me = "topic-me";
  // Three tool events: one with a kind, one whose empty kind falls back to the title, and an
  // update that must print nothing.
  const Json tool_call{{"sessionUpdate", "tool_call"}, {"title", "Read"}, {"kind", "read"}};
  const Json tool_start{{"sessionUpdate", "tool_call_start"}, {"title", "Go"}, {"kind", ""}};
  const Json tool_update{{"sessionUpdate", "tool_call_update"}, {"title", "Read"}};
  struct Case {
    const char* what;
    std::vector<bridge::Event> before;  // between activation and the reply
    bridge::SendInputResp reply;
    std::vector<bridge::Event> after;
    std::string want_out;
    std::optional<SendWatch::Outcome> want;
  } cases[] = {
      {"fast turn done before the reply",
       {Acp(me, "delta", "hi", "turn-1"), Acp(me, "prompt_done", "", "turn-1")},
       {"ok", "turn-1", "sent"},
       {},
       "hi",
       SendWatch::Outcome::kTurnEnded},
      {"an earlier turn's end does not end a queued send",
       {Acp(me, "delta", "old ", "turn-0")},
       {"ok", "turn-1", "queued"},
       {Acp(me, "prompt_done", "", "turn-0"), Acp(me, "delta", "new", "turn-1")},
       "old new",
       std::nullopt},
      {"own turn ends after the reply",
       {},
       {"ok", "turn-1", "sent"},
       {Acp(me, "tool", common::DumpCompact(tool_call), "turn-1"),
        Acp(me, "tool", common::DumpCompact(tool_start), "turn-1"),
        Acp(me, "tool", common::DumpCompact(tool_update), "turn-1"),
        Acp(me, "tool", "not json", "turn-1"), Acp("other", "delta", "x", "turn-9"),
        Acp("other", "prompt_done", "", "turn-1"), Acp(me, "prompt_done", "", "turn-1"),
        Acp(me, "delta", "late", "turn-2")},
       "\n[工具: Read (read)]\n\n[工具: Go (Go)]\nlate",
       SendWatch::Outcome::kTurnEnded},
      {"no turn id in the reply: the first prompt_done",
       {Acp(me, "prompt_done", "", "turn-0")},
       {"ok", "", ""},
       {},
       "",
       SendWatch::Outcome::kTurnEnded},
      {"terminal topic never ends by itself",
       {},
       {"ok", "turn-1", "cli"},
       {Frame({{"event", "session:output"},
               {"topic_id", me},
               {"data", common::Base64Encode("\x1b[1m$ ls\r\n")}}),
        Frame({{"event", "session:output"}, {"topic_id", me}, {"data", "%%%"}}),
        Acp(me, "prompt_done", "", "turn-1")},
       "\x1b[1m$ ls\r\n",
       std::nullopt},
      {"connection lost",
       {},
       {"ok", "turn-1", "sent"},
       {Frame({{"event", bridge::kDisconnected}})},
       "",
       SendWatch::Outcome::kConnectionLost},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    SendWatch w(out);
    w.OnEvent(Acp(me, "delta", "before activation", "turn-0"));
    // This "turn-1" end comes before activation and must not count. If it were stored, the
    // "connection lost" case, whose reply names "turn-1", would report kTurnEnded instead.
    w.OnEvent(Acp(me, "prompt_done", "", "turn-1"));
    w.Activate(me);
    for (const auto& e : c.before) w.OnEvent(e);
    w.OnReply(c.reply);
    for (const auto& e : c.after) w.OnEvent(e);
    // Peek and not Wait, which would block forever in the cases that expect no outcome.
    EXPECT_EQ(w.Peek(), c.want) << c.what;
    if (c.want == SendWatch::Outcome::kTurnEnded) {
      EXPECT_EQ(w.Wait(), SendWatch::Outcome::kTurnEnded);
      w.Finish(true);
      // Text after Finish must not reach the stream, so only the closing line break is added.
      w.OnEvent(Acp(me, "delta", "after finish", "turn-1"));
      EXPECT_EQ(out.str(), c.want_out + "\n") << c.what;
    } else {
      EXPECT_EQ(out.str(), c.want_out) << c.what;
    }
  }
}

}  // namespace
}  // namespace pcli::cmd
