#include "pendrel/acp/client.h"
#include "pendrel/acp/wire.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "pendrel/platform/process.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its header is not installed with the compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace pendrel::acp {
namespace {

using namespace std::chrono_literals;
using common::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr auto kCallTimeout = 10s;
// Lines of megabytes take seconds to lex in the unoptimised sanitizer build, and several
// times that on a busy machine.
constexpr auto kBigCallTimeout = 180s;
const std::string kTopic = "0123456789abcdef-topic";

using test::Eventually;

// True when pid has ended (reaped, or a zombie nobody reaped yet).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

Json Text(const std::string& text) { return Json{{"text", text}}; }
Json Bytes(const std::string& bytes) { return Json{{"b64", common::Base64Encode(bytes)}}; }

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;  // guarded by mu
  std::atomic<int> disconnects{0};

  std::vector<std::string> Of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [t, d] : list) {
      if (t == type) out.push_back(d);
    }
    return out;
  }
};

class AcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is needed for the agent fixtures";
    dir_ = home_.Root() / "work";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
  }

  std::shared_ptr<Client> NewClient(const std::string& data_dir) {
    auto events = events_;
    auto c = Client::NewClient(
        pendrel::test::SharedExecutor(), kTopic, dir_.string(), "raw", data_dir,
        [events](const std::string&, const std::string& type, const std::string& data) {
          std::lock_guard lock(events->mu);
          events->list.emplace_back(type, data);
        },
        nullptr, [events](const std::string&) { ++events->disconnects; });
    clients_.push_back(c);
    return c;
  }

  std::shared_ptr<Client> StartAgent(const std::string& mode = "normal") {
    auto c = NewClient(DataDir().string());
    c->Start(node_, {std::string(PENDREL_PEERS_DIR) + "/acp/raw_agent.mjs", mode}, {}, "");
    return c;
  }

  fs::path DataDir() const { return dir_ / ".pendrel"; }
  std::string AcpLog() const { return test::ReadText(DataDir() / "acp.log"); }

  // The agent writes the parts raw; the result is whatever reply the client matched.
  static std::string Raw(Client& c, const Json& parts) {
    return c.call("raw", Json{{"parts", parts}}, kCallTimeout);
  }

  test::PrivateHome home_;
  std::string node_;
  fs::path dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST(AcpClientUtilsTest, NormalizeJSONRPCLine) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"id":1})", R"({"id":1})"},
      {"  \t{\"id\":1}  ", R"({"id":1})"},
      {"\x1b[2K\r⠋ loading {\"id\":1}", R"({"id":1})"},
      {"progress 50% {\"a\":{\"b\":2}} ", R"({"a":{"b":2}})"},
      {"{progress} {\"id\":1}", "{progress} {\"id\":1}"},  // first brace does not start JSON
      {"no json here", "no json here"},
      {"[1,2]", "[1,2]"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeJSONRPCLine(c.line), c.want) << c.line;
}

// Raw updates are handed on as the agent's own bytes: the span must be exactly the value
// a decoder keeps, whatever the strings, nesting and spacing around it.
TEST(AcpClientUtilsTest, RawMemberIsTheValueAsSent) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1,"update":{"x":[1,{"y":"}"}]},"z":2})", "update", R"({"x":[1,{"y":"}"}]})"},
      {R"({ "update" : { "t" : "a\"b\\" } , "n":null })", "update", R"({ "t" : "a\"b\\" })"},
      {R"({"s":"\"update\":1","update":"q\\\"x"})", "update", R"("q\\\"x")"},
      {R"({"update":[1,2],"update":true})", "update", "true"},  // the last one, as decoded
      {R"({"update":-1.5e3})", "update", "-1.5e3"},
      {R"({"u":{"update":1}})", "update", std::nullopt},  // only the top level counts
      {R"({"\u0075pdate":1,"update":2})", "update", std::nullopt},  // escaped key
      {R"([{"update":1}])", "update", std::nullopt},
      {R"({})", "update", std::nullopt},
      {R"({"update":"数据 ✓"})", "update", R"("数据 ✓")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawMember(c.text, c.key), c.want) << c.text;
    if (c.want) EXPECT_EQ(Json::parse(*c.want), Json::parse(c.text)[c.key]) << c.text;
  }
}

