/*
 * These tests run the answer pipeline against a local HTTP server and check both what it sends to
 * the model and what it hands back. The Pipeline fixture builds a context whose provider is the
 * server, whose events go to a recording sink and whose tools are fake. A test sets the intent
 * reply or the answer handler, calls runPipeline or extractKeyInfo, then reads the recorded
 * requests, events and tool calls. The PipelineParts tests call the helpers directly, and the last
 * test swaps the fake tools for a ToolBox that runs commands in a temporary directory.
 */
#include "pendrel/agentchat/pipeline.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "pendrel/agentchat/clients.h"
#include "pendrel/agentchat/test_streams.h"
#include "pendrel/agentchat/tools.h"
#include "tests/support/model_server.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::agentchat {
namespace {

using pendrel::test::ReplayServer;
using pendrel::test::Reply;
using pendrel::test::SeenRequest;

struct Event {
  std::string event;
  std::string topic;
  common::Json payload;
};

// Keeps a copy of each emitted event so that a test can look at them after the run. Emit and Of
// both take mu_, so events may arrive from another thread than the one that reads them.
class RecordingSink : public EventSink {
 public:
  void Emit(std::string_view event, const std::string& topic_id,
            const common::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), topic_id, payload});
  }
  // Returns copies in the order of arrival, so the caller can index them without holding the lock.
  std::vector<Event> Of(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  // Joins the token payloads into the text a listener would have seen. It must not take mu_
  // itself: Of does, and a std::mutex cannot be locked twice by one thread.
  std::string Tokens() {
    std::string out;
    for (const auto& e : Of(kEventToken)) out += e.payload.get<std::string>();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

// Offers one tool; every call fails when its command is "fail", and calls `on_call` first.
class FakeTools : public Tools {
 public:
  // The switch for the fake tool is enableSearch, although the tool is named shell_execute. The
  // fixture turns it off, so a test that wants the tool loop has to turn it on.
  std::vector<ToolSchema> getToolSchemas(const Config& config) const override {
    if (!config.enableSearch) return {};
    return {ToolSchema{"function", {"shell_execute", "runs a command", {{"type", "object"}}}}};
  }
  // Records the arguments before anything else, so a call that fails or triggers a stop is still
  // counted. The stdout of a success is the work directory, which lets a test see that the path
  // reached the tool.
  ToolOutcome executeTool(std::stop_token, const std::string& work_dir, const std::string& name,
                          const common::Json& args, const Config&) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(args);
    // Runs while mu_ is held, so the callback must not call Calls() or it would deadlock.
    if (on_call) on_call();
    if (args.value("command", "") == "fail") return {std::nullopt, 3, "boom"};
    return {common::Json{{"command", args.value("command", "")}, {"stdout", work_dir}}, 5, ""};
  }
  std::string toolResultSnippet(const std::string& name,
                                const std::optional<common::Json>& result) const override {
    return result ? name + " ran" : "";
  }
  std::vector<common::Json> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::function<void()> on_call;

 private:
  // Mutable because executeTool is const in the Tools interface, yet the fake has to record its
  // calls.
  mutable std::mutex mu_;
  mutable std::vector<common::Json> calls_;  // guarded by mu_
};

// Tells the two kinds of model call apart by the field name that the intent prompt spells out for
// the model. A test message holding that word would be taken for an intent call.
bool IsIntentCall(const SeenRequest& r) {
  return r.body.find("can_answer_directly") != std::string::npos;
}

// Builds a message whose id comes from its content. The id can be read first and the content moved
// later because a braced list is evaluated from left to right.
Message Msg(std::string role, std::string content, std::string key_info = "",
            std::string created = "2026-03-04T05:06:07+08:00") {
  return {"id-" + content,     std::move(role),   std::move(content), "",
          std::move(key_info), std::move(created)};
}

class Pipeline : public ::testing::Test {
 protected:
  // Makes a context whose new content is the last message of history, so history must not be
  // empty.
  PipelineContext Context(std::vector<Message> history, std::string api_type = "openai") {
    PipelineContext ctx;
    ctx.topic_id = "t1";
    ctx.work_dir = "/work/dir";
    // Has to come before the move of history below, which leaves nothing to read the content from.
    ctx.content = history.back().content;
    ctx.config.enableSearch = false;
    ctx.history = std::move(history);
    ctx.provider = {server_.Base(), "sk-pipe", api_type, "m"};
    ctx.events = sink_;
    ctx.tools = tools_;
    return ctx;
  }
  // The recorded requests without the intent checks, so a test can count or inspect answer calls
  // whether or not an intent check ran before them.
  std::vector<SeenRequest> AnswerCalls() {
    std::vector<SeenRequest> out;
    for (auto& r : server_.Seen()) {
      if (!IsIntentCall(r)) out.push_back(r);
    }
    return out;
  }

  // An empty object names no phrases to look for, so by default nothing is recalled.
  std::string intent_reply_ = test::ChatReply("{}");
  std::function<Reply(const SeenRequest&)> answer_ = [](const SeenRequest&) {
    return Reply{200, "text/event-stream", test::OpenAIStream({"ans", "wer"})};
  };
  // The handler reads intent_reply_ and answer_ on the server's threads. Both are declared above
  // the server, so they exist before it starts and are destroyed after its destructor has ended
  // those threads; moving them below would break that.
  ReplayServer server_{[this](const SeenRequest& r) {
    if (IsIntentCall(r)) return Reply{200, "application/json", intent_reply_};
    return answer_(r);
  }};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
};

TEST_F(Pipeline, AsksForIntentFromTheFourthMessageAndRecallsMemories) {
  std::vector<Message> history = {Msg("user", "hello"), Msg("assistant", "hi there")};
  history.push_back(Msg("user", "next"));
  PipelineResult r = runPipeline(Context(history), {});
  EXPECT_EQ(r.text, "answer");
  EXPECT_FALSE(r.error);
  // Three messages, counting the new one, are too few for an intent check, so the answer call is
  // the sole request.
  EXPECT_EQ(server_.Seen().size(), 1u);
  EXPECT_EQ(sink_->Tokens(), "answer");

  // Of these five messages, the first matches ORCA in its content, the second in its key
  // information and the last in its content; the search ignores case. The two in between do not
  // match and must stay out of the recall.
  history = {Msg("user", "Project ORCA starts", "", "2026-01-02T03:04:05+08:00"),
             Msg("assistant", "noted", "orca kickoff", "2026-01-03T00:00:00Z"),
             Msg("user", "other"), Msg("assistant", "fine", "", "short"),
             Msg("user", "what about orca now?")};
  // The JSON sits inside other words, so it has to be cut out before parsing. It leaves out
  // can_answer_directly, and the recall still takes place.
  intent_reply_ = test::ChatReply("Sure: {\"coreferences\":[\"ORCA\"]} done");
  r = runPipeline(Context(history), {});
  EXPECT_EQ(r.text, "answer");
  std::vector<SeenRequest> seen = server_.Seen();
  // One request from the first run, then the intent check at index 1 and the answer call at index
  // 2.
  ASSERT_EQ(seen.size(), 3u);
  std::string prompt = seen[1].Json()["messages"][0]["content"];
  // The intent prompt shows the last three messages, the new one among them, and then repeats the
  // new content at its very end.
  EXPECT_NE(prompt.find("[用户]: other\n[AI]: fine\n[用户]: what about orca now?\n\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("what about orca now?"));
  std::string system = seen[2].Json()["messages"][0]["content"];
  // Newest first, and the new message itself is among the memories because it is part of history.
  // The second entry was found through its key information but shows its content, "noted".
  EXPECT_EQ(system,
            "You are a helpful assistant.\n\n[相关历史记忆（供参考）]\n"
            "- [2026-03-04][user] what about orca now?\n"
            "- [2026-01-03][assistant] noted\n"
            "- [2026-01-02][user] Project ORCA starts\n");
}

// The keyword x would match "a x" and "x?", so a recall made by mistake would show up in the
// system entry.
TEST_F(Pipeline, AFailedOrDirectIntentRecallsNothing) {
  std::vector<Message> history = {Msg("user", "a x"), Msg("assistant", "b"), Msg("user", "c"),
                                  Msg("user", "x?")};
  // The replies are a direct answer that still lists a phrase, a text without JSON, and a body
  // that is not JSON at all. Each has to leave the system prompt bare and the answer unharmed.
  for (std::string reply :
       {test::ChatReply("{\"can_answer_directly\":true,\"coreferences\":[\"x\"]}"),
        test::ChatReply("no json here"), std::string("{broken")}) {
    intent_reply_ = reply;
    PipelineResult r = runPipeline(Context(history), {});
    EXPECT_EQ(r.text, "answer");
    std::string system = AnswerCalls().back().Json()["messages"][0]["content"];
    EXPECT_EQ(system, "You are a helpful assistant.") << reply;
  }
}

TEST_F(Pipeline, SendsTheLastTwentyMessagesBeforeTheNewOne) {
  // Thirty earlier messages and the new one: the window of 20 covers m10 to m29. Since m25 has the
  // system role it is dropped, which leaves 19.
  std::vector<Message> history;
  for (int i = 0; i < 30; ++i)
    history.push_back(Msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  history.push_back(Msg("user", "new"));
  history[25].role = "system";  // never copied from history
  PipelineContext ctx = Context(history);
  ctx.config.systemPrompt = "Custom.";
  (void)runPipeline(ctx, {});
  common::Json messages = AnswerCalls().back().Json()["messages"];
  ASSERT_EQ(messages.size(), 1u + 19u + 1u);
  EXPECT_EQ(messages[0], common::Json({{"role", "system"}, {"content", "Custom."}}));
  // Starting at m10 shows that the window is counted before the system message is dropped;
  // otherwise m9 would have moved up to fill the gap.
  EXPECT_EQ(messages[1], common::Json({{"role", "user"}, {"content", "m10"}}));
  EXPECT_EQ(messages[19], common::Json({{"role", "assistant"}, {"content", "m29"}}));
  EXPECT_EQ(messages[20], common::Json({{"role", "user"}, {"content", "new"}}));
}

TEST_F(Pipeline, RunsFiveToolRoundsThenAnswersWithoutTools) {
  int calls = 0;
  answer_ = [&](const SeenRequest& r) {
    ++calls;
    // The handler keeps asking for a tool as long as the request offers one, so the round limit
    // alone ends the loop.
    if (!r.Json().contains("tools"))
      return Reply{200, "application/json", test::ChatReply("final words here!")};
    std::string id = "call-" + std::to_string(calls);
    // The first call has arguments that do not parse, the second makes the fake tool fail, and the
    // remaining three succeed.
    std::string args = calls == 1   ? "not json"
                       : calls == 2 ? "{\"command\":\"fail\"}"
                                    : "{\"command\":\"ls\"}";
    return Reply{200, "application/json",
                 test::ChatReply(
                     nullptr, common::Json::array(
                                  {{{"id", id}, {"name", "shell_execute"}, {"arguments", args}}}))};
  };
  PipelineContext ctx = Context({Msg("user", "go")});
  ctx.config.enableSearch = true;
  PipelineResult r = runPipeline(ctx, {});
  EXPECT_EQ(r.text, "final words here!");
  EXPECT_FALSE(r.error);
  // Five rounds with tools and the closing call without them.
  EXPECT_EQ(calls, 6);
  std::vector<SeenRequest> seen = AnswerCalls();
  EXPECT_FALSE(seen.back().Json().contains("tools"));
  common::Json last = seen.back().Json()["messages"];
  // The system entry and the user message, then for each round the assistant's tool call and the
  // tool's result. Round one is at indexes 2 and 3, so the failed second round has its result at
  // index 5.
  ASSERT_EQ(last.size(), 2u + 5u * 2u);
  // The assistant entry repeats the arguments exactly as the model wrote them, while the tool
  // itself received an empty object in their place.
  EXPECT_EQ(last[2]["tool_calls"][0]["function"]["arguments"], "not json");
  EXPECT_EQ(last[3], common::Json({{"role", "tool"},
                                   {"tool_call_id", "call-1"},
                                   {"content", R"({"command":"","stdout":"/work/dir"})"}}));
  EXPECT_EQ(last[5]["content"], "[Error] boom");
  EXPECT_EQ(tools_->Calls().front(), common::Json::object());

  std::vector<Event> starts = sink_->Of(kEventToolStart);
  std::vector<Event> dones = sink_->Of(kEventToolDone);
  ASSERT_EQ(starts.size(), 5u);
  ASSERT_EQ(dones.size(), 5u);
  EXPECT_EQ(starts[0].payload,
            common::Json::parse(R"({"callId":"call-1","name":"shell_execute","args":{}})"));
  EXPECT_EQ(dones[0].payload["success"], true);
  EXPECT_EQ(dones[0].payload["snippet"], "shell_execute ran");
  EXPECT_EQ(dones[1].payload["success"], false);
  EXPECT_EQ(dones[1].payload["error"], "boom");
  std::vector<Event> tokens = sink_->Of(kEventToken);
  // The final text came in one piece and is replayed in parts: "final words " with its 12
  // characters, then "here!".
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].payload, "final words ");
  EXPECT_EQ(tokens[0].topic, "t1");
}

// With this provider type, switching the tools on changes nothing: the request lists none and the
// streamed answer is used as it comes.
TEST_F(Pipeline, AnthropicStreamsEvenWithTools) {
  answer_ = [](const SeenRequest&) {
    return Reply{200, "text/event-stream", test::AnthropicStream({"a"})};
  };
  PipelineContext ctx = Context({Msg("user", "go")}, "anthropic");
  ctx.config.enableSearch = true;
  EXPECT_EQ(runPipeline(ctx, {}).text, "a");
  EXPECT_EQ(server_.Seen().back().target, "/messages");
  EXPECT_FALSE(server_.Seen().back().Json().contains("tools"));
}

TEST_F(Pipeline, AStopInTheToolLoopGivesNoText) {
  // The reply carries text as well as two tool calls, so the test also shows that "thinking" is
  // not handed back as an answer after the stop.
  answer_ = [](const SeenRequest&) {
    return Reply{
        200, "application/json",
        test::ChatReply(
            "thinking",
            common::Json::array({{{"id", "a"}, {"name", "shell_execute"}, {"arguments", "{}"}},
                                 {{"id", "b"}, {"name", "shell_execute"}, {"arguments", "{}"}}}))};
  };
  std::stop_source stop;
  // The stop arrives in the middle of the first tool call, which still finishes.
  tools_->on_call = [&] { stop.request_stop(); };
  PipelineContext ctx = Context({Msg("user", "go")});
  ctx.config.enableSearch = true;
  PipelineResult r = runPipeline(ctx, stop.get_token());
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.error, std::string(kStoppedError));
  // The second tool call of the same reply is not started, and the next assertion shows that no
  // further round is asked for.
  EXPECT_EQ(tools_->Calls().size(), 1u);
  EXPECT_EQ(AnswerCalls().size(), 1u);
  EXPECT_EQ(sink_->Of(kEventToken).size(), 0u);
}

TEST_F(Pipeline, AFailingAnswerCallEndsWithItsError) {
  answer_ = [](const SeenRequest&) { return Reply{429, "text/plain", "slow down"}; };
  PipelineContext ctx = Context({Msg("user", "go")});
  // This run has the tools off and the next one has them on; both report the status and the body
  // of the refused call in the same form.
  EXPECT_EQ(runPipeline(ctx, {}).error, "API 错误 (HTTP 429): slow down");
  ctx.config.enableSearch = true;
  PipelineResult r = runPipeline(ctx, {});
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.error, "API 错误 (HTTP 429): slow down");
}

