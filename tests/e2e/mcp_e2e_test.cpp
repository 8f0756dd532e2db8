// `pendrel-cli mcp` against a headless desktop: driven by the MCP SDK's own client over
// its stdio transport, and by hand over the pipes across a desktop restart.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/json.h"
#include "tests/e2e/cli_fixture.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

using namespace std::chrono_literals;
using common::Json;

// What the server must report for one tool. The params strings are compared whole with those
// ParamRows builds, so both sides have to keep the same format.
struct ToolRow {
  const char* name;
  const char* description;
  // "name:type:required:description" per parameter, in declaration order.
  std::vector<std::string> params;
};

// The first parameter of every tool except list_topics; the 1 marks it as required.
const std::string kTopicParam = "topic_id:string:1:话题 ID（支持短 ID、完整 ID 或名称）";

// The order of the rows is part of the expectation: the test compares the server's tool i with row
// i, and parameters by position too. A tool added to the server needs its row at the same place,
// with the exact text.
const std::vector<ToolRow>& Catalogue() {
  static const std::vector<ToolRow> rows = {
      {"list_topics",
       "列出 Pendrel 中所有话题，支持按名称/路径/状态过滤",
       {"name:string:0:按名称过滤（支持通配符，如 *云助手*）",
        "path:string:0:按工作目录过滤（部分匹配，兼容 \\ 和 /）",
        "state:string:0:按状态过滤（run/idle/stop/active/running/stopped 等）"}},
      {"start_session", "启动话题会话", {kTopicParam}},
      {"stop_session", "停止话题会话", {kTopicParam}},
      {"send_input",
       "异步发送消息到话题，立即返回。使用 get_recent_output 等工具查询结果",
       {kTopicParam, "input:string:1:要发送的消息",
        "source:string:0:消息来源标记，缺省 mcp:pendrel-cli。可填 relay:telegram:<用户名> "
        "等用于追溯"}},
      {"send_input_and_wait",
       "同步发送消息并等待完整回复。等到 AI 处理完成（可再次输入时）才返回",
       {kTopicParam, "input:string:1:要发送的消息", "timeout_seconds:number:0:超时秒数，默认 300",
        "source:string:0:消息来源标记，缺省 mcp:pendrel-cli"}},
      {"get_recent_user_message",
       "获取话题本轮用户提问。来源覆盖 cli/桌面端/其它端 — 用户在 Pendrel UI "
       "上发的消息这边也能拿到（会有 user_msg 事件）",
       {kTopicParam}},
      {"get_recent_thinking", "获取指定话题最近一轮的 AI 思考内容", {kTopicParam}},
      {"get_recent_output", "获取指定话题最近一轮的 AI 输出文本", {kTopicParam}},
      {"get_recent_tool_calls", "获取指定话题最近一轮的工具调用列表", {kTopicParam}},
      {"get_topic_status",
       "获取话题当前状态 (unknown/stopped/starting/idle/busy/waiting_permission)",
       {kTopicParam}},
      {"get_history", "获取话题的终端历史输出", {kTopicParam}},
      {"resize_terminal",
       "调整话题终端窗口尺寸",
       {kTopicParam, "cols:number:1:列数", "rows:number:1:行数"}},
      {"switch_tool",
       "切换话题使用的 AI 工具和模型",
       {kTopicParam, "tool_id:string:1:工具 ID", "model_id:string:0:模型 ID",
        "provider_id:string:0:提供商 ID"}},
      {"respond_permission",
       "响应 ACP 模式下的权限请求",
       {kTopicParam, "req_id:string:1:权限请求 ID", "granted:boolean:1:是否允许"}},
      {"cancel_input",
       "取消话题当前轮回复（对 agent 透明：ACP 走协议 cancel；CLI 发 Ctrl+C）",
       {kTopicParam}},
      {"get_queue",
       "查询话题当前的待发送消息队列。异步发送时若 ACP 正忙，新消息会进入排队",
       {kTopicParam}},
      {"get_topic_detail",
       "单次拉取话题实时详情：元信息 + is_busy + 当前轮快照（busy 时含 "
       "question/last_response/last_thinking/tools_pending）+ 上一轮已完成（含 "
       "outcome）。比订阅事件流轻得多，适合 telegram/飞书等 bridge 一次性了解状态",
       {kTopicParam}},
      {"get_chat_history",
       "获取 ACP 话题的聊天历史（从最新向旧分页）。每条 turn 含 id / question / responses / "
       "toolCalls / usage 等字段。注意：桌面端的历史可能在更早的页里，若只看到 MCP "
       "记录请加大 limit 或用 offset 翻页",
       {kTopicParam, "offset:number:0:跳过最新几轮，默认 0（从最新开始）",
        "limit:number:0:返回几轮，默认 20",
        "types:string:0:内容类型过滤，逗号分隔。默认：user,assistant,thinking（不含工具调用）。"
        "可选：user / assistant / thinking / tool"}},
  };
  return rows;
}

