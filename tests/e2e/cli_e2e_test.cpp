// pendrel-cli run as a user would against a headless desktop: every command's standard
// output, standard error and exit code.

#include <poll.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/json.h"
#include "tests/e2e/cli_fixture.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

using namespace std::chrono_literals;

// The first eight characters have to differ between topics, since Work() names a directory by them
// and the CLI prints them as the short id. Both children start with "c" and the shell and agent do
// not, so the path filter "work/c" picks out just these two.
constexpr const char* kChildOne = "c1c1c1c1-0000-4000-8000-000000000001";
constexpr const char* kChildTwo = "c2c2c2c2-0000-4000-8000-000000000002";

// The whole text a turn prints once its permission request is granted, compared byte for byte,
// including the space that follows each tool line. The tests also wait on pieces of it: "[工具:
// Reading" shows that a turn has begun, "Perfect!" that its permission was granted.
const std::string kAnswer =
    "I'll help you with that. Let me start by reading some files to understand the current "
    "situation.\n[工具: Reading project files (read)]\n Now I understand the project structure. I "
    "need to make some changes to improve it.\n[工具: Modifying critical configuration file "
    "(edit)]\n Perfect! I've successfully updated the configuration. The changes have been "
    "applied.";
// Expected on standard error, so standard output holds the answer alone and can be compared as a
// whole.
const std::string kQueuedNotice = "[消息已排队，等当前轮回复完后开始执行...]\n";