TEST(AcpClientUtilsTest, CutLogExcerptKeepsWholeCharacters) {
  EXPECT_EQ(cutLogExcerpt("abc", 3), "abc");
  EXPECT_EQ(cutLogExcerpt("abcd", 3), "abc...");
  EXPECT_EQ(cutLogExcerpt("a中文", 3), "a...");  // 中 is three bytes: never split
  EXPECT_EQ(cutLogExcerpt("a中文", 4), "a中...");
}

TEST(AcpClientUtilsTest, MergeEnvReplacesNamesIgnoringCase) {
  const std::vector<std::string> base = {"Path=/usr/bin", "HOME=/h", "NOEQUALS", "PATHX=1",
                                         "api_key=old"};
  const auto env = mergeEnv(base, {{"PATH", "/opt/bin"}, {"API_KEY", "new"}});
  EXPECT_THAT(env, ::testing::UnorderedElementsAre("HOME=/h", "NOEQUALS", "PATHX=1",
                                                   "PATH=/opt/bin", "API_KEY=new"));
}

TEST(AcpClientUtilsTest, RotateACPLogKeepsTenNewestCopies) {
  test::PrivateHome home;
  const fs::path dir = home.Root() / "logs";
  for (int i = 10; i < 21; ++i)
    test::WriteText(dir / fmt::format("acp.20240101-0000{}.log", i), "old");
  test::WriteText(dir / "acp.log", "current");
  test::WriteText(dir / "other.log", "kept");
  rotateACPLog(dir.string(), (dir / "acp.log").string(), 10);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 11u);                         // ten copies and other.log
  EXPECT_EQ(names.front(), "acp.20240101-000012.log");  // the two oldest went
  EXPECT_EQ(names[10], "other.log");
  EXPECT_FALSE(fs::exists(dir / "acp.log"));
  // The newest copy is the log just renamed; a second rotation in the same second
  // replaces it instead of adding one.
  EXPECT_EQ(test::ReadText(dir / names[9]), "current");
  test::WriteText(dir / "acp.log", "again");
  rotateACPLog(dir.string(), (dir / "acp.log").string(), 10);
  names.clear();
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(test::ReadText(dir / names[9]), "again");
}

TEST_F(AcpClientTest, StartWritesAcpLogWithBomAndTimePrefix) {
  auto c = StartAgent();
  const std::string log = AcpLog();
  ASSERT_TRUE(log.starts_with("\xEF\xBB\xBF")) << log;
  const std::regex first(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[acp:01234567\] starting: )");
  EXPECT_TRUE(std::regex_search(log.substr(3), first)) << log;
  EXPECT_THAT(log, HasSubstr("/acp/raw_agent.mjs normal\n"));
  EXPECT_THAT(
      log, HasSubstr("[acp:01234567 ->] {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\""));
  EXPECT_TRUE(c->IsActive());
  EXPECT_EQ(c->Info().TopicID, kTopic);
}

TEST_F(AcpClientTest, StartTwelveTimesKeepsAcpLogAndAtMostTenCopies) {
  for (int i = 0; i < 12; ++i) StartAgent()->Stop();
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(DataDir())) {
    const std::string name = e.path().filename().string();
    copies += name != "acp.log" && name.starts_with("acp.");
  }
  EXPECT_TRUE(fs::exists(DataDir() / "acp.log"));
  EXPECT_GE(copies, 1u);
  EXPECT_LE(copies, 10u);
}