TEST_F(Pipeline, ExtractsKeyInformation) {
  // The é takes two bytes, at positions 1000 and 1001, so a cut after 1000 bytes splits it. The
  // half that is left reaches the model as U+FFFD, the bytes EF BF BD, followed by the dots.
  std::string answer = std::string(999, 'a') + "é tail";
  answer_ = [](const SeenRequest&) {
    return Reply{200, "application/json",
                 test::ChatReply("```json\n{\"key_info\": \"要点\"}\n```")};
  };
  EXPECT_EQ(extractKeyInfo(Context({Msg("user", "x")}).provider, answer, {}), "要点");
  std::string prompt = server_.Seen().back().Json()["messages"][0]["content"];
  EXPECT_TRUE(prompt.ends_with(std::string(999, 'a') + "\xEF\xBF\xBD..."));
  EXPECT_NE(prompt.find("{\"key_info\":\"...\"}"), std::string::npos);

  // A failed call, an object without key_info and a reply without JSON all end in an empty string,
  // not in an exception.
  for (Reply reply :
       {Reply{500, "text/plain", "x"}, Reply{200, "application/json", test::ChatReply("{}")},
        Reply{200, "application/json", test::ChatReply("plain")}}) {
    answer_ = [&](const SeenRequest&) { return reply; };
    EXPECT_EQ(extractKeyInfo(Context({Msg("user", "x")}).provider, "answer", {}), "");
  }
}

