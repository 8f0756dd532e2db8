/*
 * The server is tested at two levels. HandleLine is given single requests and its answers are
 * compared as exact text, which fixes the message shapes without any threads. Served runs the
 * whole server on a pair of pipes, and there the tests check concurrency, the end of input and the
 * limits on nesting and line length. Such a test sends its lines, closes the input and reads until
 * the server closes its side, so the order of send, close and read matters.
 */
#include "pendrel-cli/mcp/jsonrpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "common/error.h"
#include "common/fd.h"
#include "pendrel-cli/mcp/fake_bridge.h"

namespace pcli::mcp {
namespace {

// "echo" shows how arguments reach a handler, with "none" standing for anything that is not an
// object, and "fail" shows how an exception turns into an error result.
std::vector<Tool> EchoTools() {
  return {{"echo",
           "repeats text",
           {{"text", "string", "what to repeat", true}, {"loud", "boolean", "upper case", false}},
           [](const Json& args, std::stop_token) {
             return ToolResult{args.is_object() ? common::GetString(args, "text") : "none", false};
           }},
          {"fail", "always fails", {}, [](const Json&, std::stop_token) -> ToolResult {
             throw common::Error("坏了: cause");
           }}};
}

// The rows cover ids that are numbers, strings and absent. A tools/call without an id gets no
// answer, as any notification does. A line that cannot be parsed, or is not an object, is answered
// with a null id because there is none to repeat. The version rows show a known version being
// echoed and an unknown one replaced by the last in the list.
TEST(McpProtocolTest, AnswersEachRequestShape) {
  RpcServer rpc({"pendrel-cli", "1.0.0"}, EchoTools());
  const struct {
    const char* line;
    const char* want;  // "" for no answer
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"pendrel-cli","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"pendrel-cli","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"pendrel-cli","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([1,2])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":6,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":"<hi>"}}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"\u003chi\u003e"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"none"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"坏了: cause"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"unknown tool: nope"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    const auto got = rpc.HandleLine(c.line);
    // No answer becomes "", the same mark the table uses, so one comparison covers both cases.
    EXPECT_EQ(got ? common::DumpCompact(*got) : "", c.want) << c.line;
  }
}

TEST(McpProtocolTest, ListsToolsWithSchemaAndAnnotations) {
  RpcServer rpc({"x", "1"}, EchoTools());
  const auto got = rpc.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(got);
  // The comparison is on text, so the order of members counts as well: parameters appear in their
  // declared order. Only "text" is listed as required, and the tool without parameters has no
  // "required" member.
  EXPECT_EQ(
      common::DumpCompact((*got)["result"]),
      R"({"tools":[{"name":"echo","description":"repeats text","inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"what to repeat"},"loud":{"type":"boolean","description":"upper case"}},"required":["text"]},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}},)"
      R"({"name":"fail","description":"always fails","inputSchema":{"type":"object","properties":{}},)"
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}}]})");
}

// Serve on a pair of pipes; the test writes requests and reads whole answer lines.
class Served {
 public:
  explicit Served(std::vector<Tool> tools) : rpc_({"t", "1"}, std::move(tools)) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    in_w_.Reset(in[1]);
    out_r_.Reset(out[0]);
    // The server's thread owns the read end of one pipe and the write end of the other. Closing
    // the write end after Serve returns is what gives ReadAllOutput its end of file.
    thread_ = std::jthread([this, r = in[0], w = out[1]] {
      rpc_.Serve(r, w);
      ::close(r);
      ::close(w);
      // This is set after the output is closed, so a test can see the end of the output a moment
      // before Done() turns true.
      done_ = true;
    });
  }
  void Send(const std::string& line) { ASSERT_EQ(common::WriteAll(in_w_.Get(), line + "\n"), 0); }
  int InputFd() const { return in_w_.Get(); }
  // This closes the test's write end, which is what makes Serve return. It has to happen before
  // the object is destroyed, because the destructor joins the thread while the input would still
  // be open.
  void CloseInput() { in_w_.Reset(); }
  // Everything written until the server closes its side.
  std::string ReadAllOutput() {
    std::string out;
    common::ReadAll(out_r_.Get(), out);
    return out;
  }
  bool Done() const { return done_; }

 private:
  RpcServer rpc_;
  common::UniqueFd in_w_, out_r_;
  std::atomic<bool> done_{false};
  // Declared last so that it is joined first, while the server, the descriptors and the flag it
  // uses still exist.
  std::jthread thread_;
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, since the
  // search would then never move on.
  for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

