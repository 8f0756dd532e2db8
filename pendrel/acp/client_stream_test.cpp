// A recorded-style agent stream, odd lines included, through the client into a
// conversation: the events, the permission requests, the items the bridge names, acp.log,
// the conversation and the day files must stay exactly as pinned in the golden file.
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/fake_agent_test.h"
#include "pendrel/acp/wire.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::acp {
namespace {

using common::Json;
namespace fs = std::filesystem;

// One path serves both as the expectation and as the file rewritten when PENDREL_UPDATE_GOLDEN is
// set.
const fs::path kGolden = fs::path(PENDREL_PEERS_DIR) / "acp" / "mixed_stream.golden";

// dump() without an indent writes no raw line break, and breaks inside strings come out escaped,
// so the newline added here is the only one and each message stays one line.
std::string Line(const Json& message) { return message.dump() + "\n"; }

std::string UpdateLine(const Json& update, const std::string& session = "sess-1") {
  return Line({{"jsonrpc", "2.0"},
               {"method", "session/update"},
               {"params", {{"sessionId", session}, {"update", update}}}});
}

Json Chunk(const std::string& kind, const Json& content) {
  return {{"sessionUpdate", kind}, {"content", content}};
}

Json TextBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// The merge runs last and is shallow: a key in more replaces the same key set above it, and more
// must be a JSON object or update() throws.
Json Tool(const std::string& kind, const std::string& id, const Json& more) {
  Json u = {{"sessionUpdate", kind}, {"toolCallId", id}};
  u.update(more);
  return u;
}

Json ToolContent(const std::string& text) {
  return Json::array({{{"type", "content"}, {"content", TextBlock(text)}}});
}

// The first turn: answer and thought chunks around one call that gets many updates, a
// call announced twice, updates for ids never announced, plans, and lines that the
// normaliser repairs, passes on unusable, or that are empty.
std::vector<std::string> FirstTurn() {
  // The terminal codes and spinner before the second chunk are noise that the normaliser cuts off,
  // so "world <&>" still counts as answer text. Compare the later "{progress} " line: its first
  // brace does not start JSON, so that line stays unparsable and its text "lost" never becomes a
  // chunk.
  std::vector<std::string> lines = {
      UpdateLine(Chunk("agent_message_chunk", TextBlock("Hello "))),
      "\x1b[2K\r⠋ loading " + UpdateLine(Chunk("agent_message_chunk", TextBlock("world <&>"))),
      UpdateLine(Chunk("agent_thought_chunk", TextBlock("thinking about it"))),
      UpdateLine(Tool("tool_call", "call_1",
                      {{"title", "Reading src/a.cpp"},
                       {"kind", "read"},
                       {"status", "pending"},
                       {"rawInput", {{"path", "src/a.cpp"}, {"z", 1}, {"a", 2}}}})),
  };
  // Each pass puts one answer chunk, "0" to "3", behind an update of the same call, so text and
  // tool events alternate and a change in their relative order shows up in the golden file.
  for (int i = 0; i < 4; ++i) {
    lines.push_back(UpdateLine(Tool("tool_call_update", "call_1",
                                    {{"status", "in_progress"},
                                     {"content", ToolContent("line " + std::to_string(i))}})));
    lines.push_back(UpdateLine(Chunk("agent_message_chunk", TextBlock(std::to_string(i)))));
  }
  // Several entries are valid JSON with a wrong type: a title of 7, params that is an array, a
  // jsonrpc of 5. The line with the bytes \xff\xfe is spelled out by hand because dump() throws on
  // invalid UTF-8, so Line() could not build it.
  const std::vector<std::string> rest = {
      "  " + UpdateLine(Tool("tool_call_update", "ghost", {{"status", "in_progress"}})),
      UpdateLine(Tool("tool_call", "call_1", {{"title", "Reading again"}, {"status", "pending"}})),
      UpdateLine({{"sessionUpdate", "plan_update"},
                  {"plan", {{"entries", {{{"content", "step"}, {"status", "pending"}}}}}}}),
      UpdateLine({{"sessionUpdate", "plan"}, {"entries", {{{"content", "std plan"}}}}}),
      "no json here\n",
      "\n",
      "   \r\n",
      "{progress} " + UpdateLine(Chunk("agent_message_chunk", TextBlock("lost"))),
      Line({{"jsonrpc", "2.0"}, {"method", "session/update"},
            {"params", {{"update", Chunk("agent_message_chunk", TextBlock("crlf"))}}}}) + "\r\r\n",
      UpdateLine(Tool("tool_call_start", "call_2", {{"title", "Run"}, {"kind", "execute"}})),
      UpdateLine(Tool("tool_call_update", "call_2",
                      {{"status", "in_progress"},
                       {"rawOutput", {{"zeta", 1}, {"exit", 0}, {"alpha", "x"}}}})),
      UpdateLine(Tool("tool_call_update", "call_1", {{"title", 7}, {"status", "completed"}})),
      UpdateLine({{"sessionUpdate", "tool_call_update"}, {"callId", "call_3"},
                  {"status", "completed"}, {"rawOutput", {{"stdout", "ok"}}}}),
      Line({{"jsonrpc", "2.0"}, {"method", "vendor/ping"}, {"params", {{"x", 1}}}}),
      Line({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {1, 2}}}),
      UpdateLine(Chunk("agent_message_chunk", TextBlock("other session")), "sess-old"),
      R"({"jsonrpc":5,"method":"session/update","params":{}})" "\n",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"caf\u00e9 \ud83d\ude00 bad )"
      "\xff\xfe" R"("}}}})" "\n",
      Line({{"jsonrpc", "2.0"},
            {"id", "perm-1"},
            {"method", "session/request_permission"},
            {"params",
             {{"sessionId", "sess-1"},
              {"toolCall", {{"toolCallId", "call_2"}}},
              {"options", {{{"optionId", "ok"}, {"kind", "allow_once"}}}}}}}),
      Line({{"jsonrpc", "2.0"}, {"id", 77}, {"method", "x/unknown"}, {"params", {{"q", "?"}}}}),
      UpdateLine({{"sessionUpdate", "usage_update"},
                  {"usage", {{"inputTokens", 3}, {"outputTokens", 4}, {"totalTokens", 7}}}}),
      UpdateLine(Tool("tool_call_end", "call_2", {{"status", "failed"},
                                                   {"content", ToolContent("boom")}})),
      UpdateLine(Chunk("agent_message_chunk", {{"type", "image"}, {"data", "AA=="}})),
      UpdateLine(Chunk("agent_message_chunk", TextBlock("Done."))),
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