TEST(PipelineParts, ExtractJSON) {
  // In "} {" both braces are present, but the last closing one stands before the first opening
  // one, so nothing can be cut out.
  const struct {
    std::string in, want;
  } cases[] = {
      {"x {\"a\":{}} y", "{\"a\":{}}"}, {"none", ""}, {"} {", ""}, {"{", ""}, {" {} ", "{}"}};
  for (const auto& c : cases) EXPECT_EQ(extractJSON(c.in), c.want) << c.in;
}

TEST(PipelineParts, MemoriesAreCappedAndCut) {
  std::vector<Message> history;
  // Nine messages match and five may come back: the assistant message added last, then KEY 7 down
  // to KEY 4. All have the same date, so the order comes from their place in history.
  for (int i = 0; i < 8; ++i) history.push_back(Msg("user", "KEY " + std::to_string(i)));
  history.push_back(Msg("assistant", std::string(301, 'z'), "Key"));
  // An empty keyword would be found in any text, so it has to be ignored; the last check, with
  // nothing but an empty keyword, finds no memories.
  std::vector<std::string> got = searchMockMemory(history, {"", "key"});
  ASSERT_EQ(got.size(), 5u);
  // Matched by its key information "Key", but the text shown is the content, cut from 301 to 300
  // characters.
  EXPECT_EQ(got[0], "[2026-03-04][assistant] " + std::string(300, 'z') + "...");
  EXPECT_EQ(got[1], "[2026-03-04][user] KEY 7");
  EXPECT_TRUE(searchMockMemory(history, {}).empty());
  EXPECT_TRUE(searchMockMemory(history, {""}).empty());
}