TEST_F(AcpClientTest, RepliesAreFramedAndMatchedById) {
  auto c = StartAgent();
  const std::string reply = R"({"jsonrpc":"2.0","id":{{id}},"result":{"ok":1}})";
  const std::string fallback = R"({"jsonrpc":"2.0","id":{{id}},"result":{"fallback":true}})"
                               "\n";
  struct Case {
    std::string name;
    Json parts;
    std::string want;
  } cases[] = {
      {"plain", {Text(reply + "\n")}, R"({"ok":1})"},
      {"crlf", {Text(reply + "\r\n")}, R"({"ok":1})"},
      {"progress prefix", {Text("\x1b[2K⠋ thinking " + reply + "\n")}, R"({"ok":1})"},
      {"split across writes",
       {Text(reply.substr(0, 10)), Text(reply.substr(10) + "\n")},
       R"({"ok":1})"},
      {"string id dropped",
       {Text(R"({"jsonrpc":"2.0","id":"{{id}}","result":{"ok":1}})"
             "\n"),
        Text(fallback)},
       R"({"fallback":true})"},
      {"unknown id dropped",
       {Text(R"({"jsonrpc":"2.0","id":987654,"result":{}})"
             "\n"),
        Text(fallback)},
       R"({"fallback":true})"},
      {"not JSON skipped",
       {Text("{progress} not json\n\n"), Text(fallback)},
       R"({"fallback":true})"},
      {"error reduced to code and message",
       {Text(
           R"({"jsonrpc":"2.0","id":{{id}},"error":{"code":-32001,"message":"boom","data":{"x":1}}})"
           "\n")},
       R"({"code":-32001,"message":"boom"})"},
      {"neither result nor error",
       {Text(R"({"jsonrpc":"2.0","id":{{id}}})"
             "\n")},
       ""},
      {"invalid UTF-8 inside a string",
       {Text(R"({"jsonrpc":"2.0","id":{{id}},"result":{"t":"a)"), Bytes("\xff"), Text("b\"}}\n")},
       "{\"t\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"texts kept as sent",
       {Text(R"({"jsonrpc":"2.0","id":{{id}},"result":{"t":"<&>"}})"
             "\n")},
       R"({"t":"<&>"})"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Raw(*c, tc.parts), tc.want) << tc.name;
  EXPECT_THAT(AcpLog(), HasSubstr("[acp:01234567] parse error: "));
}

TEST_F(AcpClientTest, FiveMegabyteLineIsProcessedWholeAndLoggedCut) {
  auto c = StartAgent();
  const std::size_t size = 5 * 1000 * 1000;
  const Json result = Json::parse(c->call("big", Json{{"size", size}}, kBigCallTimeout));
  EXPECT_EQ(result["data"].get<std::string>().size(), size);
  std::string longest;
  const std::string log = AcpLog();
  for (std::size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    if (nl - pos > longest.size()) longest = log.substr(pos, nl - pos);
  }
  EXPECT_LT(longest.size(), 600u);
  EXPECT_TRUE(longest.ends_with("xxx...")) << longest;
}