// The next turn numbers its calls anew: call_1 again, and an update for an unknown id.
std::vector<std::string> SecondTurn() {
  // By now call_1 has already been completed in the first turn, so these lines exercise the reuse
  // of an id within one conversation.
  return {
      UpdateLine(Tool("tool_call", "call_1", {{"title", "Second read"}, {"status", "pending"}})),
      UpdateLine(Tool("tool_call_update", "call_9", {{"status", "completed"}})),
      UpdateLine(Tool("tool_call_update", "call_1",
                      {{"status", "completed"}, {"content", ToolContent("second")}})),
      UpdateLine(Chunk("agent_message_chunk", TextBlock("Second answer."))),
  };
}

// The fake agent writes a turn's lines, the client turns them into events, and the event callback
// feeds the conversation before recording. Tests run their turns with RunTurn, stop the client,
// then compare Outcome.
class ClientStreamTest : public fake::FakeAgentTest {
 protected:
  void SetUp() override {
    work_ = dir_.Path() / "work";
    fs::create_directories(work_);
    // The conversation must exist before the client, whose event callback uses conv_. Both get the
    // same topic and work folder.
    conv_ = std::make_shared<Conversation>(test::SharedExecutor(), kTopic, work_.string(), store_);
    // Applied before it is recorded: a recorded event has reached the conversation.
    client_ = Client::NewClient(
        test::SharedExecutor(), kTopic, work_.string(), "fake", (dir_.Path() / "data").string(),
        [this, record = events_.Callback()](const std::string& topic, const std::string& type,
                                            const EventData& data) {
          Apply(type, data);
          record(topic, type, data);
        },
        [this](const std::string&, const std::string& id, const std::string& params) {
          // Outcome reads this string under the same mutex.
          std::lock_guard lock(mu_);
          permissions_ += id + "\t" + params + "\n";
        },
        nullptr);
    client_->AttachStdio(
        agent_.ClientStdin(), agent_.ClientStdout(), nullptr, [this] { agent_.CloseOutput(); }, "");
  }

  // The hub's dispatch of the events that change a conversation: a tool event by the
  // update the client decoded, as the hub applies it.
  void Apply(const std::string& type, const EventData& event) {
    const std::string& data = event.Text();
    // The type equals at most one of these names. Any other type leaves the conversation alone but
    // is still recorded by the caller.
    if (type == "delta") conv_->HandleDelta(data);
    if (type == "thinking") conv_->HandleThinking(data);
    if (type == "message_end") conv_->HandleMessageEnd();
    if (type == "msg_usage") conv_->HandleUsage(data);
    if (type == "user_msg") conv_->HandleUserMessage(data);
    if (type == "tool_refused") conv_->HandleToolRefused(data);
    if (type == "prompt_done") conv_->HandlePromptDone(data);
    if (type != "tool") return;
    // A failed ASSERT returns from Apply only, which protects the dereferences below; the callback
    // still records the event.
    ASSERT_NE(event.Value(), nullptr) << data;
    EXPECT_EQ(*event.Value(), *DecodeObject(data)) << data;
    const std::string item = conv_->HandleDecodedToolUpdate(*event.Value());
    std::string call_id;
    // An update can name its call under either key, as the call_3 line does with callId alone.
    // toolCallId wins when both are filled, and with neither the id stays empty.
    if (auto j = DecodeObject(data)) {
      call_id = common::GetString(*j, "toolCallId");
      if (call_id.empty()) call_id = common::GetString(*j, "callId");
    }
    // What the bridge named before the conversation reported it: the newest tool item.
    EXPECT_EQ(item, conv_->GetToolItemID(call_id)) << data;
    // Taken only after the conversation calls, so mu_ is never held while conv_ does its work.
    std::lock_guard lock(mu_);
    bridge_items_ += call_id + " -> " + item + "\n";
  }