// Flattens a tool's input schema into the row format of the catalogue, so that a plain vector
// comparison covers names, types, required flags, descriptions and order at once. An optional text
// parameter called name, for example, becomes "name:string:0:" followed by its description.
std::vector<std::string> ParamRows(const Json& tool) {
  std::vector<std::string> rows;
  const Json& schema = tool["inputSchema"];
  // A schema without a "required" list counts as one where nothing is required, as for
  // list_topics.
  const Json required = schema.value("required", Json::array());
  for (const auto& [name, p] : schema["properties"].items()) {
    const bool req = std::find(required.begin(), required.end(), Json(name)) != required.end();
    rows.push_back(name + ":" + p["type"].get<std::string>() + ":" + (req ? "1" : "0") + ":" +
                   p["description"].get<std::string>());
  }
  return rows;
}

// An answer may be split over several blocks; joining them lets a phrase be found wherever the
// splits fall. No blocks give an empty text.
std::string JoinedTexts(const Json& blocks) {
  std::string out;
  for (const auto& b : blocks) out += b["text"].get<std::string>();
  return out;
}

// The fixture supplies the paths, environment and token, and a desktop that is already running
// when a test body begins: the restart test below calls a tool before it ever calls StartDesktop.
class McpE2ETest : public CliDesktopTest {};