// Bytes the process has allocated and not yet freed: the sanitizer allocator's count
// under ASan (freed blocks waiting in its quarantine do not count), else the C library's.
std::size_t HeapInUseBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Lines whose deepest value is `depth` levels down (the message object counts as one):
// a reply to the call, a notification, and an error reply. At the limit each is handled;
// deeper, it is logged as a parse error and the next line is read, whose reply ends
// the call.
TEST_F(AcpClientTest, NestingIsLimitedInEveryAgentLine) {
  auto c = StartAgent();
  constexpr int kDeep = 100'000;  // far past what recursion over the value would survive
  const struct {
    std::string name;
    std::function<std::string(int depth)> line;
    bool is_reply;
  } cases[] = {
      {"result", [](int d) { return R"({"jsonrpc":"2.0","id":{{id}},"result":)" + Nested(d - 1) + "}"; },
       true},
      {"error data",
       [](int d) {
         return R"({"jsonrpc":"2.0","id":{{id}},"error":{"code":7,"message":"m","data":)" +
                Nested(d - 2) + "}}";
       },
       true},
      {"update",
       [](int d) {
         return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"raw-session",)"
                R"("update":{"sessionUpdate":"deep","v":)" +
                Nested(d - 3) + "}}}";
       },
       false},
  };
  const std::string after = R"({"jsonrpc":"2.0","id":{{id}},"result":"after"})";
  for (const auto& k : cases) {
    for (const int depth : {common::kMaxJsonDepth, common::kMaxJsonDepth + 1, kDeep}) {
      SCOPED_TRACE(k.name + " at depth " + std::to_string(depth));
      const bool within = depth <= common::kMaxJsonDepth;
      const std::size_t updates = events_->Of("ext_update").size();
      const std::string got = Raw(*c, Json{Text(k.line(depth) + "\n"), Text(after + "\n")});
      if (k.is_reply && within) {
        EXPECT_NE(got, "\"after\"");
      } else {
        EXPECT_EQ(got, "\"after\"");
      }
      EXPECT_EQ(events_->Of("ext_update").size(), updates + (!k.is_reply && within ? 1 : 0));
    }
  }
  EXPECT_THAT(AcpLog(), HasSubstr("[acp:01234567] parse error: JSON 解析失败: nesting deeper "
                                  "than 256 levels\n"));
  EXPECT_THAT(c->call("echo", Json::object(), kCallTimeout), HasSubstr("line"));
}

// What the client's reader holds while an agent writes one endless line, and after it.
TEST_F(AcpClientTest, OverlongLinesAreDroppedAndTheirMemoryReturned) {
  auto c = StartAgent();
  constexpr std::size_t kSlack = 16 * 1024 * 1024;  // allocations of everything else
  // The line at the limit, and for a moment the half-size storage it grew from.
  constexpr std::size_t kHeldAtMost = kMaxLineBytes + kMaxLineBytes / 2 + kSlack;
  const std::size_t before = HeapInUseBytes();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<std::size_t>(peak, HeapInUseBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  // A line four times the limit, then the reply line: it still arrives.
  const std::size_t flood_bytes = 4 * kMaxLineBytes;
  const Json flooded =
      Json::parse(c->call("flood", Json{{"bytes", flood_bytes}}, kBigCallTimeout));
  EXPECT_EQ(flooded["flooded"], flood_bytes);
  EXPECT_LT(peak - before, kHeldAtMost);
  // A line that never ends: eight times the limit read, the reader holding no more.
  auto endless = std::async(std::launch::async, [&] {
    return test::ErrorOf([&] { c->call("flood", Json{{"forever", true}}, 0ms); });
  });
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& line : events_->Of("stderr")) {
          if (line == "flooded 512 MiB") return true;
        }
        return false;
      },
      kBigCallTimeout));
  EXPECT_LT(peak - before, kHeldAtMost);
  c->Stop();
  EXPECT_EQ(endless.get(), "session stopped while waiting for flood");
  sampling = false;
  sampler.join();
  EXPECT_TRUE(Eventually([&] { return HeapInUseBytes() < before + kSlack; }));
  const std::string log = AcpLog();
  std::size_t drops = 0;
  for (std::size_t p = 0; (p = log.find("output line longer than 67108864 bytes dropped", p)) !=
                          std::string::npos;
       ++p) {
    ++drops;
  }
  EXPECT_EQ(drops, 2u);
}

