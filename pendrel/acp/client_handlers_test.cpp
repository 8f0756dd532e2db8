/*
 * Checks how an ACP client turns an agent's messages into events and replies. The first two tests
 * cover plain text functions; the others call Attach, let the scripted agent_ send updates,
 * notifications or requests, then read the client's events from events_ or its answers from
 * agent_'s responses. Results arrive asynchronously, so checks follow Settle or a wait for a
 * particular event or reply. Several tests run a table of rows against one client, so a row clears
 * events_ or notes the earlier response count to tell its own results from those of the row
 * before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "pendrel/acp/client.h"
#include "pendrel/acp/fake_agent_test.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

using common::Json;
using fake::Event;

// The filter drops whole lines, not just tags: "Ready to assist", "Model set to ..." and "tokens:
// 12" go too, even when indented. What remains is trimmed at both ends, and a run of blank lines
// shrinks to one, so the four newlines in "one\n\n\n\ntwo" become two.
TEST(ACPTextTest, CommandTagFilter) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"<command-name>/model</command-name>\nModel set to opus", ""},
      {"  Ready to assist\nhello\n tokens: 12", "hello"},
      {"one\n\n\n\ntwo", "one\n\ntwo"},
      {"a\n<local-command-stdout>x</local-command-stdout>\n\n\n\nb\n", "a\n\nb"},
      {"  keep me  ", "keep me"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterACPCommandTags(c.in), c.want) << c.in;
}

// Both functions take content as serialized JSON, either one block or an array whose texts are
// joined with no separator. The raw one accepts only blocks of type "text", while the filtered one
// takes text from other types as well: the four-block array gives "ac" raw but "abc" filtered.
// Empty input and a bare JSON string give "" from both.
TEST(ACPTextTest, ContentText) {
  struct Case {
    std::string content, raw, filtered;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {R"({"type":"text","text":"hi"})", "hi", "hi"},
      {R"({"type":"image","data":"AA=="})", "", ""},
      {R"({"type":"resource","text":"res"})", "", "res"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"other","text":"b"},{"type":"text","text":"c"}])",
       "ac", "abc"},
      {R"("plain")", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractRawTextFromContent(c.content), c.raw) << c.content;
    EXPECT_EQ(extractTextFromContent(c.content), c.filtered) << c.content;
  }
}

// Adds a helper that runs the same updates either between prompts or inside one, because some
// kinds yield different events in the two states.
class ClientHandlersTest : public fake::FakeAgentTest {
 protected:
  // The events of updates sent while a prompt is in flight (in_prompt) or not.
  std::vector<Event> EventsOf(const std::vector<Json>& updates, bool in_prompt) {
    if (!in_prompt) {
      events_.Clear();
      for (const Json& u : updates) agent_.Update(u);
      Settle();
      return Events();
    }
    // The handler stays registered on agent_ after this function returns, so it copies updates
    // rather than holding a reference to the caller's temporary vector. The updates go out before
    // the reply because the reply ends the prompt, and they must arrive while it is still in
    // flight.
    agent_.On("session/prompt", [updates](fake::FakeAgent& a, const Json& m) {
      for (const Json& u : updates) a.Update(u);
      a.Reply(m["id"], {{"stopReason", "end_turn"}});
    });
    events_.Clear();
    client_->SendPromptAsync("go", "");
    // These are EXPECT and not ASSERT because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(events_.WaitFor("msg_usage"));
    // The msg_usage event alone does not show that the client is idle again. Without this wait, a
    // following row meant to run outside a prompt could still be handled as part of this one.
    EXPECT_TRUE(fake::WaitUntil([&] { return !client_->IsPromptBusy(); }));
    std::vector<Event> out;
    for (const Event& e : Events()) {
      // The first system_notice or msg_usage marks where the turn's own closing events begin, so
      // the result holds only what came before it. A plain "usage" event has another type and is
      // kept.
      if (e.type == "system_notice" || e.type == "msg_usage") break;
      out.push_back(e);
    }
    return out;
  }
};

TEST_F(ClientHandlersTest, UpdateKinds) {
  Attach();
  const Json text = {{"type", "text"}, {"text", "hello"}};
  const Json image = {{"type", "image"}, {"data", "AA=="}};
  // Used by two rows. Between prompts the stop reason also ends a turn, giving usage and then
  // prompt_done; inside a prompt only usage is expected before the closing events.
  const Json usage = {{"sessionUpdate", "usage_update"}, {"used", 10}, {"stopReason", "end_turn"}};
  // The kind "plan" is not the same as "plan_update": it is passed on whole as ext_update, whereas
  // plan_update becomes a plan event.
  const Json ext = {{"sessionUpdate", "plan"}, {"entries", Json::array()}};
  // Kinds the client does not know pass on whole, even under a hub event's name.
  const Json hub_name = {{"sessionUpdate", "delta"}, {"content", text}};
  // Kinds are matched with regard to letter case, so this is not taken for a tool_call.
  const Json other_case = {{"sessionUpdate", "Tool_Call"}, {"toolCallId", "t"}};
  struct Case {
    const char* name;
    Json update;
    bool in_prompt;
    // Compared whole, so both the order and the number of events count. An empty list means that
    // the update must produce no event.
    std::vector<Event> want;
  };
  // Absent and empty values are told apart in places. For plan_update, a nested empty entries
  // array is a real plan and is reported as [], a nested null falls back to the top-level entries,
  // and no entries at all gives no event. Likewise agent_message_end adds a spontaneous
  // prompt_done only outside a prompt, since inside one the agent's reply ends the turn.
  const std::vector<Case> cases = {
      {"answer text",
       {{"sessionUpdate", "agent_message_chunk"}, {"content", text}},
       false,
       {{"delta", "hello"}}},
      {"answer image",
       {{"sessionUpdate", "agent_message_chunk"}, {"content", image}},
       false,
       {{"message_break", ""}}},
      {"thought",
       {{"sessionUpdate", "agent_thought_chunk"}, {"content", {text}}},
       false,
       {{"thinking", "hello"}}},
      {"empty thought",
       {{"sessionUpdate", "agent_thought_chunk"}},
       false,
       {{"thinking_break", ""}}},
      {"user command lines",
       {{"sessionUpdate", "user_message_chunk"},
        {"content",
         {{"type", "text"}, {"text", "<command-name>/m</command-name>\nModel set to x"}}}},
       false,
       {}},
      {"user text",
       {{"sessionUpdate", "user_message_chunk"}, {"content", text}},
       false,
       {{"user_msg", "hello"}}},
      {"tool",
       {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}},
       false,
       {{"tool", R"({"sessionUpdate":"tool_call_update","toolCallId":"t"})"}}},
      {"spontaneous end",
       {{"sessionUpdate", "agent_message_end"}},
       false,
       {{"message_end", ""}, {"prompt_done", R"({"spontaneous":true})"}}},
      {"end in prompt", {{"sessionUpdate", "agent_message_end"}}, true, {{"message_end", ""}}},
      {"plan nested empty",
       {{"sessionUpdate", "plan_update"}, {"plan", {{"entries", Json::array()}}}},
       false,
       {{"plan", R"({"entries":[]})"}}},
      {"plan nested null",
       {{"sessionUpdate", "plan_update"},
        {"plan", {{"entries", nullptr}}},
        {"entries", {{{"content", "x"}}}}},
       false,
       {{"plan", R"({"entries":[{"content":"x"}]})"}}},
      {"plan none", {{"sessionUpdate", "plan_update"}}, false, {}},
      {"usage stop outside prompt",
       usage,
       false,
       {{"usage", usage.dump()}, {"prompt_done", usage.dump()}}},
      {"usage stop in prompt", usage, true, {{"usage", usage.dump()}}},
      {"status",
       {{"sessionUpdate", "status_update"}, {"status", "busy"}},
       false,
       {{"status", "busy"}}},
      {"mode",
       {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}},
       false,
       {{"session", R"({"modes":{"currentModeId":"plan"}})"}}},
      {"mode empty", {{"sessionUpdate", "current_mode_update"}}, false, {}},
      {"replay end",
       {{"sessionUpdate", "session_info_update"},
        {"_meta", {{"codebuddy.ai/historyReplay", "end"}}}},
       false,
       {{"message_end", ""}}},
      {"session info", {{"sessionUpdate", "session_info_update"}, {"title", "x"}}, false, {}},
      {"standard plan", ext, false, {{"ext_update", ext.dump()}}},
      {"no kind", {{"foo", 1}}, false, {{"ext_update", R"({"foo":1})"}}},
      {"hub event name", hub_name, false, {{"ext_update", hub_name.dump()}}},
      {"other letter case", other_case, false, {{"ext_update", other_case.dump()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventsOf({c.update}, c.in_prompt), c.want);
  }
}

// "Raw update" is the agent's own text of the update: its spacing and escapes stay, and a
// line whose keys the client cannot match without decoding still gets the update, encoded.
TEST_F(ClientHandlersTest, RawUpdatesAreTheAgentsOwnBytes) {
  Attach();
  struct Case {
    const char* name;
    std::string line;
    Event want;
  } cases[] = {
      {"tool, spaced",
       R"({ "jsonrpc":"2.0", "method":"session/update", "params": { "sessionId":"sess-1", )"
       R"("update": { "sessionUpdate" : "tool_call", "toolCallId":"t\/1", "title":"\u6570" } } })",
       {"tool", R"({ "sessionUpdate" : "tool_call", "toolCallId":"t\/1", "title":"\u6570" })"}},
      {"ext, after the update",
       R"({"method":"session/update","params":{"update":{"sessionUpdate":"x","n":[1, 2]},)"
       R"("sessionId":"sess-1"},"jsonrpc":"2.0"})",
       {"ext_update", R"({"sessionUpdate":"x","n":[1, 2]})"}},
      {"escaped key",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1",)"
       R"("\u0075pdate":{"sessionUpdate":"tool_call", "toolCallId":"e"}}})",
       {"tool", R"({"sessionUpdate":"tool_call","toolCallId":"e"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    // The line is sent as text because a Json value could not carry the spacing and escapes under
    // test. The newline ends the message.
    agent_.SendRaw(c.line + "\n");
    Settle();
    EXPECT_EQ(Events(), std::vector<Event>{c.want});
  }
}

TEST_F(ClientHandlersTest, NotificationsOtherThanUpdates) {
  Attach();
  events_.Clear();
  // Five notifications give three events, in sending order. Both auth_url and authUrl are
  // recognized as method names, and where params hold both keys, authUrl wins over url. A
  // session/update whose params are a string still yields an ext_update, with null as its data.
  agent_.Notify("_vendor/auth_url", {{"url", "https://login.example/x"}});
  agent_.Notify("_vendor/authUrl",
                {{"authUrl", "https://a.example"}, {"url", "https://b.example"}});
  agent_.Notify("_vendor/auth/url", Json::object());
  agent_.Notify("_vendor/other", {{"url", "https://c.example"}});
  agent_.Notify("session/update", "not an object");
  Settle();
  EXPECT_EQ(Events(), (std::vector<Event>{{"auth_url", "https://login.example/x"},
                                          {"auth_url", "https://a.example"},
                                          {"ext_update", "null"}}));
}

// Updates that name another session than the client's (an older one, say) stay out of
// the turn, in a prompt or not, and are logged; those without a session id still count.
TEST_F(ClientHandlersTest, UpdatesOfAnotherSessionAreIgnored) {
  Attach();
  const auto chunk = [](const std::string& text) {
    return Json{{"sessionUpdate", "agent_message_chunk"},
                {"content", {{"type", "text"}, {"text", text}}}};
  };
  // Uses Notify with full params so that the session id can be foreign, current or left out. The
  // foreign update goes first, which shows that ignoring it does not stop the two after it.
  const auto send = [&](fake::FakeAgent& a) {
    a.Notify("session/update", {{"sessionId", "sess-old"}, {"update", chunk("old")}});
    a.Notify("session/update", {{"sessionId", "sess-1"}, {"update", chunk("mine")}});
    a.Notify("session/update", {{"update", chunk("unnamed")}});
  };
  for (const bool in_prompt : {false, true}) {
    SCOPED_TRACE(in_prompt ? "in a prompt" : "between prompts");
    events_.Clear();
    if (in_prompt) {
      agent_.On("session/prompt", [&](fake::FakeAgent& a, const Json& m) {
        send(a);
        a.Reply(m["id"], {{"stopReason", "end_turn"}});
      });
      client_->SendPromptAsync("go", "");
      ASSERT_TRUE(events_.WaitFor("msg_usage"));
    } else {
      send(agent_);
      Settle();
    }
    EXPECT_EQ(events_.DataOf("delta"), (std::vector<std::string>{"mine", "unnamed"}));
  }
  // The reader writes its lines out once it has handled what it read.
  EXPECT_TRUE(fake::WaitUntil([&] {
    return test::ReadText(dir_.Path() / "data" / "acp.log")
               .find("[acp:01234567] session/update of another session sess-old ignored "
                     "(current sess-1)") != std::string::npos;
  }));
}

TEST_F(ClientHandlersTest, PermissionAnswersEchoTheId) {
  // Guards asked, which the client's permission callback fills while the test body reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  Attach(
      {.on_permission = [&](const std::string&, const std::string& id, const std::string& params) {
        std::lock_guard lock(mu);
        asked.emplace_back(id, params);
      }});
  agent_.Request("p-1", "session/request_permission", {{"options", Json::array()}});
  agent_.Request(7, "permission/request", Json::object());
  Settle();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 2u);
    // The id reaches the callback as JSON text, so the string id keeps its quotes and the number 7
    // has none. That is what lets the answer restore the original type.
    EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{R"("p-1")", R"({"options":[]})"}));
    EXPECT_EQ(asked[1].first, "7");
  }
  // An empty option means cancelled, and any other text is sent back as the selected optionId. The
  // last row's id_text is not valid JSON, so it must come back as one string value and not break
  // into extra members of the reply.
  struct Case {
    std::string id_text, option;
    Json id, outcome;
  };
  const std::vector<Case> cases = {
      {R"("p-1")", "allow_once", "p-1", {{"outcome", "selected"}, {"optionId", "allow_once"}}},
      {"7", "", 7, {{"outcome", "cancelled"}}},
      // Answered twice, or never asked: the caller's text is the id value.
      {R"("p-1")", "", "p-1", {{"outcome", "cancelled"}}},
      {"42", "x", 42, {{"outcome", "selected"}, {"optionId", "x"}}},
      {R"(a"},"x":{)", "", R"(a"},"x":{)", {{"outcome", "cancelled"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id_text);
    // Responses accumulate over the rows, so waiting for the count to grow is what makes back()
    // the answer to this row.
    const std::size_t before = agent_.Responses().size();
    client_->RespondPermission(c.id_text, c.option);
    ASSERT_TRUE(fake::WaitUntil([&] { return agent_.Responses().size() > before; }));
    EXPECT_EQ(agent_.Responses().back(),
              (Json{{"jsonrpc", "2.0"}, {"id", c.id}, {"result", {{"outcome", c.outcome}}}}));
  }
}

// The first option of the wanted sort wins, in the order offered: granting on the mixed list
// selects a2, an allow_always, although a1 with allow_once comes later. If nothing suits, the
// answer is cancelled, even when granted is true.
TEST_F(ClientHandlersTest, PermissionChoicePicksAnOfferedOptionByKind) {
  Attach();
  const Json mixed = Json::array({{{"optionId", "a2"}, {"kind", "allow_always"}},
                                  {{"kind", "allow_once"}},  // no id: cannot be selected
                                  {{"optionId", "r1"}, {"kind", "reject_once"}},
                                  {{"optionId", "a1"}, {"kind", "allow_once"}},
                                  {{"optionId", "r2"}, {"kind", "reject_always"}}});
  const Json allow_only = Json::array({{{"optionId", "ok"}, {"kind", "allow_once"}}});
  struct Case {
    const char* name;
    Json id;
    std::optional<Json> options;  // nullopt: the request is never made
    bool granted;
    Json outcome;
  };
  const Json cancelled = {{"outcome", "cancelled"}};
  const std::vector<Case> cases = {
      {"first allow", 1, mixed, true, {{"outcome", "selected"}, {"optionId", "a2"}}},
      {"first reject", 2, mixed, false, {{"outcome", "selected"}, {"optionId", "r1"}}},
      {"no reject offered", 3, allow_only, false, cancelled},
      {"no options", 4, Json(), true, cancelled},
      {"never asked", 5, std::nullopt, true, cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.options) {
      // A null options value stands for a request that has no options member at all, unlike
      // nullopt, where no request is sent.
      const Json params = c.options->is_null() ? Json::object() : Json{{"options", *c.options}};
      agent_.Request(c.id, "session/request_permission", params);
      // The client must have taken in the request before it is answered, since the choice is made
      // from the options that request offered.
      Settle();
    }
    const std::size_t before = agent_.Responses().size();
    // Passes the id as JSON text, the same form on_permission receives.
    client_->RespondPermissionChoice(c.id.dump(), c.granted);
    ASSERT_TRUE(fake::WaitUntil([&] { return agent_.Responses().size() > before; }));
    EXPECT_EQ(agent_.Responses().back(),
              (Json{{"jsonrpc", "2.0"}, {"id", c.id}, {"result", {{"outcome", c.outcome}}}}));
  }
}

TEST_F(ClientHandlersTest, CancelAnswersHeldPermissionsCancelled) {
  Attach();
  agent_.Request("p-9", "session/request_permission",
                 {{"options", Json::array({{{"optionId", "a"}, {"kind", "allow_once"}}})}});
  agent_.Request(11, "session/request_permission", Json::object());
  Settle();
  const std::size_t before = agent_.Responses().size();
  client_->Cancel();
  // Cancel has to answer both held requests, including the one that offered no options, so two
  // more responses are awaited.
  ASSERT_TRUE(fake::WaitUntil([&] { return agent_.Responses().size() >= before + 2; }));
  // Fetched once so that both iterators used below belong to the same vector.
  const std::vector<Json> all = agent_.Responses();
  const std::vector<Json> answered(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  // The order in which held requests are answered is not part of the contract, so the two replies
  // may come either way round.
  EXPECT_THAT(answered, testing::UnorderedElementsAre(
                            Json{{"jsonrpc", "2.0"}, {"id", "p-9"}, {"result", cancelled}},
                            Json{{"jsonrpc", "2.0"}, {"id", 11}, {"result", cancelled}}));
}

// A request with an unknown method still gets a reply, the JSON-RPC "method not found" error, so
// the agent is not left waiting. The event carries the params as a string, which is why their
// quotes are escaped inside it.
TEST_F(ClientHandlersTest, UnknownRequestIsRefused) {
  Attach();
  agent_.Request(3, "fs/delete", {{"path", "/x"}});
  auto reply = agent_.WaitForResponse(3);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], Json::parse(R"({"code":-32601,"message":"method not found"})"));
  EXPECT_EQ(events_.DataOf("unknown_request"),
            std::vector<std::string>{R"({"method":"fs/delete","raw":"{\"path\":\"/x\"}"})"});
}

TEST_F(ClientHandlersTest, FileRequests) {
  Attach();
  const auto work = dir_.Path() / "work";
  test::WriteText(work / "notes.txt", "l1\nl2\nl3\n");
  struct Case {
    const char* name;
    std::string method;
    Json params;
    Json result;  // null when an error is expected
    std::string file_op;
  };
  const std::vector<Case> cases = {
      {"read relative",
       "file/read",
       {{"path", "notes.txt"}},
       {{"content", "l1\nl2\nl3\n"}},
       R"({"op":"read","path":"notes.txt","bytes":9})"},
      {"read lines",
       "fs/read_text_file",
       {{"path", (work / "notes.txt").string()}, {"line", 2}, {"limit", 1}},
       {{"content", "l2\n"}},
       R"({"op":"read","path":")" + (work / "notes.txt").string() + R"(","bytes":9})"},
      {"write relative",
       "file/write",
       {{"path", "out/a.txt"}, {"content", "A"}},
       {{"success", true}},
       R"({"op":"write","path":"out/a.txt","bytes":1})"},
      {"write new",
       "fs/write_text_file",
       {{"path", "b.txt"}, {"content", "BB"}},
       Json::object(),
       R"({"op":"write","path":"b.txt","bytes":2})"},
      {"read missing", "file/read", {{"path", "missing.txt"}}, nullptr, ""},
  };
  std::filesystem::create_directories(work / "out");
  int id = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    events_.Clear();
    // A fresh id per row, starting at 101, keeps WaitForResponse from matching an earlier row's
    // reply.
    agent_.Request(++id, k.method, k.params);
    auto reply = agent_.WaitForResponse(id);
    ASSERT_TRUE(reply);
    // Read without a wait of its own, so the client has to emit file_op before its reply reaches
    // the agent.
    auto ops = events_.DataOf("file_op");
    ASSERT_EQ(ops.size(), 1u);
    // A failed read also produces exactly one file_op, and its error must equal the message sent
    // to the agent, which names the path.
    if (k.result.is_null()) {
      EXPECT_EQ((*reply)["error"]["code"], -32000);
      EXPECT_NE((*reply)["error"]["message"].get<std::string>().find("missing.txt"),
                std::string::npos);
      EXPECT_EQ(Json::parse(ops[0])["error"], (*reply)["error"]["message"]);
      continue;
    }
    EXPECT_EQ((*reply)["result"], k.result);
    if (!k.file_op.empty()) {
      EXPECT_EQ(ops[0], k.file_op);
    }
  }
  EXPECT_EQ(test::ReadText(work / "out/a.txt"), "A");
  EXPECT_EQ(test::ReadText(work / "b.txt"), "BB");
}

TEST_F(ClientHandlersTest, RemoteAgentMayNotTouchLocalFiles) {
  // The file really exists, so the refused read cannot be explained by a missing file.
  test::WriteText(dir_.Path() / "secret.txt", "s");
  // Setting remote_os makes the client treat the agent as running elsewhere, and both reads and
  // writes are then refused with the same error.
  Attach({.remote_os = "linux"});
  agent_.Request(1, "fs/read_text_file", {{"path", (dir_.Path() / "secret.txt").string()}});
  agent_.Request(2, "file/write", {{"path", (dir_.Path() / "new.txt").string()}, {"content", "x"}});
  for (int id : {1, 2}) {
    auto reply = agent_.WaitForResponse(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"],
              Json::parse(R"({"code":-32000,"message":"远程 agent 不支持本地文件请求"})"));
  }
  // The error reply alone would not show that nothing was written, so the disk is checked too.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "new.txt"));
}

}  // namespace
}  // namespace pendrel::acp
