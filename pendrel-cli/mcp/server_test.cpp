/*
 * Drives a real Server from the outside: requests go down one pipe, answers come back on another,
 * and a fake bridge stands behind the server to record calls, give scripted replies and push
 * events. One thread runs the server and a second files the answers by id, so a test can hold
 * several calls open at once. Tests usually make a call, wait until the bridge has seen it, push
 * events and then compare the answer, the topic status and the recorded calls. A Settle between
 * pushing and checking keeps the checks from racing the client's read thread.
 */
#include "pendrel-cli/mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/fd.h"
#include "pendrel-cli/mcp/fake_bridge.h"

namespace pcli::mcp {
namespace {

using common::Json;
using testing::Eventually;
using testing::FakeBridge;
using testing::FakeReply;

// Both are full ids, so calls that use them are resolved without the topic list and leave the
// ListTopics counts alone. SetUp lists kA as "idle" and kB with an empty state, which is why tests
// that need to see the server's own view of a topic use kB.
constexpr const char* kA = "11111111-2222-4333-8444-555555555555";  // "Alpha"
constexpr const char* kB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";  // "beta"

struct Result {
  std::string text;
  bool is_error = false;
};

// A Server on pipes in front of a FakeBridge, and a small MCP client that matches
// answers by id (tool calls may finish in any order).
class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    topics_ = Json::array({Row(kA, "11111111", "Alpha", "idle"), Row(kB, "aaaaaaaa", "beta", "")});
    bridge_.SetHandler([this](const std::string& m, const Json& p) { return Answer(m, p); });
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // pipe() puts the read end at index 0 and the write end at index 1, so requests travel from
    // in[1] to in[0] and answers from out[1] to out[0]. The wrappers own the four ends from here
    // on.
    to_server_.Reset(in[1]);
    server_in_.Reset(in[0]);
    from_server_.Reset(out[0]);
    server_out_.Reset(out[1]);
    server_ = std::make_unique<Server>(bridge_.URL());
    run_ = std::jthread([this] {
      // An exception leaving the thread's function would end the whole test program, so a failed
      // connect is kept as text instead.
      try {
        server_->Run(server_in_.Get(), server_out_.Get());
      } catch (const std::exception& e) {
        run_error_ = e.what();
      }
      // Runs after a normal return and after a caught error alike. Closing this last write end
      // makes read() return 0 in ReadAnswers, without which the join of the reader in TearDown
      // would hang.
      server_out_.Reset();  // ends the reader
    });
    reader_ = std::jthread([this] { ReadAnswers(); });
    // Events pushed before the client is connected would be lost.
    ASSERT_TRUE(Eventually([&] { return bridge_.Connections() == 1; }));
  }
  // The order matters: closing the request pipe ends the server's input, so Run returns; that
  // thread then closes the answer pipe, and so the reader ends. Joining before the close would
  // wait forever.
  void TearDown() override {
    to_server_.Reset();
    run_.join();
    reader_.join();
  }

  static Json Row(const std::string& id, const std::string& short_id, const std::string& name,
                  const std::string& state) {
    return {{"id", id},
            {"short_id", short_id},
            {"name", name},
            {"description", ""},
            {"work_dir", "/w/" + name},
            {"tool_id", "t"},
            {"mode", "simple"},
            {"mode_type", "acp"},
            {"session_state", state},
            {"session_status", ""},
            {"cols", 220},
            {"rows", 50}};
  }

  // The bridge's default answers; a test's override_ comes first.
  FakeReply Answer(const std::string& method, const Json& params) {
    // Held while the override runs as well, so an override must not lock mu_ or call Override
    // itself.
    std::lock_guard lock(mu_);
    if (override_) {
      if (auto r = override_(method, params)) return *r;
    }
    if (method == "ListTopics") return {topics_};
    if (method == "SendInput") {
      // One counter serves both topics, so turn ids follow the order of the sends: the first send
      // of a test gets "turn-1", the next "turn-2". A send answered by an override does not
      // advance it.
      return {
          {{"dispatch", "sent"}, {"status", "ok"}, {"turn_id", "turn-" + std::to_string(++turn_)}}};
    }
    if (method == "GetACPHistory") return {{{"turns", Json::array()}}};
    return {{{"status", "ok"}}};
  }
  void Override(std::function<std::optional<FakeReply>(const std::string&, const Json&)> f) {
    std::lock_guard lock(mu_);
    override_ = std::move(f);
  }