  void RunTurn(const std::string& turn_id, const std::vector<std::string>& lines) {
    conv_->StartTurn(turn_id, "question of " + turn_id, "", "local");
    // The lines are captured by value, so the handler does not depend on the caller's vector. They
    // go out as one write, which leaves the splitting to the client, and the reply follows them so
    // that the turn ends after its last update.
    agent_.On("session/prompt", [lines](fake::FakeAgent& a, const Json& m) {
      std::string batch;
      for (const std::string& l : lines) batch += l;
      a.SendRaw(batch);
      a.Reply(m["id"], {{"stopReason", "end_turn"}});
    });
    // Counted before the prompt is sent, or a fast reply could already be included. In the second
    // turn done is 1, so the wait is for a second prompt_done rather than the first turn's.
    const std::size_t done = events_.DataOf("prompt_done").size();
    client_->SendPromptAsync("prompt " + turn_id, "");
    ASSERT_TRUE(events_.WaitFor("prompt_done", done + 1));
    // The event alone does not prove the client is idle, and the next turn sends another prompt.
    ASSERT_TRUE(fake::WaitUntil([&] { return !client_->IsPromptBusy(); }));
  }

  // Everything the stream left behind, with times, nanosecond ids and the test's own
  // folder masked.
  std::string Outcome() const {
    std::string out = "== events\n";
    for (const fake::Event& e : events_.All()) out += e.type + "\t" + e.data + "\n";
    {
      // The inner block frees the lock before the files and the conversation are read.
      std::lock_guard lock(mu_);
      out += "== permissions\n" + permissions_ + "== bridge items\n" + bridge_items_;
    }
    out += "== acp.log\n" + test::ReadText(dir_.Path() / "data" / "acp.log");
    out += "\n== items\n" + Json(conv_->GetItems()).dump(2) + "\n== day files\n";
    for (const auto& e : fs::directory_iterator(chatDir(work_.string(), kTopic))) {
      out += e.path().filename().string() + "\n" + test::ReadText(e.path()) + "\n";
    }
    // Removes the whole log stamp with its trailing space, so a line begins at its "[acp:" tag.
    out = std::regex_replace(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )"), "");
    // The time part is optional, so a bare date is masked too. "2024-05-01T10:20:30.5+08:00"
    // becomes "<time>", while a closing Z is not in the set and would remain as "<time>Z".
    out = std::regex_replace(out, std::regex(R"(\d{4}-\d\d-\d\d(T[0-9:.+\-]+)?)"), "<time>");
    // $1 keeps the prefix, so "durationMs": 12 becomes "durationMs": <n>. The quoted keys match
    // only with a space after the colon, as dump(2) writes them.
    out = std::regex_replace(out, std::regex(R"((hint-|restore-|"at": |"durationMs": )\d+)"),
                             "$1<n>");
    // Each search restarts at the beginning and ends because "<dir>" cannot contain the path. The
    // work folder ends up as "<dir>/work".
    for (std::size_t at; (at = out.find(dir_.Path().string())) != std::string::npos;) {
      out.replace(at, dir_.Path().string().size(), "<dir>");
    }
    return out;
  }

  // Shared by the client, the conversation and the chatDir lookup, which must agree for Outcome to
  // find the day files.
  static constexpr const char* kTopic = "0123456789abcdef-topic";
  fs::path work_;
  std::shared_ptr<ChatStore> store_ = std::make_shared<ChatStore>();
  std::shared_ptr<Conversation> conv_;
  // mutable so that the const Outcome can lock it.
  mutable std::mutex mu_;
  std::string permissions_, bridge_items_;  // guarded by mu_
};

TEST_F(ClientStreamTest, MixedStreamGivesThePinnedEventsLogConversationAndFiles) {
  RunTurn("turn-1", FirstTurn());
  RunTurn("turn-2", SecondTurn());
  // Stopped before the snapshot, so that the log and the conversation are read after the client's
  // work has ended.
  client_->Stop();
  const std::string got = Outcome();
  // An update run writes the file and then compares against what it just wrote, so its pass says
  // nothing about the behaviour; the change in the golden file has to be read.
  if (std::getenv("PENDREL_UPDATE_GOLDEN") != nullptr) test::WriteText(kGolden, got);
  EXPECT_EQ(got, test::ReadText(kGolden));
}

}  // namespace
}  // namespace pendrel::acp