// The request has no "arguments" member, so the handler gets null. The tool name goes into the
// JSON unescaped and must not need escaping.
std::string Call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})";
}

TEST(McpProtocolTest, CallsRunOnFiveWorkersAndAFullQueueDropsNothing) {
  std::atomic<int> running{0}, peak{0};
  std::latch release(1);
  std::vector<Tool> tools = {{"block", "", {}, [&](const Json&, std::stop_token) {
                                const int now = ++running;
                                // This raises peak to the highest count seen. A failed exchange
                                // loads the current peak into p, so the loop ends once this thread
                                // has stored its count or another has stored one at least as high.
                                for (int p = peak;
                                     now > p && !peak.compare_exchange_weak(p, now);) {
                                }
                                // Every handler waits here until the test releases the latch,
                                // which keeps the five workers busy while the queue fills.
                                release.wait();
                                --running;
                                return ToolResult{"ok", false};
                              }}};
  Served s(std::move(tools));
  // Five calls run and 100 fit in the queue, so 25 more are left over to meet a full queue.
  constexpr int kCalls = 130;  // five running plus more than a full queue
  // The reader stops when the queue is full, and then a send can block as well. Sending from a
  // thread of its own leaves the test free to open the latch.
  std::jthread writer([&] {
    for (int i = 1; i <= kCalls; ++i) s.Send(Call(i, "block"));
    s.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    s.CloseInput();
  });
  ASSERT_TRUE(testing::Eventually([&] { return running == kWorkerCount; }));
  release.count_down();
  const std::string out = s.ReadAllOutput();
  writer.join();
  EXPECT_EQ(peak, kWorkerCount);
  std::set<int> ids;
  std::size_t lines = 0;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos;
       start = nl + 1, ++lines) {
    const Json msg = common::ParseJson(out.substr(start, nl - start));
    // The ping has a string id and is left out of the set. That gives 131 lines but 130 distinct
    // numbers, so a call answered twice or not at all would show.
    if (msg["id"].is_number()) ids.insert(msg["id"].get<int>());
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kCalls + 1));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