  // Sends one tools/call and blocks until the reader has filed the answer with the same id, so it
  // may run on several threads at once. A tool's own failure comes back as is_error with its text,
  // not as an exception.
  Result Call(const std::string& tool, const Json& args = Json::object()) {
    const int id = ++next_id_;
    const Json req{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "tools/call"},
                   {"params", {{"name", tool}, {"arguments", args}}}};
    Send(req);
    std::unique_lock lock(answers_mu_);
    // Longer than the 30 s limit of a bridge call, so a call that runs into that limit still shows
    // its own error. It is shorter than the default wait of 300 s: a blocking send that is not
    // answered gives "<no answer>" after 40 s.
    answers_cv_.wait_for(lock, std::chrono::seconds(40), [&] { return answers_.count(id) > 0; });
    if (!answers_.count(id)) return {"<no answer>", true};
    const Json r = answers_[id]["result"];
    return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>()};
  }
  // The arguments are copied into the task, so the caller's may go. The destructor of a future
  // from std::async waits for the task, so a test that leaves early still blocks until its call is
  // answered or given up.
  std::future<Result> CallAsync(const std::string& tool, const Json& args) {
    return std::async(std::launch::async, [this, tool, args] { return Call(tool, args); });
  }
  void Send(const Json& msg) {
    // Calls come from several threads; the lock keeps one message and its newline together, as the
    // server reads one message per line.
    std::lock_guard lock(send_mu_);
    ASSERT_EQ(common::WriteAll(to_server_.Get(), common::DumpCompact(msg) + "\n"), 0);
  }
  void ReadAnswers() {
    std::string buf;
    char chunk[4096];
    // A read may end in the middle of a line or bring several. What follows the last newline stays
    // in buf for the next read; the inner loop takes complete lines off the front.
    for (ssize_t n; (n = ::read(from_server_.Get(), chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        Json msg;
        // A bad line fails the test instead of ending the test program from this thread.
        try {
          msg = common::ParseJson(buf.substr(0, nl));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "not JSON: " << buf.substr(0, nl) << ": " << e.what();
        }
        // After a failed parse msg is still null, contains() is false, and the line is skipped
        // here too. The continue still runs the loop's erase, so a bad line cannot be met twice.
        if (!msg.contains("id") || !msg["id"].is_number_integer()) {
          ADD_FAILURE() << "not an answer: " << buf.substr(0, nl);
          continue;
        }
        std::lock_guard lock(answers_mu_);
        answers_[msg["id"].get<int>()] = msg;
        answers_cv_.notify_all();
      }
    }
  }

  // The item id is derived from the turn, so "turn-1" gives "item-turn-1". Several deltas of one
  // turn thus belong to one item, and their texts are expected to join into one block.
  static Json AcpEvent(const std::string& topic, const std::string& type, const std::string& data,
                       const std::string& turn) {
    return {{"event", "acp:event"}, {"topic_id", topic}, {"event_type", type},
            {"data", data},         {"turn_id", turn},   {"item_id", "item-" + turn}};
  }
  // Each event a round trip behind the others: once a later call is answered, the
  // client has handled every event pushed before it.
  void Settle() { ASSERT_FALSE(Call("get_queue", {{"topic_id", kA}}).is_error); }

  FakeBridge bridge_;
  std::mutex mu_;
  Json topics_;   // guarded by mu_
  int turn_ = 0;  // guarded by mu_
  std::function<std::optional<FakeReply>(const std::string&, const Json&)> override_;

  common::UniqueFd to_server_, server_in_, from_server_, server_out_;
  std::unique_ptr<Server> server_;
  std::string run_error_;
  std::jthread run_, reader_;
  std::mutex send_mu_;
  std::atomic<int> next_id_{0};
  std::mutex answers_mu_;
  std::condition_variable answers_cv_;
  std::map<int, Json> answers_;  // guarded by answers_mu_
};