// The stand-in server keeps asking for `ls`: the real shell tool runs it in the work
// directory five times, then one call without tools ends the loop.
TEST(PipelineAgainstServer, ToolRoundsRunTheRealShellTool) {
  pendrel::test::ModelServer server;
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir_template[] = "/tmp/pendrel-pipeline-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir = dir_template;
  pendrel::test::WriteText(dir / "marker.txt", "x");
  auto sink = std::make_shared<RecordingSink>();
  PipelineContext ctx;
  ctx.topic_id = "t9";
  ctx.work_dir = dir.string();
  ctx.content = "list it";
  // With search off, the shell is the one tool ToolBox can offer. The test leaves execMode at its
  // default and relies on that being kExecAuto.
  ctx.config.enableSearch = false;
  ctx.history = {Msg("user", "list it")};
  ctx.provider = {server.Base() + "/v1", "sk-real-tools", "openai", "gpt-4o+tool"};
  ctx.events = sink;
  ctx.tools = std::make_shared<ToolBox>();
  PipelineResult r = runPipeline(ctx, {});
  // Removed before the checks, so the directory is gone even when an ASSERT below ends the test
  // early.
  std::filesystem::remove_all(dir);
  // The streamed part is evaluated when the check fails, which is when error holds a value to
  // dereference.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.text, "");  // the last reply asks for a tool again and holds no text
  std::vector<common::Json> bodies;
  for (const auto& request : server.Requests())
    bodies.push_back(common::ParseJson(request["body"].get<std::string>()));
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_TRUE(bodies[4].contains("tools"));
  EXPECT_FALSE(bodies[5].contains("tools"));
  common::Json messages = bodies[5]["messages"];
  ASSERT_EQ(messages.size(), 2u + 5u * 2u);
  // Index 3 is the first tool result, after the system entry, the user message and the assistant's
  // call. Its content is a JSON text and needs a parse of its own.
  common::Json result = common::Json::parse(messages[3]["content"].get<std::string>());
  EXPECT_EQ(result["command"], "ls");
  EXPECT_EQ(result["stdout"], "marker.txt\n");
  EXPECT_EQ(result["exit_code"], 0);
  std::vector<Event> dones = sink->Of(kEventToolDone);
  ASSERT_EQ(dones.size(), 5u);
  for (const auto& d : dones) {
    EXPECT_EQ(d.payload["success"], true);
    // The snippet is trimmed, so it lacks the line break that stdout has above.
    EXPECT_EQ(d.payload["snippet"], "marker.txt");
  }
}

}  // namespace
}  // namespace pendrel::agentchat