TEST_F(AcpClientTest, ConcurrentCallsNeverInterleaveOnTheWire) {
  auto c = StartAgent();
  const std::string payload(200 * 1024, 'p');
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // An error thrown here would end the whole test program; it fails this test instead.
      EXPECT_EQ(test::ErrorOf([&] {
                  for (int i = 0; i < 5; ++i) {
                    const std::string tag = fmt::format("{}-{}", t, i);
                    // 200 KiB each way, with three other threads doing the same.
                    const Json reply = Json::parse(
                        c->call("echo", Json{{"tag", tag}, {"pad", payload}}, kBigCallTimeout));
                    const Json sent = Json::parse(reply["line"].get<std::string>());
                    good += sent["params"]["tag"] == tag && sent["params"]["pad"] == payload;
                  }
                }),
                "");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 20);
}

TEST_F(AcpClientTest, WireFormsOfRequestsNotificationsAndResponses) {
  auto c = StartAgent();
  const Json echoed = Json::parse(c->call("echo", Json{{"a", "<&>é"}}, kCallTimeout));
  EXPECT_TRUE(std::regex_match(
      echoed["line"].get<std::string>(),
      std::regex(R"(\{"jsonrpc":"2.0","id":\d+,"method":"echo","params":\{"a":"<&>é"\}\})")))
      << echoed["line"];

  c->sendNotification("session/cancel", Json{{"sessionId", "s1"}});
  const Json result = {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}};
  c->sendResponse(Json("req-7"), &result, nullptr);
  const Json error = {{"code", -32601}, {"message", "method not found"}, {"data", 1}};
  c->sendResponse(Json(42), nullptr, &error);
  const Json received = Json::parse(c->call("received", Json::object(), kCallTimeout));
  const auto& lines = received["lines"];
  ASSERT_GE(lines.size(), 3u);
  const std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 3],
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
  EXPECT_EQ(
      lines[n - 2],
      R"({"jsonrpc":"2.0","id":"req-7","result":{"outcome":{"outcome":"selected","optionId":"allow"}}})");
  EXPECT_EQ(lines[n - 1],
            R"({"jsonrpc":"2.0","id":42,"error":{"code":-32601,"message":"method not found"}})");
}

TEST_F(AcpClientTest, TimedOutCallFailsAndItsLateReplyIsDropped) {
  auto c = StartAgent();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(test::ErrorOf([&] {
              c->call("slow", Json{{"ms", 400}, {"tag", "first"}}, 100ms);
            }),
            "timeout waiting for slow");
  // The text shows it did not take the reply (400 ms); the bound is far below kCallTimeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  // The first reply arrives while this call waits; it must not be taken for this one.
  EXPECT_EQ(c->call("slow", Json{{"ms", 700}, {"tag", "second"}}, kCallTimeout),
            R"({"slow":"second"})");
}

TEST_F(AcpClientTest, AgentExitEndsWaitingCallsAndDisconnectsOnce) {
  auto c = StartAgent();
  std::string slow_error;
  std::thread waiter([&] {
    slow_error = test::ErrorOf([&] { c->call("slow", Json{{"ms", 60000}}, 0ms); });
  });
  // The agent must hold the slow request before it exits.
  ASSERT_TRUE(Eventually([&] {
    const Json got = Json::parse(c->call("received", Json::object(), kCallTimeout));
    return std::any_of(got["lines"].begin(), got["lines"].end(), [](const Json& line) {
      return line.get<std::string>().find(R"("method":"slow")") != std::string::npos;
    });
  }));
  EXPECT_EQ(test::ErrorOf([&] {
              c->call("exit", Json{{"code", 0}}, kCallTimeout);
            }),
            "session stopped while waiting for exit");
  waiter.join();
  EXPECT_EQ(slow_error, "session stopped while waiting for slow");
  EXPECT_EQ(events_->disconnects, 1);
  EXPECT_TRUE(c->IsActive());  // until Stop
  EXPECT_THAT(AcpLog(), HasSubstr("[acp:01234567] stdout closed"));

  c->Stop();
  EXPECT_FALSE(c->IsActive());
  const auto begin = std::chrono::steady_clock::now();
  c->Stop();
  // A second stop does nothing; the bound stays below the 2.5 s a first stop may wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(events_->disconnects, 1);
}