TEST_F(McpServerTest, ListsEighteenToolsWithRequiredParameters) {
  // Id 0 cannot clash with an answer to Call, whose ids start at 1.
  Send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "tools/list"}});
  std::unique_lock lock(answers_mu_);
  ASSERT_TRUE(
      answers_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.count(0); }));
  const Json tools = answers_[0]["result"]["tools"];
  const std::vector<std::pair<std::string, std::string>> want = {
      {"list_topics", ""},
      {"start_session", "topic_id"},
      {"stop_session", "topic_id"},
      {"send_input", "topic_id,input"},
      {"send_input_and_wait", "topic_id,input"},
      {"get_recent_user_message", "topic_id"},
      {"get_recent_thinking", "topic_id"},
      {"get_recent_output", "topic_id"},
      {"get_recent_tool_calls", "topic_id"},
      {"get_topic_status", "topic_id"},
      {"get_history", "topic_id"},
      {"resize_terminal", "topic_id,cols,rows"},
      {"switch_tool", "topic_id,tool_id"},
      {"respond_permission", "topic_id,req_id,granted"},
      {"cancel_input", "topic_id"},
      {"get_queue", "topic_id"},
      {"get_topic_detail", "topic_id"},
      {"get_chat_history", "topic_id"},
  };
  ASSERT_EQ(tools.size(), want.size());
  // Compared by position, so the order of the tools is fixed here along with their names. The
  // required parameters are joined with commas, and a tool without any gives an empty string.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], want[i].first);
    std::string required;
    for (const auto& r : tools[i]["inputSchema"].value("required", Json::array())) {
      required += (required.empty() ? "" : ",") + r.get<std::string>();
    }
    EXPECT_EQ(required, want[i].second) << want[i].first;
  }
  std::string order;
  // The expected order is not alphabetical ("timeout_seconds" before "source"), so this also holds
  // the schema to the order in which its properties were declared.
  for (const auto& [k, v] : tools[4]["inputSchema"]["properties"].items()) order += k + ",";
  EXPECT_EQ(order, "topic_id,input,timeout_seconds,source,");
}

TEST_F(McpServerTest, ResolvesTopicIDs) {
  const struct {
    Json args;
    Result want;
  } cases[] = {
      {{{"topic_id", kB}}, {R"({"status":"ok"})", false}},
      {{{"topic_id", "99999999-0000-4000-8000-000000000000"}}, {R"({"status":"ok"})", false}},
      {{{"topic_id", "11111111"}}, {R"({"status":"ok"})", false}},
      {{{"topic_id", "ALPHA"}}, {R"({"status":"ok"})", false}},
      {{{"topic_id", ""}}, {"topic_id 不能为空", true}},
      {{{"topic_id", 7}}, {"topic_id 不能为空", true}},
      {Json::object(), {"topic_id 不能为空", true}},
      {{{"topic_id", "gamma"}}, {"未找到话题: gamma", true}},
      // Nothing shorter than a short id, and no bare dashes, names a topic.
      {{{"topic_id", "-"}}, {"未找到话题: -", true}},
      {{{"topic_id", "--"}}, {"未找到话题: --", true}},
      {{{"topic_id", "aaaaaaa"}}, {"未找到话题: aaaaaaa", true}},
      {{{"topic_id", "AAAAAAAA"}}, {"未找到话题: AAAAAAAA", true}},
      {{{"topic_id", "aaaaaaaabbbb"}}, {"未找到话题: aaaaaaaabbbb", true}},
  };
  for (const auto& c : cases) {
    const Result r = Call("start_session", c.args);
    EXPECT_EQ(r.text, c.want.text) << c.args.dump();
    EXPECT_EQ(r.is_error, c.want.is_error) << c.args.dump();
  }
  std::vector<std::string> started;
  for (const auto& [m, p] : bridge_.Calls()) {
    if (m == "StartSession") started.push_back(p["topic_id"]);
  }
  // Four of the cases get through. The full id that is in no list is passed on as it is, and kA
  // appears twice, once for its short id and once for "ALPHA". The upper-case "AAAAAAAA" fails
  // because short ids compare exactly while names ignore case; "aaaaaaaabbbb" fails because a
  // prefix of an id does not count.
  EXPECT_EQ(started,
            (std::vector<std::string>{kB, "99999999-0000-4000-8000-000000000000", kA, kA}));
}

TEST_F(McpServerTest, AMissInTheHeldListRefetchesItOnce) {
  ASSERT_FALSE(Call("get_queue", {{"topic_id", "Alpha"}}).is_error);
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 1);
  {
    std::lock_guard lock(mu_);
    topics_.push_back(Row("cccccccc-0000-4000-8000-000000000000", "cccccccc", "fresh", ""));
  }
  // The held list lacks "fresh" and is well under 60 s old, so the lookup misses, fetches once and
  // finds it: count 2. "none" then misses in that list, fetches once more and fails: count 3.
  // Retrying after a fresh miss would show here as a higher count.
  EXPECT_FALSE(Call("get_queue", {{"topic_id", "fresh"}}).is_error);
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 2);
  EXPECT_EQ(Call("get_queue", {{"topic_id", "none"}}).text, "未找到话题: none");
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 3);
}