// The whole conversation takes place inside mcp_client.mjs, which prints one JSON report at its
// end. The checks below only read that report, so they cannot influence the run, and each key
// stands for a call the client has already made.
TEST_F(McpE2ETest, TheSdkClientDrivesTheServerOverStdio) {
  const CliResult r = RunProgram(
      {node_, std::string(PEERS_DIR) + "/mcp_client.mjs", PCLI_BIN, "AGENT", kShellTopic}, env_,
      tmp_.Path(), 150s);
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  const Json rep = common::ParseJson(r.out);
  // Reported errors stop the test here, with the captured stderr in the message, before single
  // parts of the report are looked up.
  ASSERT_EQ(rep["errors"], Json::array()) << rep["errors"].dump(1) << rep["stderr"];

  EXPECT_EQ(rep["server"], Json({{"name", "pendrel-cli"}, {"version", "1.0.0"}}));
  EXPECT_EQ(rep["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
  const Json& tools = rep["tools"];
  // Fatal, because the loop indexes the catalogue by the server's count and would run past its end
  // if the server had more tools.
  ASSERT_EQ(tools.size(), Catalogue().size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolRow& want = Catalogue()[i];
    EXPECT_EQ(tools[i]["name"], want.name);
    EXPECT_EQ(tools[i]["description"], want.description) << want.name;
    EXPECT_EQ(ParamRows(tools[i]), want.params) << want.name;
    // The hints are the same for all tools, get_queue as much as send_input, so a client cannot
    // tell readers from writers by them.
    EXPECT_EQ(tools[i]["annotations"], Json({{"readOnlyHint", false},
                                             {"destructiveHint", true},
                                             {"idempotentHint", false},
                                             {"openWorldHint", true}}));
  }

  // A tool's result is a text that itself holds JSON, hence the second parse here and below.
  const Json list = common::ParseJson(rep["list"]["text"].get<std::string>());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], kShellTopic);
  EXPECT_EQ(list[1]["name"], "agent");
  EXPECT_EQ(list[1]["mode_type"], "acp");
  const Json by_name = common::ParseJson(rep["listByName"]["text"].get<std::string>());
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(by_name[0]["id"], kAgentTopic);
  // A list without matches is the text null, not [].
  EXPECT_EQ(rep["listNone"]["text"], "null");
  // An unknown topic is reported inside a normal result with isError set, not as a protocol error,
  // so the client receives a message it can show.
  EXPECT_EQ(rep["unknownTopic"],
            Json({{"items", 1}, {"text", "未找到话题: no-such-topic"}, {"isError", true}}));
  // Compared as raw text, which fixes the order of the keys and the spacing as well as the values.
  EXPECT_EQ(rep["statusBefore"]["text"],
            std::string(R"({"topic_id":")") + kAgentTopic + R"(","status":"stopped"})");

  // The permission request of the turn, reported with its id and answered without it.
  const Json perm = common::ParseJson(rep["permission"]["text"].get<std::string>());
  EXPECT_EQ(perm["status"], "waiting_permission");
  // The default makes a missing req_id fail this check like an empty one, instead of throwing.
  EXPECT_FALSE(perm.value("req_id", "").empty()) << perm.dump();
  EXPECT_EQ(rep["respond"]["text"], R"({"status":"ok"})");

  // Fatal, since the text of an error need not be JSON and the next line parses it.
  ASSERT_FALSE(rep["wait"]["isError"].get<bool>()) << rep["wait"];
  const Json wait = common::ParseJson(rep["wait"]["text"].get<std::string>());
  EXPECT_EQ(wait["done"], true) << wait.dump();
  // A wait that finished leaves the key out altogether; it does not send it as false.
  EXPECT_FALSE(wait.contains("timed_out"));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(wait["turn_id"].get<std::string>().rfind("turn-", 0), 0u);
  const std::string answer = JoinedTexts(wait["output"]);
  EXPECT_NE(answer.find("I'll help you with that."), std::string::npos) << answer;
  EXPECT_NE(answer.find("Perfect! I've successfully updated the configuration."), std::string::npos)
      << answer;
  for (const auto& b : wait["output"]) EXPECT_EQ(b["status"], "completed");
  // Fatal, because both entries are indexed next.
  ASSERT_EQ(wait["tool_calls"].size(), 2u);
  EXPECT_EQ(wait["tool_calls"][0]["tool_call_id"], "call_1");
  EXPECT_EQ(wait["tool_calls"][1]["status"], "completed");

  const Json output = common::ParseJson(rep["output"]["text"].get<std::string>());
  // The blocking call and the later query must describe the same turn: the same joined text and
  // the same turn_id.
  EXPECT_EQ(JoinedTexts(output["blocks"]), answer);
  EXPECT_EQ(output["turn_id"], wait["turn_id"]);
  const Json user = common::ParseJson(rep["user"]["text"].get<std::string>());
  EXPECT_EQ(user["text"], "hello agent");
  EXPECT_EQ(user["turn_id"], wait["turn_id"]);
  EXPECT_EQ(common::ParseJson(rep["toolCalls"]["text"].get<std::string>())["tool_calls"].size(),
            2u);
  const Json idle = common::ParseJson(rep["listIdle"]["text"].get<std::string>());
  // After its turn the agent topic is the only idle one; the shell topic must not appear.
  ASSERT_EQ(idle.size(), 1u) << idle.dump();
  EXPECT_EQ(idle[0]["id"], kAgentTopic);
  const Json chat = common::ParseJson(rep["chat"]["text"].get<std::string>());
  ASSERT_FALSE(chat["turns"].empty()) << chat.dump();
  EXPECT_EQ(chat["turns"].back()["question"], "hello agent");
  // The turn had two tool calls, yet the history omits them, in line with the default the
  // catalogue states for types.
  EXPECT_FALSE(chat["turns"].back().contains("toolCalls"));
  EXPECT_TRUE(rep["shellResize"]["isError"].get<bool>());

  // Closing the client's side ends the server by itself, before the SDK's SIGTERM.
  EXPECT_EQ(rep["exit"], Json({{"code", 0}, {"signal", nullptr}}));
  EXPECT_LT(rep["closeMs"].get<int>(), 2000);
  // Clients often keep a server's stderr in their logs, so the token must not appear there.
  EXPECT_EQ(rep["stderr"].get<std::string>().find(token_), std::string::npos);
}

// A hand-driven MCP client on the spawned server's pipes.
class Pipes {
 public:
  // Holds only a reference: the process must outlive this object.
  explicit Pipes(platform::Process& p) : p_(p) {}
  void Send(const Json& msg) {
    // The stdio transport takes one message per line, so the dumped JSON must contain no raw line
    // break. A failed assertion leaves only Send; the caller carries on.
    ASSERT_EQ(common::WriteAll(p_.StdinFd(), common::DumpCompact(msg) + "\n"), 0);
  }
  // The next line on standard output, or "" after the time is up or at its end.
  std::string Line(std::chrono::milliseconds timeout) {
    // One deadline covers the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A single read can bring several lines or part of one. What follows the first line break
      // stays in buf_ for the next call: "a\nb" returns "a" and keeps "b". Buffered lines are
      // returned without touching the pipe.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{p_.StdoutFd(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, so retrying never
      // lengthens the wait.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(p_.StdoutFd(), chunk, sizeof chunk);
      // At the end of the stream an unfinished last line is not returned.
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends one call and takes the next line as its reply, without searching for a matching id.
  // Calls must therefore go one at a time, and a late reply to a call that timed out would fail
  // the id check of the next one.
  Json Tool(const std::string& name, const Json& args) {
    // Counts from 1, which keeps clear of the 0 used for initialize.
    const int id = ++id_;
    Send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", args}}}});
    const std::string line = Line(40s);
    // Becomes a JSON null, which the retry loop below tells from a reply with is_object.
    if (line.empty()) return nullptr;
    const Json msg = common::ParseJson(line);
    EXPECT_EQ(msg["id"], id);
    return msg["result"];
  }

 private:
  platform::Process& p_;
  std::string buf_;
  int id_ = 0;
};

// One server process lives through the whole test: it answers, loses the desktop, reports failures
// while it is gone and has to reconnect without being started again.
TEST_F(McpE2ETest, ToolsFailWhileTheDesktopIsDownAndWorkAgainAfterItReturns) {
  platform::Process mcp = SpawnCli({"mcp"});
  Pipes io(mcp);
  io.Send({{"jsonrpc", "2.0"},
           {"id", 0},
           {"method", "initialize"},
           {"params", {{"protocolVersion", "2099-01-01"}, {"capabilities", Json::object()}}}});
  const Json init = common::ParseJson(io.Line(20s));
  // A client asking for a protocol version the server does not know is offered one it does,
  // instead of being refused.
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  // A notification has no id and gets no reply, so no line is read for it.
  io.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const Json args{{"topic_id", kAgentTopic}};
  EXPECT_EQ(io.Tool("get_queue", args)["isError"], false);

  StopDesktop();
  const Json down = io.Tool("get_queue", args);
  // With the desktop gone the call still gets a reply, marked as an error, which shows the server
  // did not exit or hang.
  EXPECT_EQ(down["isError"], true) << down.dump();
  EXPECT_EQ(down["content"][0]["text"].get<std::string>().find(token_), std::string::npos);

  StartDesktop();
  Json back;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Kept outside the lambda so that the last reply serves the failure message and the checks
        // that follow. One try may itself wait 40 s for its line, so the loop can run past its 60
        // s.
        back = io.Tool("get_queue", args);
        return back.is_object() && back["isError"] == false;
      },
      60s))
      << back.dump();
  EXPECT_EQ(common::ParseJson(back["content"][0]["text"].get<std::string>())["topic_id"],
            kAgentTopic);
  // Here the topic is given by name instead of id, so this also covers name lookup after the
  // restart.
  EXPECT_EQ(
      common::ParseJson(io.Tool("get_topic_status", {{"topic_id", "shell"}})["content"][0]["text"]
                            .get<std::string>())["status"],
      "stopped");

  // Closing its input is how a stdio client tells the server to end; no signal is sent.
  mcp.CloseStdin();
  const auto status = mcp.WaitFor(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  std::string err;
  char chunk[4096];
  // Reads up to end of file with no time limit, which works because the assertion above has
  // established that the server has exited.
  for (ssize_t n; (n = ::read(mcp.StderrFd(), chunk, sizeof chunk)) > 0;) err.append(chunk, n);
  // This line shows that the later answers came over a connection made anew by the same server.
  EXPECT_NE(err.find("[bridge] 重连成功"), std::string::npos) << err;
  EXPECT_EQ(err.find(token_), std::string::npos) << err;
  EXPECT_EQ(io.Line(1s), "");  // nothing after the answers
}

TEST_F(McpE2ETest, NoDesktopRunningEndsAtOnceWithExitCode1) {
  // The fixture's desktop is up at this point and has to go first.
  StopDesktop();
  const auto start = std::chrono::steady_clock::now();
  const CliResult r = Cli({"mcp"}, 120s);
  // A refused dial ends it at once; one that waited for a desktop would run until killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(r.code, 1);
  // Standard output carries protocol messages only, so the reason for the failure must go to
  // stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("连接 Pendrel 失败: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("请确认 Pendrel 已启动且 WebSocket 服务正常"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(token_), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pendrel::e2e