TEST_F(AcpClientTest, StopEndsStubbornAgentAndItsGrandchild) {
  auto c = StartAgent("stubborn");
  const Json pids = Json::parse(c->call("pids", Json::object(), kCallTimeout));
  const pid_t agent = pids["pid"].get<pid_t>();
  const pid_t grandchild = pids["child"].get<pid_t>();
  ASSERT_GT(grandchild, 0);
  const auto begin = std::chrono::steady_clock::now();
  c->Stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 2500ms);
  // The stubborn agent never ends by itself; without the kill the stop would not return.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(agent) && ProcessGone(grandchild); }));
  EXPECT_TRUE(Eventually([&] { return events_->disconnects == 1; }));
}

TEST_F(AcpClientTest, StderrLinesAreDecodedAndFiltered) {
  auto c = StartAgent();
  const Json parts = {Bytes("\xD6\xD0\xCE\xC4\r\n"), Text("   \n"),
                      Text("Failed to parse JSON message: {oops\n"), Text("last line\n")};
  c->call("stderr", Json{{"parts", parts}}, kCallTimeout);
  ASSERT_TRUE(Eventually([&] { return events_->Of("stderr").size() == 2; }));
  EXPECT_THAT(events_->Of("stderr"), ::testing::ElementsAre("中文", "last line"));
  const std::string log = AcpLog();
  EXPECT_THAT(log, HasSubstr("[acp:01234567 stderr] 中文\n"));
  EXPECT_THAT(log, HasSubstr("[acp:01234567 stderr]    \n"));
  EXPECT_THAT(log, HasSubstr("[acp:01234567 stderr] Failed to parse JSON message: {oops\n"));
}

TEST_F(AcpClientTest, OverlongStderrLineEndsForwardingButTheStreamIsDrained) {
  auto c = StartAgent();
  const std::string huge(1536 * 1024, 'e');
  // 3 MB after the long line: more than a pipe holds, so an undrained stream would block
  // the agent before it answers.
  Json parts = {Text("before\n"), Text(huge + "\n"), Text("after\n")};
  for (int i = 0; i < 3; ++i) parts.push_back(Text(std::string(1024 * 1024, 'f') + "\n"));
  c->call("stderr", Json{{"parts", parts}}, kCallTimeout);
  EXPECT_THAT(c->call("echo", Json::object(), kCallTimeout), HasSubstr("line"));
  ASSERT_TRUE(
      Eventually([&] { return AcpLog().find("stderr line longer than") != std::string::npos; }));
  EXPECT_THAT(events_->Of("stderr"), ::testing::ElementsAre("before"));
}

TEST_F(AcpClientTest, UnusableLogDirectoryIsReportedAndTheClientWorks) {
  test::WriteText(dir_ / "blocker", "a file, not a folder");
  auto c = NewClient((dir_ / "blocker" / "logs").string());
  c->Start(node_, {std::string(PENDREL_PEERS_DIR) + "/acp/raw_agent.mjs"}, {}, "");
  const auto stderr_events = events_->Of("stderr");
  ASSERT_FALSE(stderr_events.empty());
  EXPECT_TRUE(stderr_events.front().starts_with("⚠ 无法创建日志目录 " +
                                                (dir_ / "blocker" / "logs").string() + ": "))
      << stderr_events.front();
  EXPECT_THAT(c->call("echo", Json::object(), kCallTimeout), HasSubstr("line"));
}

TEST_F(AcpClientTest, StartOfMissingCommandFails) {
  auto c = NewClient(DataDir().string());
  EXPECT_THAT(test::ErrorOf([&] { c->Start("/nonexistent/agent", {}, {}, ""); }),
              ::testing::StartsWith("启动 /nonexistent/agent 失败: "));
}

}  // namespace
}  // namespace pendrel::acp