TEST_F(McpServerTest, StartingOrStoppingDropsTheHeldList) {
  ASSERT_FALSE(Call("get_topic_status", {{"topic_id", "Alpha"}}).is_error);
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 1);
  // The start and the status call after it add one fetch between them. Without the drop the count
  // would stay at 1, because the list is young enough to be used again; the stop is checked the
  // same way.
  ASSERT_FALSE(Call("start_session", {{"topic_id", "Alpha"}}).is_error);
  ASSERT_FALSE(Call("get_topic_status", {{"topic_id", "Alpha"}}).is_error);
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 2);
  ASSERT_FALSE(Call("stop_session", {{"topic_id", "Alpha"}}).is_error);
  ASSERT_FALSE(Call("get_topic_status", {{"topic_id", "Alpha"}}).is_error);
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 3);
}

TEST_F(McpServerTest, ListTopicsUsesASecondOfCacheAndFilters) {
  const Result all = Call("list_topics");
  EXPECT_EQ(all.text, common::DumpCompact(topics_));
  EXPECT_EQ(Call("list_topics", {{"state", "idle"}}).text,
            "[" + common::DumpCompact(topics_[0]) + "]");
  // A filter that matches nothing answers the text "null", not an empty array.
  EXPECT_EQ(Call("list_topics", {{"name", "*zzz*"}}).text, "null");
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 1);
  // 100 ms past kListMaxAge. The calls before it share one fetch, so they have to fit within that
  // second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Call("list_topics");
  EXPECT_EQ(bridge_.CountOf("ListTopics"), 2);
}

TEST_F(McpServerTest, NumbersOutOfRangeAreRefusedBeforeAnyCall) {
  // Covers missing, wrongly typed and out-of-range numbers. 65616 is 65536 + 80, so cutting it to
  // 16 bits would give a plausible 80 columns; 86401 is one second above kMaxWait; 3e9 and -3e9 do
  // not fit a 32-bit int. 1e20 and 1e300 do not fit a 64-bit integer either, so the check has to
  // come before the conversion.
  const struct {
    const char* tool;
    Json args;
  } cases[] = {
      {"resize_terminal", {{"topic_id", kA}, {"cols", 80}}},
      {"resize_terminal", {{"topic_id", kA}, {"cols", "80"}, {"rows", 24}}},
      {"resize_terminal", {{"topic_id", kA}, {"cols", 0}, {"rows", 24}}},
      {"resize_terminal", {{"topic_id", kA}, {"cols", 65616}, {"rows", 24}}},
      {"resize_terminal", {{"topic_id", kA}, {"cols", 80}, {"rows", 1e300}}},
      {"send_input_and_wait", {{"topic_id", kA}, {"input", "x"}, {"timeout_seconds", 86401}}},
      {"send_input_and_wait", {{"topic_id", kA}, {"input", "x"}, {"timeout_seconds", 1e20}}},
      {"get_chat_history", {{"topic_id", kA}, {"limit", 3e9}}},
      {"get_chat_history", {{"topic_id", kA}, {"offset", -3e9}}},
  };
  for (const auto& c : cases) {
    const Result r = Call(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump() << " " << r.text;
  }
  for (const auto& [m, p] : bridge_.Calls()) EXPECT_EQ(m, "ListTopics") << p.dump();
  // Inside the range the values go out truncated.
  EXPECT_FALSE(
      Call("resize_terminal", {{"topic_id", kA}, {"cols", 80.9}, {"rows", 65535}}).is_error);
  EXPECT_FALSE(Call("get_chat_history", {{"topic_id", kA}, {"limit", -3}}).is_error);
  EXPECT_FALSE(Call("get_chat_history", {{"topic_id", kA}, {"limit", 0}}).is_error);
  std::vector<std::string> sent;
  for (const auto& [m, p] : bridge_.Calls()) {
    if (m != "ListTopics") sent.push_back(m + common::DumpCompact(p));
  }
  // 80.9 columns go out as 80, and 65535 is the largest size accepted. A limit of -3 is passed on
  // unchanged, while 0 stands for the default of 20.
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          std::string("ResizeTerminal{\"topic_id\":\"") + kA + "\",\"cols\":80,\"rows\":65535}",
          std::string("GetACPHistory{\"topic_id\":\"") + kA + "\",\"offset\":0,\"limit\":-3}",
          std::string("GetACPHistory{\"topic_id\":\"") + kA + "\",\"offset\":0,\"limit\":20}"}));
}