TEST(McpProtocolTest, EndOfInputStopsWaitsAndWaitsForTheirAnswers) {
  std::vector<Tool> tools = {{"wait", "", {}, [](const Json&, std::stop_token stop) {
                                std::mutex mu;
                                std::condition_variable_any cv;
                                std::unique_lock lock(mu);
                                const bool stopped = !cv.wait_for(
                                    lock, stop, std::chrono::seconds(60), [] { return false; });
                                return ToolResult{stopped ? "stopped" : "late", false};
                              }}};
  Served s(std::move(tools));
  s.Send(Call(1, "wait"));
  // Send adds one more line end, so two blank lines follow the call, one of them holding only
  // "\r". Neither may produce an answer, which the count of two line ends below confirms.
  s.Send(Call(2, "wait") + "\n\r\n");  // blank lines are skipped
  s.CloseInput();
  const std::string out = s.ReadAllOutput();
  // The flag may be set slightly after the output ends, hence the second, patient check.
  EXPECT_TRUE(s.Done() || testing::Eventually([&] { return s.Done(); }));
  EXPECT_EQ(Count(out, R"("text":"stopped")"), 2) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(McpProtocolTest, ALastLineWithoutLineEndIsServed) {
  Served s(EchoTools());
  // Send would add a line end, so the bytes are written directly.
  ASSERT_EQ(common::WriteAll(s.InputFd(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 0);
  s.CloseInput();
  EXPECT_EQ(s.ReadAllOutput(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// Text after the last line end is left out, so an answer that was cut short would be missing from
// the result.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Nested(2) gives "[[]]", whose innermost array is two levels deep.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kParseErrorLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// Requests whose deepest value is `depth` levels down (the request object is one) in its
// params, a params member and its id: answered at the limit, a parse error beyond it,
// and the server reads on.
TEST(McpProtocolTest, NestingIsLimitedInEveryRequestLine) {
  constexpr int kDeep = 100'000;  // far past what recursion over the value would survive
  const struct {
    const char* name;
    std::function<std::string(int depth)> line;
    std::function<std::string(int depth)> answer;
  } cases[] = {
      {"params",
       [](int d) { return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + Nested(d - 1) + "}"; },
       [](int) { return std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})"); }},
      {"a params member",
       [](int d) {
         // The request object and params use up two levels, so the value inside gets the other d -
         // 2.
         return R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":)" +
                Nested(d - 2) + "}}";
       },
       [](int) {
         // The request names no protocolVersion, so the answer carries the last version of the
         // list.
         return std::string(
             R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"t","version":"1"}}})");
       }},
      {"id",
       [](int d) { return R"({"jsonrpc":"2.0","id":)" + Nested(d - 1) + R"(,"method":"ping"})"; },
       [](int d) { return R"({"jsonrpc":"2.0","id":)" + Nested(d - 1) + R"(,"result":{}})"; }},
  };
  Served s(EchoTools());
  std::vector<std::string> want;
  for (const auto& c : cases) {
    for (const int depth : {common::kMaxJsonDepth, common::kMaxJsonDepth + 1, kDeep}) {
      s.Send(c.line(depth));
      // Beyond the limit the answer has a null id even though the line held one, because nothing
      // of a rejected line is used. All nine requests here are answered on the reading thread, so
      // the answers keep the order of the requests.
      want.push_back(depth <= common::kMaxJsonDepth ? c.answer(depth) : kParseErrorLine);
    }
  }
  s.Send(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  want.push_back(R"({"jsonrpc":"2.0","id":"last","result":{}})");
  s.CloseInput();
  EXPECT_EQ(Lines(s.ReadAllOutput()), want);
}

// Writes text in small pieces, as a client that streams a long request would.
void WriteInPieces(int fd, std::string_view text, std::size_t piece) {
  // The last piece may be shorter: five bytes in pieces of two go out as 2, 2 and 1. The piece
  // size must be above zero or the loop would not advance.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    ASSERT_EQ(common::WriteAll(fd, text.substr(at, piece)), 0);
  }
}

// A line past the limit is answered with a parse error and the next request with its
// answer; a long line within it, arriving in small pieces, is read whole.
TEST(McpProtocolTest, OverlongLinesAreDroppedAndLongOnesRead) {
  Served s(EchoTools());
  std::jthread writer([&] {
    const std::string head = R"({"jsonrpc":"2.0","id":"long","method":"ping","params":{"pad":")";
    // With 16 MiB of padding this line stays well below the 64 MiB limit, but it is spread over
    // thousands of writes and has to be put together again.
    WriteInPieces(s.InputFd(), head + std::string(16 * 1024 * 1024, 'x') + "\"}}\n", 4096);
    // The padding alone is as long as the limit, so the JSON around it takes the line past it.
    WriteInPieces(s.InputFd(), head + std::string(kMaxLineBytes, 'x') + "\"}}\n", 64 * 1024);
    s.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    s.CloseInput();
  });
  EXPECT_EQ(Lines(s.ReadAllOutput()),
            (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"long","result":{}})",
                                      kParseErrorLine,
                                      R"({"jsonrpc":"2.0","id":"after","result":{}})"}));
}

}  // namespace
}  // namespace pcli::mcp