// Reads fd into out until out holds needle, the pipe ends or the time is up.
bool ReadFor(int fd, std::string& out, const std::string& needle,
             std::chrono::milliseconds timeout) {
  // Fixed once, so output that trickles in cannot stretch the wait beyond the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searching all of out each time finds a needle split over two reads, and returns at once
  // without reading when an earlier call already brought it in.
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Zero means the time ran out and a negative value an interrupted or failed poll; either way
    // the loop computes the time left again and decides there.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The end of the pipe finishes the wait early, with everything read so far left in out. Drain
    // relies on this: it asks for a NUL byte, which text output does not contain, so it reads
    // until the writer has closed the pipe or two seconds have passed.
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Everything left in a finished process's pipe.
void Drain(int fd, std::string& out) { ReadFor(fd, out, std::string(1, '\0'), 2s); }

// The lines of a text that contain needle, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline strips the newline, so callers can use ends_with on a row's last column; a last line
  // without a newline counts too.
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A failure as the parser reports it: "Error: <text>", the command's usage, the text again.
void ExpectFailure(const CliResult& r, const std::string& use_line, const std::string& text) {
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // For `status nope` this gives "Error: 未找到匹配的话题", then "Usage:" and "  pendrel-cli status
  // [topic_id] [flags]", each on its own line.
  const std::string head = "Error: " + text + "\nUsage:\n  pendrel-cli " + use_line + " [flags]\n";
  // Searched for anywhere, not just at the start, because an ambiguous topic prints its list of
  // candidates before the "Error:" line.
  EXPECT_TRUE(r.err.find(head) != std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n\n" + text + "\n")) << r.err;
}

// Adds two child topics and a permission-granting client to the desktop fixture. Each test gets
// its own data folder and desktop from SetUp, so topics, sessions and turn history do not carry
// over from one test to the next.
class CliE2ETest : public CliDesktopTest {
 protected:
  // Two stopped children of the shell, so that `list` shows a group and "child" names two.
  common::Json Topics() override {
    common::Json topics = CliDesktopTest::Topics();
    // The order of the rows matters: `status` is expected to print them as stored, so the children
    // come after the shell and the agent. SetUp calls this override while it writes topics.json.
    topics.push_back(TopicRow(kChildOne, "child-one", "bash", "cli", kShellTopic));
    topics.push_back(TopicRow(kChildTwo, "child-two", "bash", "cli", kShellTopic));
    return topics;
  }

  // A bridge client in node that answers the agent topic's permission requests, one per
  // line the test writes to its input (Grant), so a turn runs exactly as long as the test
  // needs; it prints "ready" once connected and "granted" per answer.
  platform::Process StartGranter() {
    // Each newline on stdin is one credit and each permission request for the topic is held until
    // a credit is there, so Grant may come before or after the request it pays for. Two newlines
    // split into three parts, which makes two credits, however the chunks arrive. The "g" prefix
    // on call ids tells the replies to its own calls from other frames.
    const std::string script =
        "const WebSocket = require(process.argv[1] + '/node_modules/ws');"
        "const ws = new WebSocket(`ws://127.0.0.1:${process.argv[2]}/internal/ws?local_token=${"
        "process.argv[3]}`);"
        "let n = 0, credits = 0; const held = [];"
        "const flush = () => { while (credits > 0 && held.length > 0) { credits--;"
        "  const f = held.shift();"
        "  ws.send(JSON.stringify({call_id: 'g' + (++n), method: 'ACPPermissionRespond',"
        "    params: {topic_id: f.topic_id, req_id: f.req_id, granted: true}})); } };"
        "process.stdin.on('data', (d) => { credits += d.toString().split('\\n').length - 1;"
        "  flush(); });"
        "ws.on('open', () => console.log('ready'));"
        "ws.on('message', (raw) => { const f = JSON.parse(raw.toString());"
        "  if (f.event === 'acp:permission' && f.topic_id === process.argv[4]) {"
        "    held.push(f); flush();"
        "  } else if (f.call_id && f.call_id.startsWith('g')) { console.log('granted'); } });";
    platform::SpawnOptions o;
    // With -e there is no script path in process.argv, so the first extra argument is argv[1]: the
    // peers directory, then port, token and topic id as argv[2] to argv[4].
    o.argv = {node_, "-e", script, PEERS_DIR, std::to_string(port_), token_, kAgentTopic};
    o.env = env_;
    o.capture_stdout = true;
    o.capture_stdin = true;
    platform::Process p = platform::Spawn(o);
    std::string out;
    // Waiting for "ready" makes sure the client is connected before the caller starts a turn whose
    // request it must answer.
    EXPECT_TRUE(ReadFor(p.StdoutFd(), out, "ready\n", 20s)) << out;
    return p;
  }
  // Lets the granter answer n more permission requests.
  static void Grant(platform::Process& granter, int n) {
    // n newlines are n credits; Grant(granter, 2) writes "\n\n" and lets two requests through.
    const std::string lines(static_cast<std::size_t>(n), '\n');
    ASSERT_EQ(common::WriteAll(granter.StdinFd(), lines), 0);
  }
};

// Covers the reading commands on topics that were never started, so states, empty queues and empty
// histories are known exactly and most outputs can be compared whole.
TEST_F(CliE2ETest, ListStatusDetailQueueAndEmptyHistories) {
  const CliResult list = Cli({"list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_TRUE(list.out.starts_with("STATE "));
  // The shell as the parent of its group, then the agent on its own.
  const std::vector<std::string> rows = LinesWith(list.out, "simple");
  // "simple" is the mode of all four topics, so the filter keeps the topic rows and drops the
  // header line.
  ASSERT_EQ(rows.size(), 4u) << list.out;
  // The # numbers count the printed rows of a group, parent first: shell #1, child-one #2,
  // child-two #3. The agent has no group and gets no number.
  EXPECT_TRUE(rows[0].starts_with("○ 已停止  5d9c6b1e  shell #1 ")) << rows[0];
  EXPECT_NE(rows[1].find("  c1c1c1c1    └─ child-one #2  simple  cli   bash "), std::string::npos)
      << rows[1];
  EXPECT_NE(rows[2].find("    └─ child-two #3  "), std::string::npos) << rows[2];
  EXPECT_TRUE(rows[3].starts_with("○ 已停止  7b0c4a52  agent ")) << rows[3];
  EXPECT_TRUE(rows[3].ends_with(Work(kAgentTopic).string()));
  EXPECT_NE(rows[3].find(" acp   sdk-agent  —  "), std::string::npos) << rows[3];

  // The name pattern leaves out the parent, yet the children keep their branch mark and the count
  // starts again at #1.
  const CliResult stopped = Cli({"list", "--state", "已停止", "--name", "child-*"});
  ASSERT_EQ(stopped.code, 0);
  const std::vector<std::string> orphans = LinesWith(stopped.out, "simple");
  ASSERT_EQ(orphans.size(), 2u) << stopped.out;
  EXPECT_NE(orphans[0].find("  └─ child-one #1"), std::string::npos);
  EXPECT_NE(orphans[1].find("  └─ child-two #2"), std::string::npos);
  EXPECT_EQ(Cli({"list", "--path", "no/such/dir"}).out, "暂无匹配的话题\n");

  // Unlike `list`, the summary is flat: rows come in the order of topics.json, so the children
  // follow the agent instead of standing under the shell.
  EXPECT_EQ(Cli({"status"}).out,
            "共 4 个话题，0 个活跃\n\n  ○ 已停止  shell  [simple] bash\n"
            "  ○ 已停止  agent  [simple] sdk-agent\n  ○ 已停止  child-one  [simple] bash\n"
            "  ○ 已停止  child-two  [simple] bash\n");
  // Capitals in the argument still find the topic named "shell", and a single match prints the
  // full record instead of the summary.
  const CliResult one = Cli({"status", "SHELL"});
  EXPECT_EQ(one.code, 0);
  EXPECT_TRUE(one.out.starts_with("ID:       5d9c6b1e (" + std::string(kShellTopic) +
                                  ")\n名称:     shell\n描述:     \n状态:     ○ 已停止\n"))
      << one.out;
  EXPECT_NE(one.out.find("\n模式:     simple (cli)\n工具:     bash\n工作目录: " +
                         Work(kShellTopic).string() + "\n终端尺寸: "),
            std::string::npos);
  // "stop" selects the same state that the `list` call above names as "已停止". The path filter
  // matches part of a directory, and two records are parted by a "---" line.
  const CliResult children = Cli({"status", "--state", "stop", "--path", "work/c"});
  EXPECT_EQ(LinesWith(children.out, "名称:").size(), 2u) << children.out;
  EXPECT_NE(children.out.find("\n---\nID:       c2c2c2c2 ("), std::string::npos);
  EXPECT_NE(children.out.find("父话题:   " + std::string(kShellTopic) + "\n"), std::string::npos);

  const CliResult detail = Cli({"detail", "agent"});
  EXPECT_EQ(detail.out, "话题: agent (7b0c4a52)\n状态: ○ 已停止\n工具: sdk-agent\n工作目录: " +
                            Work(kAgentTopic).string() + "\n");
  const CliResult raw = Cli({"detail", "7b0c4a52", "--raw"});
  // The exit code and the closing brace are asserted first, so a failed command shows up as such
  // and not as a parse error.
  ASSERT_EQ(raw.code, 0);
  ASSERT_TRUE(raw.out.ends_with("}\n"));
  const common::Json j = common::ParseJson(raw.out);
  EXPECT_EQ(j["topic"]["id"], kAgentTopic);
  EXPECT_EQ(j["is_busy"], false);

  EXPECT_EQ(Cli({"queue", "agent"}).out, "话题: agent (7b0c4a52)\n队列为空\n");
  // No arguments and `help` must both print the general help and count as success.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"help"}}) {
    const CliResult help = Cli(args);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("通过命令行或 MCP 协议控制 Pendrel 桌面端\n\nUsage:\n"));
  }
  const CliResult send_help = Cli({"send", "-h"});
  EXPECT_EQ(send_help.code, 0);
  EXPECT_TRUE(
      send_help.out.starts_with("向话题发送消息并等待回复\n\nUsage:\n  pendrel-cli send "
                                "[topic_id] <message> [flags]\n"));
  EXPECT_EQ(Cli({"chat-history", "agent", "--raw"}).out, "{\"turns\":[]}\n");
  // With no turns stored the header shows limit=0, although 5 was asked for.
  EXPECT_EQ(Cli({"chat-history", "--name", "agent", "--limit", "5"}).out,
            "话题: agent (7b0c4a52)\n共 0 轮，offset=0 limit=0，返回 0 轮\n\n");
}

// Walks one bash session through its life in order: start, resize, input, history, cancel, tool
// switch, stop. Later steps need what earlier ones left, such as the history that holds the text
// typed by `send`.
TEST_F(CliE2ETest, TerminalSessionCommands) {
  const std::string id = kShellTopic;
  EXPECT_EQ(Cli({"start", "shell"}).out, "会话已启动: shell (" + id + ")\n");
  EXPECT_EQ(Cli({"resize", "shell", "100", "30"}).out, "终端尺寸已调整: shell (100x30)\n");
  // Reads the size back through a second command, which shows that the desktop kept it and the
  // reply was not just an echo of the arguments.
  EXPECT_NE(Cli({"status", "shell"}).out.find("\n终端尺寸: 100x30\n"), std::string::npos);
  // With --name giving the topic, both positional arguments are the size; a leading plus is
  // accepted, so "+25" becomes 25.
  EXPECT_EQ(Cli({"resize", "--name", "she*", "90", "+25"}).out, "终端尺寸已调整: shell (90x25)\n");

  // A terminal topic's send prints the terminal's output and never ends by itself.
  platform::Process send = SpawnCli({"send", "5d9c6b1e", "echo", "pendrel-$((6*7))"});
  std::string out;
  // The sum makes the shell prove it ran the line: the typed text holds "$((6*7))", and
  // "pendrel-42" exists only after bash has expanded it.
  EXPECT_TRUE(ReadFor(send.StdoutFd(), out, "pendrel-42", 20s)) << out;
  std::this_thread::sleep_for(1s);
  // A second after the output has arrived the command must still be running, which is why the test
  // has to stop it itself.
  EXPECT_FALSE(send.TryWait().has_value());
  send.Stop(500ms);

  const CliResult history = Cli({"history", "shell"});
  ASSERT_EQ(history.code, 0);
  EXPECT_NE(history.out.find("pendrel-42"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("echo pendrel-$((6*7))"), std::string::npos);
  // Colour and erase sequences are gone; private-mode ones such as bracketed paste stay.
  EXPECT_FALSE(std::regex_search(history.out, std::regex("\x1b\\[[0-9;]*[A-Za-z]")));
  // The "?" is outside the digits and semicolons the pattern above allows, so "\x1b[?2004h" passes
  // that check while a colour code such as "\x1b[31m" would fail it.
  EXPECT_NE(history.out.find("\x1b[?2004h"), std::string::npos);

  EXPECT_EQ(Cli({"cancel", "shell"}).out, "已取消当前轮: shell (5d9c6b1e)\n");
  // The topic comes from --name, so the one positional argument is the tool.
  EXPECT_EQ(Cli({"switch-tool", "--name", "shell", "bash"}).out, "工具已切换: shell → bash\n");
  // Empty model and provider arguments count as left out, and the result is the same as in the
  // line above.
  EXPECT_EQ(Cli({"switch-tool", id, "bash", "", ""}).out, "工具已切换: shell → bash\n");
  EXPECT_EQ(Cli({"stop", "shell"}).out, "会话已停止: shell (" + id + ")\n");
  EXPECT_NE(Cli({"status", "shell"}).out.find("状态:     ○ 已停止\n"), std::string::npos);
}

// A model or provider the desktop does not know is refused, with SetModel's texts, and
// the topic keeps what it had: the next start would otherwise die at once.
TEST_F(CliE2ETest, SwitchToolRefusesUnknownModels) {
  // Taken before the refused calls, to be compared as raw text after them: even a rewritten
  // updatedAt would show.
  const std::string before = ReadText(data_ / "topics.json");
  // The first case gives both ids with an unknown provider; the second gives a model alone, which
  // is refused for the missing half of the pair.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"switch-tool", "shell", "bash", "no-such-model", "no-such-provider"},
       "模型供应商不存在: no-such-provider"},
      {{"switch-tool", "shell", "bash", "no-such-model"},
       "model_id 与 provider_id 必须同时提供或同时留空"},
  };
  for (const auto& c : cases) {
    const CliResult r = Cli(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: RPC 错误: " + c.text + "\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadText(data_ / "topics.json"), before);
  // The same topic still accepts a plain switch, so the refusals left it usable.
  EXPECT_EQ(Cli({"switch-tool", "shell", "bash"}).out, "工具已切换: shell → bash\n");
}

// Runs three turns on one agent topic, in the order "first prompt", "third", "second one". Each
// turn stops at one permission request, so the three credits handed out below decide when each may
// end.
TEST_F(CliE2ETest, SendFollowsItsOwnTurn) {
  platform::Process granter = StartGranter();
  platform::Process first = SpawnCli({"send", "agent", "first", "prompt"});
  // Given before the request exists; the granter keeps the credit and answers as soon as the
  // request comes.
  Grant(granter, 1);
  std::string out1;
  // The agent is started for the message, so it waits in the queue; the answer streams.
  ASSERT_TRUE(ReadFor(first.StdoutFd(), out1, "Perfect!", 60s)) << out1;
  auto status1 = first.WaitFor(20s);
  ASSERT_TRUE(status1.has_value());
  EXPECT_EQ(status1->code, 0);
  // ReadFor stopped at "Perfect!", so the end of the answer may still be in the pipe; the exact
  // comparison needs all of it.
  Drain(first.StdoutFd(), out1);
  EXPECT_EQ(out1, kAnswer + "\n");
  std::string err1;
  Drain(first.StderrFd(), err1);
  EXPECT_EQ(err1, kQueuedNotice);

  // A second message while a third turn runs (held at its permission request until the
  // second is queued): it is queued and ends with its own turn, not with the running one,
  // whose rest it prints first.
  platform::Process busy = SpawnCli({"send", "agent", "third"});
  std::string busy_out;
  // No credit is left at this point, so once the first tool line is out the turn is running and
  // cannot finish before the next Grant.
  ASSERT_TRUE(ReadFor(busy.StdoutFd(), busy_out, "[工具: Reading", 30s));
  // "age" is only part of the name "agent" and still finds it. The words "second" and "one" are
  // joined by a space into one message, and the source given here is looked up in the history
  // below.
  platform::Process second =
      SpawnCli({"send", "--name", "age", "--source", "cli:e2e", "second", "one"});
  std::string err2;
  // The notice has to be seen before any credit is given, otherwise the running turn could end
  // first and the message would not have to queue.
  ASSERT_TRUE(ReadFor(second.StderrFd(), err2, kQueuedNotice, 20s)) << err2;
  Grant(granter, 2);  // the third turn's request, then the second's
  ASSERT_TRUE(busy.WaitFor(30s).has_value());
  std::this_thread::sleep_for(1s);
  // The running turn is over by now, and a `send` that took that end for its own would have exited
  // during the pause.
  EXPECT_FALSE(second.TryWait().has_value());
  auto status2 = second.WaitFor(40s);
  ASSERT_TRUE(status2.has_value());
  EXPECT_EQ(status2->code, 0);
  std::string out2;
  Drain(second.StdoutFd(), out2);
  EXPECT_TRUE(out2.ends_with(kAnswer + "\n")) << out2;
  // The first and the last position differ only if the text occurs at least twice; a single
  // occurrence, or none at all, makes them equal and fails the check.
  EXPECT_NE(out2.find(" Perfect!"), out2.rfind(" Perfect!")) << out2;  // the earlier turn's end too

  // Turns are counted back from the newest, so a limit of 2 returns "third" and "second one" and
  // leaves out "first prompt".
  const CliResult history = Cli({"chat-history", "agent", "--limit", "2"});
  ASSERT_EQ(history.code, 0) << history.err;
  EXPECT_TRUE(
      history.out.starts_with("话题: agent (7b0c4a52)\n共 2 轮，offset=0 limit=2，返回 2 轮\n\n"))
      << history.out;
  EXPECT_NE(history.out.find("来源: cli:pendrel-cli\noutcome: "), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("\n提问: third\n\n[回复]\nI'll help"), std::string::npos);
  EXPECT_NE(history.out.find("来源: cli:e2e\noutcome: "), std::string::npos);
  EXPECT_NE(history.out.find("\n提问: second one\n"), std::string::npos);
  // Tool calls are left out unless --types asks for them.
  EXPECT_EQ(history.out.find("[工具调用"), std::string::npos);

  // An offset of 2 skips the two newest turns and leaves the first. The types name tool and user,
  // so the question and the tool input appear and the reply does not.
  const CliResult tools = Cli({"chat-history", "agent", "--offset", "2", "--types", "tool,user"});
  EXPECT_NE(tools.out.find("返回 1 轮\n\n=== 第 1 轮  id=turn-"), std::string::npos) << tools.out;
  EXPECT_NE(
      tools.out.find("提问: first prompt\n\n[工具调用 completed] Reading project files (read)\n"
                     "  input:  {\"path\":\"/project/README.md\"}\n"),
      std::string::npos)
      << tools.out;
  EXPECT_EQ(tools.out.find("[回复]"), std::string::npos);
  // One turn from the top of the list is the newest, which is the message that was queued last.
  const CliResult raw = Cli({"chat-history", "agent", "--raw", "--limit", "1"});
  EXPECT_EQ(common::ParseJson(raw.out)["turns"][0]["question"], "second one");

  const CliResult detail = Cli({"detail", "agent"});
  // The session stays up between turns, so the agent is shown as idle and not as stopped.
  EXPECT_TRUE(detail.out.starts_with("话题: agent (7b0c4a52)\n状态: ● 空闲\n")) << detail.out;
  EXPECT_NE(detail.out.find("\n=== 上一轮已完成 ===\nturn_id: turn-"), std::string::npos);
  // The last reply is only the text after the final tool line, not the whole answer.
  EXPECT_NE(detail.out.find("\n提问: second one\n\n[最后回复]\n Perfect!"), std::string::npos)
      << detail.out;
  EXPECT_EQ(detail.out.find("当前轮（进行中）"), std::string::npos);
  granter.Stop(500ms);
}

// Checks errors found at each stage: arguments, topic lookup, connection, the desktop's own
// refusal, and a connection lost while waiting. The order is fixed, because the last part stops
// the desktop and everything before it needs it running.
TEST_F(CliE2ETest, FailuresReportTheirTextAndExitOne) {
  // use_line is the command's usage without the program name and "[flags]", which ExpectFailure
  // adds. The overlong number is given without a topic and is still reported as a bad cols value,
  // so sizes are parsed before a topic is looked for. "-5" is taken for a flag and never reaches
  // the number parser.
  struct Case {
    std::vector<std::string> args;
    std::string use_line, text;
  } cases[] = {
      {{"status", "nope"}, "status [topic_id]", "未找到匹配的话题"},
      {{"cancel", "a", "b"}, "cancel [topic_id]", "accepts at most 1 arg(s), received 2"},
      {{"resize", "1"},
       "resize [topic_id] <cols> <rows>",
       "accepts between 2 and 3 arg(s), received 1"},
      {{"send"}, "send [topic_id] <message>", "requires at least 1 arg(s), only received 0"},
      {{"send", "shell"},
       "send [topic_id] <message>",
       "用法: send <topic_id> <message> 或 send --name <name> <message>"},
      {{"switch-tool", "bash"},
       "switch-tool [topic_id] <tool_id> [model_id] [provider_id]",
       "用法: switch-tool <topic_id> <tool_id> 或 switch-tool --name <name> <tool_id>"},
      {{"resize", "shell", "120x", "40"},
       "resize [topic_id] <cols> <rows>",
       "cols 无效: parsing \"120x\": invalid syntax"},
      {{"resize", "99999999999999999999", "40"},
       "resize [topic_id] <cols> <rows>",
       "cols 无效: parsing \"99999999999999999999\": value out of range"},
      {{"resize", "shell", "100", "-5"},
       "resize [topic_id] <cols> <rows>",
       "unknown shorthand flag: '5' in -5"},
      {{"chat-history", "--limit", "many"},
       "chat-history [topic_id]",
       "invalid argument \"many\" for \"--limit\" flag: parsing \"many\": invalid syntax"},
  };
  for (const auto& c : cases) ExpectFailure(Cli(c.args), c.use_line, c.text);

  // "child" is part of two names, and a command that acts on one topic must refuse to choose.
  const CliResult twice = Cli({"start", "child"});
  ExpectFailure(twice, "start [topic_id]", "匹配结果不唯一，请使用完整 ID 指定话题");
  // The path column starts at a fixed place: the nine characters of "child-one" and 13 spaces fill
  // 22 columns.
  EXPECT_TRUE(twice.err.starts_with(
      "匹配到 2 个话题，请指定唯一 ID:\n\n  ○ 已停止  c1c1c1c1  "
      "child-one" +
      std::string(13, ' ') + Work(kChildOne).string() + "\n  ○ 已停止  c2c2c2c2  "))
      << twice.err;
  // With no topic given, all four topics are candidates and are listed.
  const CliResult several = Cli({"detail"});
  EXPECT_EQ(LinesWith(several.err, "  ○ 已停止  ").size(), 4u) << several.err;

  // The persistent flags before or after the sub-command; the token never shows.
  const std::string addr = "ws://127.0.0.1:" + std::to_string(port_) + "/internal/ws";
  // One flag stands before the sub-command and the other after its argument; both must be
  // accepted.
  EXPECT_EQ(Cli({"--addr", addr, "queue", "agent", "--token", token_}).code, 0);
  const CliResult bad_token = Cli({"status", "--token", "wrong-token-value"});
  EXPECT_EQ(bad_token.code, 1);
  EXPECT_NE(bad_token.err.find("Error: 连接 Pendrel 失败: "), std::string::npos) << bad_token.err;
  EXPECT_EQ(bad_token.err.find("wrong-token-value"), std::string::npos) << bad_token.err;

  // The agent has not been started in this test, so the desktop itself refuses the call and its
  // answer comes back as an RPC error.
  const CliResult refused = Cli({"cancel", "agent"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Error: RPC 错误: "), std::string::npos) << refused.err;

  const CliResult unknown = Cli({"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(
      unknown.err,
      "Error: unknown command \"frobnicate\" for \"pendrel-cli\"\n"
      "Run 'pendrel-cli --help' for usage.\nunknown command \"frobnicate\" for \"pendrel-cli\"\n");

  // The desktop goes away under a waiting send, then is not there at all.
  platform::Process send = SpawnCli({"send", "agent", "hello"});
  std::string out;
  // No granter runs here, so the turn stays at its permission request and `send` is sure to be
  // waiting when the desktop stops.
  ASSERT_TRUE(ReadFor(send.StdoutFd(), out, "[工具: Modifying", 60s)) << out;
  // Also expects the desktop to exit with code 0 while a turn is open. The handle is cleared
  // afterwards, so the call in TearDown does nothing.
  StopDesktop();
  auto status = send.WaitFor(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  std::string err;
  Drain(send.StderrFd(), err);
  EXPECT_TRUE(err.ends_with("\n\nconnection lost\n")) << err;

  // `mcp` needs the desktop as much as `list` does and must end with the same advice instead of
  // waiting for input. The token is in use for both and must not leak into the message.
  for (const auto& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"mcp"}}) {
    const CliResult down = Cli(args, 20s);
    EXPECT_EQ(down.code, 1) << args[0];
    EXPECT_NE(down.err.find("Error: 连接 Pendrel 失败: "), std::string::npos) << down.err;
    EXPECT_TRUE(down.err.ends_with("\n请确认 Pendrel 已启动且 WebSocket 服务正常\n")) << down.err;
    EXPECT_EQ(down.err.find(token_), std::string::npos);
  }
}

}  // namespace
}  // namespace pendrel::e2e