TEST_F(McpServerTest, SendInputDefaultsItsSourceAndAnswersTheTurn) {
  EXPECT_EQ(Call("send_input", {{"topic_id", kA}, {"input", "hi"}, {"source", ""}}).text,
            R"({"dispatch":"sent","status":"ok","turn_id":"turn-1"})");
  EXPECT_FALSE(Call("send_input", {{"topic_id", kA}, {"source", "relay:telegram:bob"}}).is_error);
  std::vector<Json> params;
  for (const auto& [m, p] : bridge_.Calls()) {
    if (m == "SendInput") params.push_back(p);
  }
  ASSERT_EQ(params.size(), 2u);
  // An empty source is treated like an absent one and replaced by the default. A given source is
  // kept, and an absent input is sent as an empty string rather than refused.
  EXPECT_EQ(params[0], Json({{"topic_id", kA}, {"input", "hi"}, {"source", "mcp:pendrel-cli"}}));
  EXPECT_EQ(params[1], Json({{"topic_id", kA}, {"input", ""}, {"source", "relay:telegram:bob"}}));
  Override([](const std::string& m, const Json&) -> std::optional<FakeReply> {
    if (m == "SendInput") return FakeReply::Error("话题 x 不存在");
    return std::nullopt;
  });
  EXPECT_EQ(Call("send_input", {{"topic_id", kA}}).text, "RPC 错误: 话题 x 不存在");
}

TEST_F(McpServerTest, AFastTurnWhoseEventsBeatTheReplyAnswersAtOnce) {
  Override([](const std::string& m, const Json&) -> std::optional<FakeReply> {
    if (m != "SendInput") return std::nullopt;
    FakeReply r{{{"dispatch", "sent"}, {"status", "ok"}, {"turn_id", "turn-fast"}}};
    // These events reach the client before the reply that names their turn, so the turn ends while
    // no waiter is registered. The end is held back for the send in flight, and once the reply
    // says "turn-fast" the call can be answered from the stored events without waiting.
    r.events_before = {AcpEvent(kA, "user_msg", "hi", "turn-fast"),
                       AcpEvent(kA, "delta", "Hel", "turn-fast"),
                       AcpEvent(kA, "delta", "lo", "turn-fast"),
                       AcpEvent(kA, "turn_outcome",
                                R"({"turnId":"turn-fast","outcome":"completed"})", "turn-fast"),
                       AcpEvent(kA, "prompt_done", "", "turn-fast")};
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  const Result r =
      Call("send_input_and_wait", {{"topic_id", kA}, {"input", "hi"}, {"timeout_seconds", 300}});
  // Far below the wait's 300 s: a turn missed for lack of its events would run to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_FALSE(r.is_error) << r.text;
  const Json j = common::ParseJson(r.text);
  // "Hel" and "lo" carry the same item id, so they make one block, "Hello".
  EXPECT_EQ(j["output"].size(), 1u);
  EXPECT_EQ(j["output"][0]["text"], "Hello");
  EXPECT_EQ(j["output"][0]["status"], "completed");
  EXPECT_EQ(j["turn_id"], "turn-fast");
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["outcome"], "completed");
  EXPECT_FALSE(j.contains("timed_out") || j.contains("thinking") || j.contains("tool_calls"));
  EXPECT_EQ(common::ParseJson(Call("get_topic_status", {{"topic_id", kA}}).text)["status"], "idle");
}

// The turn before ours ends while our send waits for its reply: the topic stays busy,
// though no waiter for our turn exists yet.
TEST_F(McpServerTest, AnEarlierTurnEndingBeforeTheReplyLeavesTheTopicBusy) {
  Override([](const std::string& m, const Json&) -> std::optional<FakeReply> {
    if (m != "SendInput") return std::nullopt;
    FakeReply r{{{"dispatch", "sent"}, {"status", "ok"}, {"turn_id", "turn-new"}}};
    // This end also arrives while the send is in flight, but it belongs to "turn-old". When the
    // reply names "turn-new" the held end turns out to be another turn's and must not answer the
    // call.
    r.events_before = {AcpEvent(kB, "delta", "old", "turn-old"),
                       AcpEvent(kB, "prompt_done", "", "turn-old")};
    return r;
  });
  auto waiting = CallAsync("send_input_and_wait", {{"topic_id", kB}, {"input", "q"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.CountOf("SendInput") == 1; }));
  // The count shows that the bridge has received the send, not that the client has handled the
  // events sent with it; this round trip makes sure of that.
  Settle();
  // A 200 ms pause in which nothing may arrive. It can miss a late wrong answer but cannot fail on
  // a slow machine.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(common::ParseJson(Call("get_topic_status", {{"topic_id", kB}}).text)["status"], "busy");
  bridge_.Push(AcpEvent(kB, "delta", "new", "turn-new"));
  bridge_.Push(AcpEvent(kB, "prompt_done", "", "turn-new"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(common::ParseJson(waiting.get().text)["turn_id"], "turn-new");
  EXPECT_EQ(common::ParseJson(Call("get_topic_status", {{"topic_id", kB}}).text)["status"], "idle");
}

TEST_F(McpServerTest, AWaiterIsAnsweredByItsOwnTurnOnly) {
  // kB has no listed state, so get_topic_status shows the machine's.
  auto waiting = CallAsync("send_input_and_wait", {{"topic_id", kB}, {"input", "q"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.CountOf("SendInput") == 1; }));
  Settle();
  // The turn that ran before ours ends: neither an answer nor "idle".
  bridge_.Push(AcpEvent(kB, "delta", "old", "turn-0"));
  bridge_.Push(AcpEvent(kB, "prompt_done", "", "turn-0"));
  Settle();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(common::ParseJson(Call("get_topic_status", {{"topic_id", kB}}).text)["status"], "busy");
  // The override-free bridge gave this send "turn-1", so these events are its own. Thinking, tool
  // call and text are told apart by event type and have to land in separate fields of the answer.
  bridge_.Push(AcpEvent(kB, "thinking", "hmm", "turn-1"));
  bridge_.Push(AcpEvent(
      kB, "tool", R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"ls"})", "turn-1"));
  bridge_.Push(AcpEvent(kB, "delta", "new", "turn-1"));
  bridge_.Push(AcpEvent(kB, "prompt_done", "", "turn-1"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Json j = common::ParseJson(waiting.get().text);
  EXPECT_EQ(j["turn_id"], "turn-1");
  EXPECT_EQ(j["output"][0]["text"], "new");
  EXPECT_EQ(j["thinking"][0]["text"], "hmm");
  EXPECT_EQ(j["tool_calls"][0]["tool_call_id"], "c1");
  EXPECT_EQ(j["done"], true);
}

TEST_F(McpServerTest, TwoWaitersOnOneTopicEachGetTheirOwnTurn) {
  auto first = CallAsync("send_input_and_wait", {{"topic_id", kB}, {"input", "1"}});
  // The second send must not start before the bridge has taken the first; otherwise either could
  // get "turn-1" and the expectations below would be swapped at random.
  ASSERT_TRUE(Eventually([&] { return bridge_.CountOf("SendInput") == 1; }));
  auto second = CallAsync("send_input_and_wait", {{"topic_id", kB}, {"input", "2"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.CountOf("SendInput") == 2; }));
  Settle();
  // The second turn ends first, so a server that answered waiters in the order they came, or all
  // together, would fail here.
  bridge_.Push(AcpEvent(kB, "delta", "two", "turn-2"));
  bridge_.Push(AcpEvent(kB, "prompt_done", "", "turn-2"));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(common::ParseJson(second.get().text)["turn_id"], "turn-2");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  bridge_.Push(AcpEvent(kB, "delta", "one", "turn-1"));
  bridge_.Push(AcpEvent(kB, "prompt_done", "", "turn-1"));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Json one = common::ParseJson(first.get().text);
  EXPECT_EQ(one["turn_id"], "turn-1");
  EXPECT_EQ(one["output"][0]["text"], "one");
}

TEST_F(McpServerTest, WaitsRunOutWithTheSnapshot) {
  const auto start = std::chrono::steady_clock::now();
  // The wait is handed on in whole seconds, so half a second cannot be kept exactly. What counts
  // is that it does not become the default wait.
  const Result none = Call("send_input_and_wait", {{"topic_id", kA}, {"timeout_seconds", 0.5}});
  EXPECT_EQ(none.text, R"({"output":[],"turn_id":"turn-1","done":false,"timed_out":true})");
  const Result one = Call("send_input_and_wait", {{"topic_id", kA}, {"timeout_seconds", 1}});
  EXPECT_EQ(one.text, R"({"output":[],"turn_id":"turn-2","done":false,"timed_out":true})");
  const auto took = std::chrono::steady_clock::now() - start;
  // Rests on the 1 s wait alone, with 50 ms of slack, as the 0.5 s one may take less than it says.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(60));  // the given waits, not the five-minute default
  // The late end of a withdrawn wait answers nobody and breaks nothing.
  bridge_.Push(AcpEvent(kA, "prompt_done", "", "turn-2"));
  Settle();
}

TEST_F(McpServerTest, ALostConnectionAnswersWaitersAndTheServerRecovers) {
  // Gives the server a state of its own for kB, whose listed state is empty. The status is "idle"
  // now and must be "unknown" after the connection is lost, which shows that this state was
  // dropped.
  bridge_.Push({{"event", "session:state"}, {"topic_id", kB}, {"state", "running"}});
  Settle();
  EXPECT_EQ(Call("get_topic_status", {{"topic_id", kB}}).text,
            std::string(R"({"topic_id":")") + kB + R"(","status":"idle"})");
  auto waiting = CallAsync("send_input_and_wait", {{"topic_id", kA}, {"input", "q"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.CountOf("SendInput") == 1; }));
  Settle();
  bridge_.StopListening();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A lost connection answers at once with null output, unlike a wait that runs out, which gives
  // an empty array and the turn id.
  EXPECT_EQ(
      waiting.get().text,
      R"({"output":null,"turn_id":"","done":false,"outcome":"与 Pendrel 连接断开，正在重试","timed_out":true})");
  const Result down = Call("start_session", {{"topic_id", kA}});
  EXPECT_TRUE(down.is_error);
  EXPECT_EQ(down.text.find("fake"), std::string::npos) << down.text;  // no token
  bridge_.StartListening();
  // The client reconnects by itself at a time the test cannot know, so the call is repeated until
  // it succeeds.
  ASSERT_TRUE(Eventually(
      [&] {
        return !Call("start_session", {{"topic_id", kA}}).is_error;
      },
      std::chrono::seconds(15)));
  // Everything known before is forgotten; the list decides again, fetched anew.
  const int lists = bridge_.CountOf("ListTopics");
  // kB is a full id and needs no lookup, so the one new fetch comes from the status itself.
  EXPECT_EQ(Call("get_topic_status", {{"topic_id", kB}}).text,
            std::string(R"({"topic_id":")") + kB + R"(","status":"unknown"})");
  EXPECT_EQ(bridge_.CountOf("ListTopics"), lists + 1);
}

TEST_F(McpServerTest, APendingPermissionIsReportedAndAnsweredWithoutItsID) {
  bridge_.Push(
      {{"event", "acp:permission"}, {"topic_id", kA}, {"req_id", "perm-7"}, {"data", "{}"}});
  Settle();
  EXPECT_EQ(Call("get_topic_status", {{"topic_id", kA}}).text,
            std::string(R"({"topic_id":")") + kA +
                R"(","status":"waiting_permission","req_id":"perm-7"})");
  // No req_id is given, so the server fills in the one remembered from the event, "perm-7".
  EXPECT_EQ(Call("respond_permission", {{"topic_id", kA}, {"granted", true}}).text,
            R"({"status":"ok"})");
  Json sent;
  // Each match overwrites sent, so the last response made is the one compared.
  for (const auto& [m, p] : bridge_.Calls()) {
    if (m == "ACPPermissionRespond") sent = p;
  }
  EXPECT_EQ(sent, Json({{"topic_id", kA}, {"req_id", "perm-7"}, {"granted", true}}));
  // Answered: the machine says busy, the listed state ("idle") decides.
  EXPECT_EQ(Call("get_topic_status", {{"topic_id", kA}}).text,
            std::string(R"({"topic_id":")") + kA + R"(","status":"idle"})");
  bridge_.Push(
      {{"event", "acp:permission"}, {"topic_id", kA}, {"req_id", "perm-8"}, {"data", "{}"}});
  Settle();
  // A req_id in the arguments is used as given, even though "perm-8" is the open one. An absent
  // granted goes out as false, so leaving it out refuses the request.
  EXPECT_FALSE(Call("respond_permission", {{"topic_id", kA}, {"req_id", "perm-x"}}).is_error);
  for (const auto& [m, p] : bridge_.Calls()) {
    if (m == "ACPPermissionRespond") sent = p;
  }
  EXPECT_EQ(sent, Json({{"topic_id", kA}, {"req_id", "perm-x"}, {"granted", false}}));
}

TEST_F(McpServerTest, BootstrapsOnceFromTheOpenTurn) {
  Override([](const std::string& m, const Json& p) -> std::optional<FakeReply> {
    // kA falls through to the default answer, an empty history, so the test covers both a topic
    // with nothing to load and one with an open turn.
    if (m != "GetACPHistory" || p["topic_id"] != kB) return std::nullopt;
    return FakeReply{
        {{"hasLive", true},
         {"turns",
          {{{"id", "t9"},
            {"question", "why?"},
            {"responses",
             {{{"id", "r1"}, {"type", "thinking"}, {"content", "hm"}, {"at", 1000}},
              {{"id", "r2"}, {"type", "text"}, {"content", "because"}, {"at", 2000}}}},
            {"toolCalls",
             {{{"id", "c1"}, {"tool", "read"}, {"title", "Read"}, {"status", "completed"}}}}}}}}};
  });
  // Repeated because an empty history must count as loaded too: three reads of kA may cost one
  // GetACPHistory, not three. The kB reads below share another, which makes the 2 checked at the
  // end.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call("get_recent_output", {{"topic_id", kA}}).text,
              R"({"blocks":[],"turn_id":"","done":false,"partial":true})");
  }
  EXPECT_EQ(Call("get_recent_user_message", {{"topic_id", kB}}).text,
            R"({"text":"why?","item_id":"user-t9","turn_id":"t9","done":false,"partial":false})");
  const Json out = common::ParseJson(Call("get_recent_output", {{"topic_id", kB}}).text);
  EXPECT_EQ(out["blocks"][0]["text"], "because");
  // The history's times are milliseconds since the epoch: 2000 becomes two seconds past midnight.
  EXPECT_EQ(out["blocks"][0]["created_at"], "1970-01-01T00:00:02Z");
  const Json tools = common::ParseJson(Call("get_recent_tool_calls", {{"topic_id", kB}}).text);
  EXPECT_EQ(tools["tool_calls"][0]["kind"], "read");
  EXPECT_EQ(bridge_.CountOf("GetACPHistory"), 2);
}

TEST_F(McpServerTest, ChatHistoryIsFilteredOrFailsWithItsText) {
  Override([](const std::string& m, const Json&) -> std::optional<FakeReply> {
    if (m != "GetACPHistory") return std::nullopt;
    return FakeReply{{{"turns", {{{"id", "t"}, {"question", "q"}, {"toolCalls", Json::array()}}}},
                      {"total", 1}}};
  });
  // Filtering for "tool" takes the question out of the turn but keeps the turn, its id and the
  // empty toolCalls. The bridge gave no timestamp, so it is written as null.
  EXPECT_EQ(Call("get_chat_history", {{"topic_id", kA}, {"types", "tool"}}).text,
            R"({"total":1,"turns":[{"id":"t","timestamp":null,"toolCalls":[]}]})");
  Override([](const std::string& m, const Json&) -> std::optional<FakeReply> {
    if (m != "GetACPHistory") return std::nullopt;
    // A string where the list of turns belongs must give a tool error, not an unfiltered answer.
    // The rfind with position 0 below tests for a prefix, leaving the rest of the message open.
    return FakeReply{{{"turns", "nope"}}};
  });
  const Result bad = Call("get_chat_history", {{"topic_id", kA}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text.rfind("过滤聊天历史失败: ", 0), 0u) << bad.text;
}

TEST(McpServerRunTest, NoBridgeFailsAtOnceAndWritesNothing) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  common::UniqueFd r(out[0]), w(out[1]);
  // Nothing is expected to listen on port 1, so the connect is refused at once. The token in the
  // URL is there to check that the error text does not repeat it.
  Server s("ws://127.0.0.1:1/internal/ws?local_token=secret");
  std::string err;
  try {
    // Descriptor 0 is the test program's own input; Run throws before it reads from it.
    s.Run(0, w.Get());
  } catch (const common::Error& e) {
    err = e.what();
  }
  // ReadAll returns at end of input, which comes once this write end is closed.
  w.Reset();
  std::string written;
  common::ReadAll(r.Get(), written);
  EXPECT_EQ(err.rfind("连接 Pendrel 失败: ", 0), 0u) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos);
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace pcli::mcp
